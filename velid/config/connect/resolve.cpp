// Resolution of a service name to its target, the call policy of a target,
// the checks of a whole section and overrides.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "velid/config/connect/connect.h"
#include "velid/config/connect/internal/text.h"

namespace velid::config::connect {

using internal::debug_quote;
using internal::invalid;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kGrantorService = "velid.lease.Grantor";
// The top-level keys an override may set. The registry and trust_published are not among them, so
// they keep the node's own values.
constexpr std::string_view kOverridable[] = {"selector",         "sources", "endpoint_addrs", "failover",
                                             "warm_connections", "rank",    "deadline_ms",    "retry",
                                             "breaker",          "targets"};

// A target with nothing set, which stands in when no target matches, so that merging has one path.
// It is static because callers keep a reference to it.
const TargetConfig& defaults() {
  static const TargetConfig kDefaults;
  return kDefaults;
}

// The best score of the target's patterns for the service; none when none matches.
std::optional<std::size_t> score(const TargetConfig& t, std::string_view service) {
  // An exact match scores its length plus one, a wildcard its length with the star. For "svc.x",
  // the pattern "svc.x" scores 6, "svc.*" scores 5 and "*" scores 1.
  std::optional<std::size_t> best;
  for (const auto& p : t.services) {
    std::optional<std::size_t> s;
    if (!p.empty() && p.back() == '*') {
      if (service.starts_with(std::string_view(p).substr(0, p.size() - 1))) s = p.size();
    } else if (p == service) {
      s = p.size() + 1;
    }
    if (s && (!best || *s > *best)) best = s;
  }
  return best;
}

std::string label_of(const std::string* name) {
  return name ? fmt::format("[connect.targets.{}]", *name) : std::string("[connect]");
}

// Milliseconds as a duration of the call loop, saturating: a setting of some
// 10^16 ms would otherwise wrap into a negative limit.
std::chrono::nanoseconds nanos(Millis d) {
  // Whole milliseconds that fit in 64-bit nanoseconds: 9223372036854. Comparing in milliseconds
  // keeps the test itself from overflowing; below the limit, a negative value is raised to zero.
  constexpr auto kMaxMillis = std::chrono::duration_cast<Millis>(std::chrono::nanoseconds::max());
  if (d >= kMaxMillis) return std::chrono::nanoseconds::max();
  return std::max(d, Millis(0));
}

// For limits where zero means no limit: unset and 0 ms both give none.
std::optional<std::chrono::nanoseconds> nonzero(std::optional<Millis> d) {
  if (!d || d->count() == 0) return std::nullopt;
  return nanos(*d);
}

bool has_key(const Selector& s, select::KeyKind k) {
  return std::any_of(s.terms().begin(), s.terms().end(), [&](const select::Term& t) { return t.key.kind == k; });
}

// Names, tags and attributes are the published node fields, whose use in a selector depends on
// trust_published.
bool uses_published(const Selector& s) {
  return has_key(s, select::KeyKind::NodeName) || has_key(s, select::KeyKind::NodeTag) ||
         has_key(s, select::KeyKind::NodeAttr);
}

Result<void> check_patterns(const std::map<std::string, TargetConfig>& targets) {
  // Maps each pattern to the target that listed it first. Only identical text collides: "svc.*"
  // and "svc.x" may be in two targets, and the score decides between them.
  std::map<std::string, std::string> claimed;
  for (const auto& [name, t] : targets) {
    if (t.services.empty())
      return std::unexpected(invalid(fmt::format("[connect.targets.{}]: services is empty", name)));
    for (const auto& p : t.services) {
      // Finds the first star, which must also be the last character: "svc.*" and "*" pass, "a*b"
      // and "a**" do not.
      const std::size_t star = p.find('*');
      if (p.empty() || (star != std::string::npos && star != p.size() - 1)) {
        return std::unexpected(invalid(fmt::format(
            "[connect.targets.{}]: service pattern {} must be an exact name or end in one `*`", name, debug_quote(p))));
      }
      auto [it, fresh] = claimed.emplace(p, name);
      // A failed emplace leaves the first owner in place, so the message can name both targets. A
      // pattern repeated within one target fails here too.
      if (!fresh) {
        return std::unexpected(invalid(fmt::format("[connect.targets]: service pattern {} is in both {} and {}",
                                                   debug_quote(p), it->second, name)));
      }
    }
  }
  return {};
}

// Looks at merged settings, so a target may rely on what the section provides. The first two
// checks can fail only for a source list written out in the settings, since a derived list
// contains just the sources that have their data.
Result<void> check_resolved(const ResolvedTarget& r, const std::string& label) {
  const auto has = [&](CandidateSource s) {
    return std::find(r.sources.begin(), r.sources.end(), s) != r.sources.end();
  };
  if (has(CandidateSource::Static) && r.endpoint_addrs.empty()) {
    return std::unexpected(
        invalid(fmt::format("{}: the static source needs endpoint_addrs (or [connect] endpoint_addr)", label)));
  }
  if (has(CandidateSource::Registry) && !r.registry) {
    return std::unexpected(invalid(fmt::format("{}: the registry source needs [connect] registry", label)));
  }
  // Resolution takes holder_via from the target alone, so a holder term in the section's own
  // selector fails when the section is checked without a target.
  if (has_key(r.selector, select::KeyKind::Holder) && !r.holder_via) {
    return std::unexpected(invalid(fmt::format("{}: a holder= term needs holder_via on its target", label)));
  }
  return {};
}

// Applies the same matching rules as score, but asks only whether some pattern matches, not
// whether the target wins.
bool covers_grantor(const TargetConfig& t) {
  return std::any_of(t.services.begin(), t.services.end(), [](const std::string& p) {
    if (!p.empty() && p.back() == '*') return kGrantorService.starts_with(std::string_view(p).substr(0, p.size() - 1));
    return p == kGrantorService;
  });
}

}  // namespace

// The pointers lead into this section's map, so they are valid only while the section lives and
// the target stays in it.
std::optional<std::pair<const std::string*, const TargetConfig*>> ConnectConfig::best_target(
    std::string_view service) const {
  std::optional<std::pair<const std::string*, const TargetConfig*>> best;
  std::size_t best_score = 0;
  for (const auto& [name, t] : targets) {
    auto s = score(t, service);
    if (!s) continue;
    // Targets are visited in name order, and on equal scores the later name replaces the earlier
    // one.
    if (!best || *s >= best_score) {
      best = std::pair{&name, &t};
      best_score = *s;
    }
  }
  return best;
}

ResolvedTarget ConnectConfig::resolve(std::string_view service, const std::optional<std::string>& endpoint_addr) const {
  auto best = best_target(service);
  if (!best) return resolve_with(nullptr, nullptr, endpoint_addr);
  return resolve_with(best->second, best->first, endpoint_addr);
}

// Merges a target over the section; a null target gives the section alone. A list set on the
// target replaces the section's list, even when it is empty. The registry and trust_published come
// from the section only.
ResolvedTarget ConnectConfig::resolve_with(const TargetConfig* target, const std::string* name,
                                           const std::optional<std::string>& endpoint_addr) const {
  const TargetConfig& t = target ? *target : defaults();
  ResolvedTarget r;
  const Selector base = selector.value_or(Selector());
  r.selector = t.selector ? Selector::target(base, *t.selector, t.selector_replaces) : base;
  if (t.endpoint_addrs) {
    r.endpoint_addrs = *t.endpoint_addrs;
  } else {
    // The node's own address goes first and is not repeated: with "a" and the section list "b",
    // "a", the result is "a", "b".
    if (endpoint_addr) r.endpoint_addrs.push_back(*endpoint_addr);
    for (const auto& a : endpoint_addrs) {
      if (std::find(r.endpoint_addrs.begin(), r.endpoint_addrs.end(), a) == r.endpoint_addrs.end()) {
        r.endpoint_addrs.push_back(a);
      }
    }
  }
  if (t.sources) {
    r.sources = *t.sources;
  } else if (sources) {
    r.sources = *sources;
  } else {
    // Derives the sources from what is available, so the addresses must be merged before this
    // point. With no address and no registry the list stays empty.
    if (!r.endpoint_addrs.empty()) r.sources.push_back(CandidateSource::Static);
    if (registry) r.sources.push_back(CandidateSource::Registry);
  }
  r.rank = t.rank ? *t.rank : rank ? *rank : std::vector<RankBy>{RankBy::Locality, RankBy::Observed};
  r.warm_connections = t.warm_connections.value_or(warm_connections);
  r.trust_published = trust_published;
  r.registry = registry;
  if (name) r.name = *name;
  r.holder_via = t.holder_via;
  r.holder_seeds = t.holder_seeds.value_or(std::vector<std::string>{});
  r.policy = policy_with(t, false);
  return r;
}

// Merges field by field: a target that sets only backoff still inherits the section's
// max_attempts. Pinned calls have more cautious defaults, with no attempt timeout and no breaker,
// but explicit settings for these still apply.
CallPolicy ConnectConfig::policy_with(const TargetConfig& t, bool pinned) const {
  CallPolicy p;
  p.failover = t.failover.value_or(failover);
  // A pinned call may not move to another node, so Any is narrowed; None is stricter already and
  // stays.
  if (pinned && p.failover == Failover::Any) p.failover = Failover::SameNode;
  const auto attempt = t.retry.attempt_timeout ? t.retry.attempt_timeout : retry.attempt_timeout;
  // A configured 0 ms turns the timeout off, while an unset one becomes 2 s, or none for a pinned
  // call.
  p.attempt_timeout =
      attempt ? nonzero(attempt) : (pinned ? std::nullopt : std::optional(std::chrono::nanoseconds(2s)));
  p.breaker_after_failures = t.breaker.after_failures.value_or(breaker.after_failures.value_or(pinned ? 0 : 5));
  const auto open_for = t.breaker.open_for ? t.breaker.open_for : breaker.open_for;
  p.breaker_open_for = nanos(open_for.value_or(Millis(30s)));
  // With the breaker off there is no open period to report, even if one is configured.
  if (p.breaker_after_failures == 0) p.breaker_open_for.reset();
  p.backoff = nanos(t.retry.backoff.value_or(retry.backoff.value_or(Millis(100))));
  p.max_backoff = nanos(t.retry.max_backoff.value_or(retry.max_backoff.value_or(Millis(5s))));
  const auto attempts = t.retry.max_attempts ? t.retry.max_attempts : retry.max_attempts;
  // Without failover there is one attempt, whatever max_attempts says. Otherwise a configured 0 is
  // raised to 1, so that the call is made at all.
  p.max_attempts = p.failover == Failover::None ? 1 : std::max<std::uint32_t>(attempts.value_or(3), 1);
  // The target's value is chosen before zero is tested: with 500 ms in the section, a target's 0
  // means no deadline, not 500 ms.
  p.deadline = nonzero(t.deadline ? t.deadline : deadline);
  return p;
}

CallPolicy ConnectConfig::pinned_policy(std::string_view service) const {
  auto best = best_target(service);
  return policy_with(best ? *best->second : defaults(), true);
}

// Returns the first failure found. Patterns and merged settings are checked before the links
// between targets.
Result<void> ConnectConfig::validate(const std::optional<std::string>& endpoint_addr) const {
  if (registry) {
    if (auto r = RegistryRef::parse(*registry); !r) return std::unexpected(r.error());
  }
  if (auto ok = check_patterns(targets); !ok) return ok;
  // The section must hold without a target too, since services that match none use it as it
  // stands.
  if (auto ok = check_resolved(resolve_with(nullptr, nullptr, endpoint_addr), label_of(nullptr)); !ok) return ok;
  for (const auto& [name, t] : targets) {
    if (auto ok = check_resolved(resolve_with(&t, &name, endpoint_addr), label_of(&name)); !ok) return ok;
  }
  const auto grantor = best_target(kGrantorService);
  for (const auto& [name, t] : targets) {
    const std::string l = label_of(&name);
    const bool coordination = t.holder_via && t.holder_via->kind == HolderVia::Kind::Coordination;
    if (t.holder_seeds && !coordination) {
      return std::unexpected(
          invalid(fmt::format("{}: holder_seeds needs holder_via = \"coordination:<group>/<namespace>\"", l)));
    }
    if (!t.holder_via || t.holder_via->kind != HolderVia::Kind::Grantor) continue;
    const std::string& g = t.holder_via->target;
    auto it = targets.find(g);
    if (it == targets.end()) {
      return std::unexpected(
          invalid(fmt::format("{}: holder_via names grantor target {}, which does not exist", l, debug_quote(g))));
    }
    // Listing the service is not enough; the target must also win it. If "a" has "velid.lease.*"
    // (13) and "b" has "velid.lease.Grantor" (20), then grantor:a is refused, because calls to the
    // grantor would resolve to "b".
    if (!covers_grantor(it->second) || !grantor || *grantor->first != g) {
      return std::unexpected(
          invalid(fmt::format("{}: grantor target {} must list {}", l, debug_quote(g), kGrantorService)));
    }
    // Keeps finding a holder from depending on finding another one. It also rules out a target
    // that names itself as grantor.
    if (it->second.holder_via) {
      return std::unexpected(
          invalid(fmt::format("{}: grantor target {} has a holder_via of its own", l, debug_quote(g))));
    }
  }
  return {};
}

Result<void> ConnectConfig::validate_trust(bool admission_configured) const {
  // Past this point published fields are unusable, either because trust is Never or because it is
  // Admitted with no admission configured. Only selectors that use them fail.
  if (trust_published == PublishedTrust::Unverified ||
      (trust_published == PublishedTrust::Admitted && admission_configured)) {
    return {};
  }
  const std::string reason =
      trust_published == PublishedTrust::Never
          ? std::string("trust_published = \"never\"")
          : std::string(
                "no admission is configured ([enrollment] policy or an admission hook); set trust_published = "
                "\"unverified\" to use them anyway (development only)");
  const auto check = [&](const TargetConfig* t, const std::string* name) -> Result<void> {
    // No endpoint address is needed, as only the merged selector is looked at.
    const ResolvedTarget r = resolve_with(t, name, std::nullopt);
    if (!uses_published(r.selector)) return {};
    return std::unexpected(invalid(fmt::format("{}: selector \"{}\" uses published node fields, but {}", label_of(name),
                                               r.selector.to_string(), reason)));
  };
  if (auto ok = check(nullptr, nullptr); !ok) return ok;
  for (const auto& [name, t] : targets) {
    if (auto ok = check(&t, &name); !ok) return ok;
  }
  return {};
}

Result<ConnectConfig> ConnectConfig::with_override(const nlohmann::json& value,
                                                   const std::optional<std::string>& endpoint_addr,
                                                   bool admission_configured) const {
  if (!value.is_object()) return std::unexpected(invalid("[connect]: expected a JSON object"));
  // Every key is checked before anything is applied, so one forbidden key refuses the whole
  // override.
  for (const auto& [key, v] : value.items()) {
    if (std::find(std::begin(kOverridable), std::end(kOverridable), key) == std::end(kOverridable)) {
      std::string list;
      for (auto k : kOverridable) list += (list.empty() ? "" : ", ") + std::string(k);
      return std::unexpected(invalid(fmt::format("connect.{} is not overridable (overridable: {})", key, list)));
    }
  }
  // Works on a copy, because a failed read can leave a section partly changed; this section is
  // never modified.
  ConnectConfig next = *this;
  if (auto ok = next.apply_json(value, "NodeConfig"); !ok) return std::unexpected(ok.error());
  if (auto it = value.find("targets"); it != value.end()) {
    for (const auto& [name, t] : it->items()) {
      if (t.is_object() && t.contains("holder_seeds")) {
        return std::unexpected(
            invalid(fmt::format("connect.targets.{}.holder_seeds is local and not overridable", name)));
      }
      // Puts back the seeds of this section's target of the same name, or none if it has no such
      // target, so the override has no effect on them.
      auto local = targets.find(name);
      next.targets[name].holder_seeds = local == targets.end() ? std::nullopt : local->second.holder_seeds;
    }
  }
  // Checked after merging, since an allowed key can still break a rule: sources set to "registry"
  // fail if the node has no registry.
  if (auto ok = next.validate(endpoint_addr); !ok) return std::unexpected(ok.error());
  if (auto ok = next.validate_trust(admission_configured); !ok) return std::unexpected(ok.error());
  return next;
}

}  // namespace velid::config::connect
