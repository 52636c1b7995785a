/*
 * Reads the [connect] table of a parsed TOML document into a ConnectConfig, stopping at the first
 * error. apply_toml rejects unknown keys, then hands the table to one helper for texts, one for
 * numbers and one for each nested section. Targets take two steps: the raw_ functions check shape
 * and types and report plain strings, then convert_target parses the meaning, and apply_targets
 * adds the target's name to raw errors. An absent key leaves the field as it was, so the config
 * passed in supplies the defaults. Fields are written as they are read, so after an error the
 * config may hold some of the new values.
 */
#include "velid/config/connect/toml_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

#include "velid/config/connect/internal/text.h"

namespace velid::config::connect {

using internal::debug_quote;
using internal::invalid;
using internal::trimmed;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A key missing from this list is refused before any value is read, so a new setting needs an
// entry here as well as code that reads it. endpoint_addr is accepted but not stored by the
// helpers below; the resolve and validate calls take such an address as a separate argument.
constexpr std::string_view kConnectKeys[] = {
    "rank",     "retry",       "sources",       "breaker",        "targets",         "selector",        "registry",
    "failover", "deadline_ms", "endpoint_addr", "endpoint_addrs", "trust_published", "warm_connections"};
// Used for both [connect.retry] and a target's own retry table, as the rank and breaker lists are
// for theirs, so a new key must be handled in the raw reader and in the apply function.
constexpr std::string_view kRetryKeys[] = {"attempt_timeout_ms", "max_attempts", "backoff_ms", "max_backoff_ms"};
constexpr std::string_view kRankKeys[] = {"prefer"};
constexpr std::string_view kBreakerKeys[] = {"after_failures", "for_ms"};
// registry, trust_published and endpoint_addr are not here: they can be set for the whole section
// but not for one target.
constexpr std::string_view kTargetKeys[] = {"services",       "selector", "selector_replaces", "sources",
                                            "endpoint_addrs", "failover", "warm_connections",  "rank",
                                            "deadline_ms",    "retry",    "breaker",           "holder_via",
                                            "holder_seeds"};

// Compares each item with the exact text of every enum value, so case and surrounding spaces
// count, and the first unknown item fails the whole list. Order is kept. With dedupe set, a repeat
// is dropped at its later place: registry, static, registry becomes registry, static.
template <typename E>
Result<std::vector<E>> map_names(std::string_view context, const std::vector<std::string>& items, bool dedupe,
                                 std::string_view what, std::string_view expected) {
  std::vector<E> out;
  for (const auto& item : items) {
    std::optional<E> hit;
    for (E e : internal::all_of<E>()) {
      if (to_text(e) == item) hit = e;
    }
    if (!hit)
      return std::unexpected(
          invalid(fmt::format("{}: unknown {} {} ({})", context, what, debug_quote(item), expected)));
    if (!dedupe || std::find(out.begin(), out.end(), *hit) == out.end()) out.push_back(*hit);
  }
  return out;
}

// Repeated criteria are kept as written, unlike candidate sources, which parse_sources reduces to
// their first mention.
Result<std::vector<RankBy>> parse_rank(std::string_view context, const std::vector<std::string>& items) {
  return map_names<RankBy>(context, items, false, "rank criterion", "expected locality, observed or load");
}

// A target table as written, before conversion. Texts stay untrimmed.
struct RawRetry {
  std::optional<std::uint64_t> max_attempts, attempt_timeout_ms, backoff_ms, max_backoff_ms;
};
struct RawBreaker {
  std::optional<std::uint64_t> after_failures, for_ms;
};
// An optional tells an absent key from one written empty: sources = [] arrives as a present, empty
// list. services is a plain vector because read_raw_target refuses a target without that key.
struct RawTarget {
  std::vector<std::string> services;
  std::optional<std::string> selector;
  bool selector_replaces = false;
  std::optional<std::vector<std::string>> sources, endpoint_addrs, holder_seeds, rank;
  std::optional<std::string> failover, holder_via;
  std::optional<std::uint32_t> warm_connections;
  std::optional<std::uint64_t> deadline_ms;
  RawRetry retry;
  RawBreaker breaker;
};

using RawResult = std::expected<void, std::string>;

// The prefix names only the nested table, such as "retry: ". apply_targets puts the target in
// front, giving for example "connect.toml [connect].targets.a: retry: unknown field `x`".
RawResult raw_unknown(const toml::table& t, std::span<const std::string_view> known, std::string_view prefix) {
  for (auto&& [k, v] : t) {
    if (std::find(known.begin(), known.end(), k.str()) == known.end()) {
      return std::unexpected(fmt::format("{}unknown field `{}`", prefix, k.str()));
    }
  }
  return {};
}

// The result has three states: an error for a wrong type or a negative number, nullopt for an
// absent key, otherwise the value. TOML integers arrive as signed 64-bit, so once negatives are
// refused the cast cannot change the number.
std::expected<std::optional<std::uint64_t>, std::string> raw_u64(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  const auto* i = n->as_integer();
  if (!i || i->get() < 0)
    return std::unexpected(fmt::format("invalid type for `{}`: expected an unsigned integer", key));
  return static_cast<std::uint64_t>(i->get());
}

std::expected<std::optional<std::string>, std::string> raw_string(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->as_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return n->as_string()->get();
}

std::expected<std::optional<std::vector<std::string>>, std::string> raw_list(const toml::table& t,
                                                                             std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  const auto* a = n->as_array();
  std::vector<std::string> out;
  if (a) {
    for (const auto& e : *a) {
      if (!e.as_string()) break;
      out.push_back(e.as_string()->get());
    }
  }
  // The loop stops at the first element that is not a string, which leaves the copy shorter than
  // the array. For ["a", 1, "b"] it holds 1 element against 3, and this comparison turns that into
  // the error. An empty array has 0 on both sides and passes.
  if (!a || out.size() != a->size()) {
    return std::unexpected(fmt::format("invalid type for `{}`: expected an array of strings", key));
  }
  return out;
}

// An absent table is a null pointer and not an error, so callers test the pointer before use. A
// non-null result points into the parsed document and lives only as long as it does.
std::expected<const toml::table*, std::string> raw_table(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return nullptr;
  if (!n->as_table()) return std::unexpected(fmt::format("invalid type for `{}`: expected a table", key));
  return n->as_table();
}

// NOLINTBEGIN(bugprone-macro-parentheses): `var` is the name the macro declares
#define TAVRIC_RAW_TRY(var, expr) \
  auto var = (expr);              \
  if (!var) return std::unexpected(std::move(var).error())
// NOLINTEND(bugprone-macro-parentheses)

RawResult read_raw_policy(const toml::table& t, RawTarget& out) {
  // The macro declares the named variable and returns from the enclosing function on error. Here
  // retry is the expected, *retry the table pointer, which may be null, and **retry the table. As
  // it expands to several statements, it cannot stand as the body of an if without braces.
  TAVRIC_RAW_TRY(retry, raw_table(t, "retry"));
  if (*retry) {
    TAVRIC_RAW_TRY(ok, raw_unknown(**retry, kRetryKeys, "retry: "));
    TAVRIC_RAW_TRY(a, raw_u64(**retry, "max_attempts"));
    TAVRIC_RAW_TRY(b, raw_u64(**retry, "attempt_timeout_ms"));
    TAVRIC_RAW_TRY(c, raw_u64(**retry, "backoff_ms"));
    TAVRIC_RAW_TRY(d, raw_u64(**retry, "max_backoff_ms"));
    // The values are positional and share one type, so they must follow the member order of
    // RawRetry: a swap would still compile.
    out.retry = RawRetry{*a, *b, *c, *d};
  }
  TAVRIC_RAW_TRY(breaker, raw_table(t, "breaker"));
  if (*breaker) {
    TAVRIC_RAW_TRY(ok, raw_unknown(**breaker, kBreakerKeys, "breaker: "));
    TAVRIC_RAW_TRY(a, raw_u64(**breaker, "after_failures"));
    TAVRIC_RAW_TRY(b, raw_u64(**breaker, "for_ms"));
    out.breaker = RawBreaker{*a, *b};
  }
  TAVRIC_RAW_TRY(rank, raw_table(t, "rank"));
  if (*rank) {
    TAVRIC_RAW_TRY(ok, raw_unknown(**rank, kRankKeys, "rank: "));
    TAVRIC_RAW_TRY(prefer, raw_list(**rank, "prefer"));
    // A target's rank table must contain prefer, while apply_rank lets an empty [connect.rank]
    // through and keeps the current ranking.
    if (!*prefer) return std::unexpected(std::string("rank: missing field `prefer`"));
    out.rank = std::move(*prefer);
  }
  return {};
}

// Unknown keys are checked before required ones, so a misspelt services is reported as an unknown
// field and not as a missing one. Only types and the u32 range of warm_connections are checked
// here; names, selectors and the other limits are left to convert_target.
std::expected<RawTarget, std::string> read_raw_target(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (!t) return std::unexpected(std::string("invalid type: expected a table"));
  RawTarget out;
  TAVRIC_RAW_TRY(ok, raw_unknown(*t, kTargetKeys, ""));
  TAVRIC_RAW_TRY(services, raw_list(*t, "services"));
  // Only absence is refused. An empty list gets through and is reported later by validate as
  // "services is empty".
  if (!*services) return std::unexpected(std::string("missing field `services`"));
  out.services = std::move(**services);
  TAVRIC_RAW_TRY(selector, raw_string(*t, "selector"));
  out.selector = std::move(*selector);
  if (const toml::node* n = t->get("selector_replaces")) {
    if (!n->as_boolean())
      return std::unexpected(std::string("invalid type for `selector_replaces`: expected a boolean"));
    out.selector_replaces = n->as_boolean()->get();
  }
  TAVRIC_RAW_TRY(sources, raw_list(*t, "sources"));
  TAVRIC_RAW_TRY(addrs, raw_list(*t, "endpoint_addrs"));
  TAVRIC_RAW_TRY(seeds, raw_list(*t, "holder_seeds"));
  TAVRIC_RAW_TRY(failover, raw_string(*t, "failover"));
  TAVRIC_RAW_TRY(holder, raw_string(*t, "holder_via"));
  TAVRIC_RAW_TRY(warm, raw_u64(*t, "warm_connections"));
  TAVRIC_RAW_TRY(deadline, raw_u64(*t, "deadline_ms"));
  if (*warm && **warm > kU32Max)
    return std::unexpected(std::string("invalid value for `warm_connections`: expected u32"));
  out.sources = std::move(*sources);
  out.endpoint_addrs = std::move(*addrs);
  out.holder_seeds = std::move(*seeds);
  out.failover = std::move(*failover);
  out.holder_via = std::move(*holder);
  if (*warm) out.warm_connections = static_cast<std::uint32_t>(**warm);
  out.deadline_ms = *deadline;
  // Fills the retry, breaker and rank members of out directly, so policy itself carries nothing
  // but a possible error.
  TAVRIC_RAW_TRY(policy, read_raw_policy(*t, out));
  return out;
}

#undef TAVRIC_RAW_TRY

// Serves both the section's and a target's retry table. The key goes into the context and "value"
// stands as the name, so an oversized number reads "...retry: max_attempts: value must fit in
// u32", and 0 gives "...retry: max_attempts: must be at least 1".
Result<std::uint32_t> max_attempts_of(std::uint64_t v, std::string_view retry_context) {
  const std::string context = fmt::format("{}: max_attempts", retry_context);
  if (v == 0) return std::unexpected(invalid(fmt::format("{}: must be at least 1", context)));
  return to_u32(v, context, "value");
}

// Sets only the fields that were written, so the rest of the TargetConfig keeps its initial state
// and an unset limit stays distinct from one set to 0. Unlike max_attempts, after_failures may be
// 0 here.
Result<void> convert_policy(const RawTarget& raw, TargetConfig& out, std::string_view t) {
  if (raw.rank) {
    auto rank = parse_rank(fmt::format("{}.rank", t), *raw.rank);
    if (!rank) return std::unexpected(rank.error());
    out.rank = std::move(*rank);
  }
  if (raw.deadline_ms) out.deadline = Millis(*raw.deadline_ms);
  if (raw.retry.max_attempts) {
    auto n = max_attempts_of(*raw.retry.max_attempts, fmt::format("{}.retry", t));
    if (!n) return std::unexpected(n.error());
    out.retry.max_attempts = *n;
  }
  if (raw.retry.attempt_timeout_ms) out.retry.attempt_timeout = Millis(*raw.retry.attempt_timeout_ms);
  if (raw.retry.backoff_ms) out.retry.backoff = Millis(*raw.retry.backoff_ms);
  if (raw.retry.max_backoff_ms) out.retry.max_backoff = Millis(*raw.retry.max_backoff_ms);
  if (raw.breaker.after_failures) {
    auto n = to_u32(*raw.breaker.after_failures, fmt::format("{}.breaker", t), "after_failures");
    if (!n) return std::unexpected(n.error());
    out.breaker.after_failures = *n;
  }
  if (raw.breaker.for_ms) out.breaker.open_for = Millis(*raw.breaker.for_ms);
  return {};
}

Result<TargetConfig> convert_target(RawTarget raw, std::string_view t) {
  TargetConfig out;
  // A blank pattern is kept as an empty string and not dropped, so that validate can report it.
  for (auto& s : raw.services) out.services.emplace_back(trimmed(s));
  // A blank selector counts as absent. The untrimmed text goes to parse_selector, so an error
  // quotes it as it was written.
  if (raw.selector && !trimmed(*raw.selector).empty()) {
    auto sel = parse_selector(t, *raw.selector);
    if (!sel) return std::unexpected(sel.error());
    out.selector = std::move(*sel);
  }
  if (raw.sources) {
    auto sources = parse_sources(t, *raw.sources);
    if (!sources) return std::unexpected(sources.error());
    out.sources = std::move(*sources);
  }
  if (raw.failover) {
    auto f = parse_failover(t, *raw.failover);
    if (!f) return std::unexpected(f.error());
    out.failover = *f;
  }
  if (auto ok = convert_policy(raw, out, t); !ok) return std::unexpected(ok.error());
  if (raw.holder_via && !trimmed(*raw.holder_via).empty()) {
    auto h = HolderVia::parse(trimmed(*raw.holder_via));
    // HolderVia::parse is not given the target's name, so its message is taken out and wrapped in
    // a new error that starts with it.
    if (!h) return std::unexpected(invalid(fmt::format("{}: {}", t, internal::message_of(h.error()))));
    out.holder_via = std::move(*h);
  }
  out.endpoint_addrs = std::move(raw.endpoint_addrs);
  out.holder_seeds = std::move(raw.holder_seeds);
  out.selector_replaces = raw.selector_replaces;
  out.warm_connections = raw.warm_connections;
  return out;
}

Result<void> apply_targets(ConnectConfig& config, const toml::table& targets, std::string_view context) {
  std::vector<std::string> names;
  for (auto&& [k, v] : targets) names.emplace_back(k.str());
  // Sorting fixes which target is reported when several are wrong: with errors in both b and a,
  // the message names a.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string t = fmt::format("{}.targets.{}", context, name);
    // The dereference relies on name having come from this same table, so get cannot return null.
    auto raw = read_raw_target(*targets.get(name));
    if (!raw) return std::unexpected(invalid(fmt::format("{}: {}", t, raw.error())));
    auto target = convert_target(std::move(*raw), t);
    if (!target) return std::unexpected(target.error());
    // Replaces a target of the same name as a whole, with no merging of fields, and leaves other
    // targets already in the config alone. If b fails after a was read, a stays inserted.
    config.targets.insert_or_assign(name, std::move(*target));
  }
  return {};
}

Result<void> apply_rank(ConnectConfig& config, const toml::table& rank, std::string_view context) {
  const std::string r = fmt::format("{}.rank", context);
  if (auto ok = reject_unknown(rank, r, kRankKeys); !ok) return ok;
  auto prefer = toml_string_list(rank, r, "prefer");
  if (!prefer) return std::unexpected(prefer.error());
  // No prefer key keeps the current ranking, while prefer = [] goes on and sets an empty one.
  if (!*prefer) return {};
  auto mapped = parse_rank(r, **prefer);
  if (!mapped) return std::unexpected(mapped.error());
  config.rank = std::move(*mapped);
  return {};
}

// Each key is tested twice: the outer result for a type error, the inner optional for presence.
// toml_string reports blank text as absent, so selector = "" leaves the earlier selector in place
// and does not clear it.
Result<void> apply_texts(ConnectConfig& config, const toml::table& t, std::string_view c) {
  auto selector = toml_string(t, c, "selector");
  if (!selector) return std::unexpected(selector.error());
  if (*selector) {
    auto sel = parse_selector(c, **selector);
    if (!sel) return std::unexpected(sel.error());
    config.selector = std::move(*sel);
  }
  auto sources = toml_string_list(t, c, "sources");
  if (!sources) return std::unexpected(sources.error());
  if (*sources) {
    auto parsed = parse_sources(c, **sources);
    if (!parsed) return std::unexpected(parsed.error());
    config.sources = std::move(*parsed);
  }
  auto registry = toml_string(t, c, "registry");
  if (!registry) return std::unexpected(registry.error());
  if (*registry) config.registry = std::move(**registry);
  auto addrs = toml_string_list(t, c, "endpoint_addrs");
  if (!addrs) return std::unexpected(addrs.error());
  if (*addrs) {
    // The list replaces the earlier addresses and is not added to them. Blank entries are dropped,
    // so [""] leaves the list empty.
    config.endpoint_addrs.clear();
    for (auto& a : **addrs) {
      if (!a.empty()) config.endpoint_addrs.push_back(std::move(a));
    }
  }
  auto trust = toml_string(t, c, "trust_published");
  if (!trust) return std::unexpected(trust.error());
  if (*trust) {
    auto v = parse_trust(c, **trust);
    if (!v) return std::unexpected(v.error());
    config.trust_published = *v;
  }
  auto failover = toml_string(t, c, "failover");
  if (!failover) return std::unexpected(failover.error());
  if (*failover) {
    auto v = parse_failover(c, **failover);
    if (!v) return std::unexpected(v.error());
    config.failover = *v;
  }
  return {};
}

Result<void> apply_numbers(ConnectConfig& config, const toml::table& t, std::string_view c) {
  auto warm = toml_u64(t, c, "warm_connections");
  if (!warm) return std::unexpected(warm.error());
  if (*warm) {
    // toml_u64 accepts anything up to the signed 64-bit maximum, so the narrower range has to be
    // checked before the value is stored.
    auto v = to_u32(**warm, c, "warm_connections");
    if (!v) return std::unexpected(v.error());
    config.warm_connections = *v;
  }
  auto deadline = toml_u64(t, c, "deadline_ms");
  if (!deadline) return std::unexpected(deadline.error());
  if (*deadline) config.deadline = Millis(**deadline);
  return {};
}

template <typename F>
Result<void> with_section(const toml::table& t, std::string_view c, std::string_view key, F&& f) {
  // toml_section treats an absent key as an error, so this test is what makes a section optional.
  // A key that is present but not a table still fails.
  if (!t.contains(key)) return {};
  auto section = toml_section(t, c, key);
  if (!section) return std::unexpected(section.error());
  return f(**section);
}

}  // namespace

Result<std::optional<std::string>> toml_string(const toml::table& t, std::string_view context, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->as_string()) return std::unexpected(invalid(fmt::format("{}: {} must be a string", context, key)));
  std::string v(trimmed(n->as_string()->get()));
  if (v.empty()) return std::nullopt;
  return v;
}

// Items are trimmed but blank ones stay in the list as empty strings, leaving the caller to
// decide: apply_texts drops them from endpoint_addrs, whereas a blank name in sources is refused
// as unknown.
Result<std::optional<std::vector<std::string>>> toml_string_list(const toml::table& t, std::string_view context,
                                                                 std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  const auto* a = n->as_array();
  const auto wrong = [&] {
    return std::unexpected(invalid(fmt::format("{}: {} must be an array of strings", context, key)));
  };
  if (!a) return wrong();
  std::vector<std::string> out;
  for (const auto& e : *a) {
    if (!e.as_string()) return wrong();
    out.emplace_back(trimmed(e.as_string()->get()));
  }
  return out;
}

// A float such as 5.0 is not an integer node and is refused, not rounded. Negative numbers get a
// message of their own.
Result<std::optional<std::uint64_t>> toml_u64(const toml::table& t, std::string_view context, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  if (!n->as_integer()) return std::unexpected(invalid(fmt::format("{}: {} must be an integer", context, key)));
  const std::int64_t v = n->as_integer()->get();
  if (v < 0) return std::unexpected(invalid(fmt::format("{}: {} must be non-negative", context, key)));
  return static_cast<std::uint64_t>(v);
}

// Absent and wrongly typed keys give the same error, so success means a non-null pointer. It is
// borrowed from t and must not outlive the document.
Result<const toml::table*> toml_section(const toml::table& t, std::string_view context, std::string_view key) {
  const toml::node* n = t.get(key);
  if (!n || !n->as_table()) return std::unexpected(invalid(fmt::format("{} [{}]: expected table", context, key)));
  return n->as_table();
}

Result<void> reject_unknown(const toml::table& t, std::string_view context, std::span<const std::string_view> known) {
  std::vector<std::string> keys;
  for (auto&& [k, v] : t) keys.emplace_back(k.str());
  // Sorting makes the reported key predictable: of two unknown keys, zeta and alpha, the message
  // names alpha.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      return std::unexpected(invalid(fmt::format("{}: unknown key {}", context, k)));
    }
  }
  return {};
}

// The bound is inclusive: 4294967295 passes and 4294967296 is refused, so the cast cannot drop
// bits.
Result<std::uint32_t> to_u32(std::uint64_t value, std::string_view context, std::string_view name) {
  if (value > kU32Max) return std::unexpected(invalid(fmt::format("{}: {} must fit in u32", context, name)));
  return static_cast<std::uint32_t>(value);
}

Result<Selector> parse_selector(std::string_view context, std::string_view text) {
  auto s = Selector::from_str(text);
  if (!s) {
    return std::unexpected(
        invalid(fmt::format("{}: selector {}: {}", context, debug_quote(text), s.error().to_string())));
  }
  return std::move(*s);
}

Result<std::vector<CandidateSource>> parse_sources(std::string_view context, const std::vector<std::string>& items) {
  return map_names<CandidateSource>(context, items, true, "candidate source",
                                    "expected static, registry or registered");
}

// Takes the exact text only. The caller's toml_string has already trimmed it, and blank text does
// not get this far because it counts as absent.
Result<PublishedTrust> parse_trust(std::string_view context, std::string_view text) {
  for (PublishedTrust t : internal::all_of<PublishedTrust>()) {
    if (to_text(t) == text) return t;
  }
  return std::unexpected(invalid(fmt::format("{}: unknown trust_published {} (expected admitted, never or unverified)",
                                             context, debug_quote(text))));
}

Result<Failover> parse_failover(std::string_view context, std::string_view text) {
  for (Failover f : internal::all_of<Failover>()) {
    if (to_text(f) == text) return f;
  }
  return std::unexpected(
      invalid(fmt::format("{}: unknown failover {} (expected any, same-node or none)", context, debug_quote(text))));
}

// The context is the full path of the table, such as "connect.toml [connect].retry", and prefixes
// each message. Fields are read in a fixed order, so that order decides which of several bad
// values is reported.
Result<void> apply_retry_toml(RetryConfig& retry, const toml::table& t, std::string_view context) {
  if (auto ok = reject_unknown(t, context, kRetryKeys); !ok) return ok;
  const auto millis = [&](std::string_view key, std::optional<Millis>& out) -> Result<void> {
    auto v = toml_u64(t, context, key);
    if (!v) return std::unexpected(v.error());
    // Assigned only when the key is present. A written 0 is stored as a real value, which resolve
    // later treats as no limit for the attempt timeout, where an unset one gives the default.
    if (*v) out = Millis(**v);
    return {};
  };
  if (auto ok = millis("attempt_timeout_ms", retry.attempt_timeout); !ok) return ok;
  auto attempts = toml_u64(t, context, "max_attempts");
  if (!attempts) return std::unexpected(attempts.error());
  if (*attempts) {
    auto n = max_attempts_of(**attempts, context);
    if (!n) return std::unexpected(n.error());
    retry.max_attempts = *n;
  }
  if (auto ok = millis("backoff_ms", retry.backoff); !ok) return ok;
  return millis("max_backoff_ms", retry.max_backoff);
}

// The count must fit in u32 while for_ms may be any non-negative integer; resolving caps a pause
// too long for nanoseconds.
Result<void> apply_breaker_toml(BreakerConfig& breaker, const toml::table& t, std::string_view context) {
  if (auto ok = reject_unknown(t, context, kBreakerKeys); !ok) return ok;
  auto after = toml_u64(t, context, "after_failures");
  if (!after) return std::unexpected(after.error());
  if (*after) {
    auto n = to_u32(**after, context, "after_failures");
    if (!n) return std::unexpected(n.error());
    breaker.after_failures = *n;
  }
  auto open_for = toml_u64(t, context, "for_ms");
  if (!open_for) return std::unexpected(open_for.error());
  if (*open_for) breaker.open_for = Millis(**open_for);
  return {};
}

Result<void> apply_toml(ConnectConfig& config, const toml::table& doc, std::string_view label) {
  const toml::node* entry = doc.get("connect");
  // A document without a connect entry is valid and leaves the config untouched.
  if (!entry) return {};
  const toml::table* t = entry->as_table();
  if (!t) return std::unexpected(invalid(fmt::format("{} [{}]: expected table", label, "connect")));
  const std::string c = fmt::format("{} [connect]", label);
  // Runs before any field is written, so an unknown key directly under [connect] leaves the config
  // unchanged.
  if (auto ok = reject_unknown(*t, c, kConnectKeys); !ok) return ok;
  if (auto ok = apply_texts(config, *t, c); !ok) return ok;
  if (auto ok = apply_numbers(config, *t, c); !ok) return ok;
  // apply_rank receives the section's context and adds ".rank" itself, as apply_targets does with
  // ".targets". The retry and breaker readers expect the finished path, which is why r and b are
  // built here.
  if (auto ok = with_section(*t, c, "rank", [&](const toml::table& s) { return apply_rank(config, s, c); }); !ok) {
    return ok;
  }
  const std::string r = fmt::format("{}.retry", c);
  if (auto ok =
          with_section(*t, c, "retry", [&](const toml::table& s) { return apply_retry_toml(config.retry, s, r); });
      !ok) {
    return ok;
  }
  const std::string b = fmt::format("{}.breaker", c);
  if (auto ok = with_section(*t, c, "breaker",
                             [&](const toml::table& s) { return apply_breaker_toml(config.breaker, s, b); });
      !ok) {
    return ok;
  }
  return with_section(*t, c, "targets", [&](const toml::table& s) { return apply_targets(config, s, c); });
}

}  // namespace velid::config::connect
