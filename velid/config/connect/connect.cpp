/*
 * Carries `[connect]` settings between text, JSON and TOML. An incoming JSON object is rebuilt
 * node by node as a TOML table and handed to the TOML reader. Outgoing views run the other way,
 * from the typed fields to JSON, with enums as their text and durations as whole milliseconds. The
 * two references with a syntax of their own, the lease holder's authority and the registry
 * document, are parsed and checked here too. Failures come back as values, and the calls share no
 * state.
 */
#include "velid/config/connect/connect.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/docs/ticket.h"
#include "velid/config/connect/internal/text.h"
#include "velid/config/connect/toml_read.h"

namespace velid::config::connect {

using internal::invalid;
using nlohmann::json;

namespace internal {

// The result is a view into the caller's text and must not outlive it; text of white space alone
// gives an empty view.
std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a byte from 0x80 up would compare below 0x20 and be escaped. As an
    // unsigned value it reaches the plain branch, so UTF-8 text stays as it is.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace internal

std::string quote_text(std::string_view s) { return internal::debug_quote(s); }

namespace {

constexpr std::string_view kHolderViaExpected =
    "(expected \"grantor:<target name>\" or \"coordination:<group hex>/<namespace>\")";

// Both letter cases count. Any other character gives -1, which hex32 must test before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view s) {
  // The exact length comes first, so that the indexes below, at most 63, stay inside the text.
  if (s.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(s[2 * i]);
    const int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string hex(const std::array<std::uint8_t, 32>& b) {
  std::string out;
  for (auto v : b) out += fmt::format("{:02x}", v);
  return out;
}

using Conversion = std::expected<void, std::string>;

// Turns one JSON value into a TOML node and passes it to emit, once on success and not at all on
// failure. The callback is generic because the node's C++ type differs from case to case; arrays
// append through it and tables insert. It is declared ahead of the two fillers because the three
// functions call one another.
template <typename Emit>
Conversion convert(const json& v, Emit&& emit);
Conversion fill_table(const json& object, toml::table& t);

// Stops at the first element without a TOML form. The array then holds the elements before it, and
// convert drops it unused.
Conversion fill_array(const json& array, toml::array& a) {
  for (const auto& e : array) {
    auto ok = convert(e, [&](auto&& node) { a.push_back(std::forward<decltype(node)>(node)); });
    if (!ok) return ok;
  }
  return {};
}

Conversion fill_table(const json& object, toml::table& t) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    auto ok = convert(*it, [&](auto&& node) { t.insert_or_assign(key, std::forward<decltype(node)>(node)); });
    if (!ok) return ok;
  }
  return {};
}

template <typename Emit>
Conversion convert(const json& v, Emit&& emit) {
  switch (v.type()) {
    case json::value_t::null: return std::unexpected(std::string("null has no TOML form"));
    case json::value_t::boolean: emit(v.get<bool>()); return {};
    case json::value_t::number_integer: emit(v.get<std::int64_t>()); return {};
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // TOML integers are signed 64-bit: 9223372036854775807 passes, while 9223372036854775808 is
      // refused here instead of turning negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(fmt::format("the number {} does not fit a TOML integer", u));
      }
      emit(static_cast<std::int64_t>(u));
      return {};
    }
    case json::value_t::number_float: emit(v.get<double>()); return {};
    case json::value_t::string: emit(v.get<std::string>()); return {};
    case json::value_t::array: {
      // Filled completely before it is emitted, so a failure deep inside never puts a half-built
      // array into the parent.
      toml::array a;
      if (auto ok = fill_array(v, a); !ok) return ok;
      emit(std::move(a));
      return {};
    }
    case json::value_t::object: {
      toml::table t;
      if (auto ok = fill_table(v, t); !ok) return ok;
      emit(std::move(t));
      return {};
    }
    default: return std::unexpected(std::string("a binary value has no TOML form"));
  }
}

template <typename E>
json names(const std::vector<E>& v) {
  json a = json::array();
  for (E e : v) a.push_back(std::string(to_text(e)));
  return a;
}

// The views show unsigned numbers; without the clamp, -1 ms would appear as 18446744073709551615.
std::uint64_t millis(Millis d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// A setting the target does not make is left out, which tells an inherited value from one set
// here. A list that was set but is empty still appears, as [].
json target_json(const TargetConfig& t) {
  json o = json::object();
  o["services"] = t.services;
  if (t.selector) o["selector"] = t.selector->to_string();
  if (t.selector_replaces) o["selector_replaces"] = true;
  if (t.sources) o["sources"] = names(*t.sources);
  if (t.endpoint_addrs) o["endpoint_addrs"] = *t.endpoint_addrs;
  if (t.failover) o["failover"] = std::string(to_text(*t.failover));
  if (t.warm_connections) o["warm_connections"] = *t.warm_connections;
  // A braced pair that starts with a string becomes an object in nlohmann's JSON, so this gives
  // {"prefer":["locality"]} and not a nested array.
  if (t.rank) o["rank"] = json{{"prefer", names(*t.rank)}};
  if (t.deadline) o["deadline_ms"] = millis(*t.deadline);
  if (t.retry.any()) o["retry"] = retry_json(t.retry);
  if (t.breaker.any()) o["breaker"] = breaker_json(t.breaker);
  if (t.holder_via) o["holder_via"] = t.holder_via->as_string();
  if (t.holder_seeds) o["holder_seeds"] = *t.holder_seeds;
  return o;
}

}  // namespace

std::string_view to_text(CandidateSource s) {
  switch (s) {
    case CandidateSource::Static: return "static";
    case CandidateSource::Registry: return "registry";
    case CandidateSource::Registered: return "registered";
  }
  return "";
}

std::string_view to_text(RankBy r) {
  switch (r) {
    case RankBy::Locality: return "locality";
    case RankBy::Observed: return "observed";
    case RankBy::Load: return "load";
  }
  return "";
}

std::string_view to_text(Failover f) {
  switch (f) {
    case Failover::Any: return "any";
    case Failover::SameNode: return "same-node";
    case Failover::None: return "none";
  }
  return "";
}

std::string_view to_text(PublishedTrust t) {
  switch (t) {
    case PublishedTrust::Admitted: return "admitted";
    case PublishedTrust::Never: return "never";
    case PublishedTrust::Unverified: return "unverified";
  }
  return "";
}

// Matches the prefix exactly, without trimming the text first, so a leading space makes the
// authority unknown. Each failure quotes the whole input and ends with the two accepted forms.
Result<HolderVia> HolderVia::parse(std::string_view text) {
  const auto fail = [&](std::string_view reason) {
    return std::unexpected(
        invalid(fmt::format("holder_via {}: {} {}", internal::debug_quote(text), reason, kHolderViaExpected)));
  };
  // The shorter prefix, "grantor:", has 8 characters, so shorter text can name neither authority.
  if (text.size() < 8) return fail("unknown authority");
  if (text.starts_with("grantor:")) {
    const std::string_view name = internal::trimmed(text.substr(8));
    if (name.empty()) return fail("the grantor target name is empty");
    return HolderVia{Kind::Grantor, std::string(name), {}, {}};
  }
  if (text.starts_with("coordination:")) {
    const std::string_view rest = text.substr(13);
    // Only the first slash separates: after the group id, "/a/b" gives the namespace "a/b". The
    // namespace is kept as written, white space included.
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail("missing /<namespace>");
    auto group = hex32(rest.substr(0, slash));
    if (!group) return fail("the group id is not 32-byte hex");
    const std::string_view ns = rest.substr(slash + 1);
    if (ns.empty()) return fail("the namespace is empty");
    return HolderVia{Kind::Coordination, {}, *group, std::string(ns)};
  }
  return fail("unknown authority");
}

// Parsing the result gives an equal value again. The group id is printed in lower case, whatever
// case it was read in.
std::string HolderVia::as_string() const {
  if (kind == Kind::Grantor) return "grantor:" + target;
  return fmt::format("coordination:{}/{}", hex(group), ns);
}

Result<RegistryRef> RegistryRef::parse(std::string_view text) {
  const std::string_view t = internal::trimmed(text);
  // The hex form is tried first, so 64 hex digits are a namespace id and never reach the ticket
  // parser. A ticket is parsed only to check it; its trimmed text is what is kept.
  if (auto ns = hex32(t)) return RegistryRef{Kind::Namespace, *ns, {}};
  if (platform::docs::DocTicket::parse(t)) return RegistryRef{Kind::Ticket, {}, std::string(t)};
  return std::unexpected(invalid("[connect] registry: expected a docs ticket or a 64-character hex namespace id"));
}

// Shows the first 8 hex digits, which are the first four bytes of the id.
Error RegistryRef::not_on_node(const std::array<std::uint8_t, 32>& ns) {
  return invalid(
      fmt::format("[connect] registry: namespace {}\u2026 is not on this node; give a ticket", hex(ns).substr(0, 8)));
}

Result<void> ConnectConfig::apply_json(const json& value, std::string_view label) {
  if (!value.is_object()) return std::unexpected(invalid(fmt::format("{}: [connect]: expected a JSON object", label)));
  toml::table section;
  // The conversion ends before the section is touched, so a value without a TOML form changes
  // nothing. Only the reader's own failure can leave the section partly changed.
  if (auto ok = fill_table(value, section); !ok) {
    return std::unexpected(invalid(fmt::format("{}: [connect]: {}", label, ok.error())));
  }
  // The reader takes a whole document table, so the section is put back under its "connect" key.
  toml::table doc;
  doc.insert("connect", std::move(section));
  return apply_toml(*this, doc, label);
}

// Unset fields are left out, and with none set the result is {}. A zero that was set is shown as
// 0, since it differs from unset when the policy is resolved.
json retry_json(const RetryConfig& r) {
  json o = json::object();
  if (r.attempt_timeout) o["attempt_timeout_ms"] = millis(*r.attempt_timeout);
  if (r.max_attempts) o["max_attempts"] = *r.max_attempts;
  if (r.backoff) o["backoff_ms"] = millis(*r.backoff);
  if (r.max_backoff) o["max_backoff_ms"] = millis(*r.max_backoff);
  return o;
}

json breaker_json(const BreakerConfig& b) {
  json o = json::object();
  if (b.after_failures) o["after_failures"] = *b.after_failures;
  if (b.open_for) o["for_ms"] = millis(*b.open_for);
  return o;
}

// An unset optional setting gives null, the same answer as an unknown key. Retry and breaker give
// {} when nothing in them is set, and the values shown are the section's own, without the defaults
// that resolution adds.
json ConnectConfig::field_json(std::string_view key) const {
  if (key == "selector") return selector ? json(selector->to_string()) : json(nullptr);
  if (key == "sources") return sources ? names(*sources) : json(nullptr);
  if (key == "registry") return registry ? json(*registry) : json(nullptr);
  if (key == "endpoint_addrs") return json(endpoint_addrs);
  if (key == "trust_published") return std::string(to_text(trust_published));
  if (key == "failover") return std::string(to_text(failover));
  if (key == "warm_connections") return warm_connections;
  if (key == "deadline_ms") return deadline ? json(millis(*deadline)) : json(nullptr);
  if (key == "rank") return rank ? json{{"prefer", names(*rank)}} : json(nullptr);
  if (key == "retry") return retry_json(retry);
  if (key == "breaker") return breaker_json(breaker);
  if (key == "targets") {
    json o = json::object();
    for (const auto& [name, t] : targets) o[name] = target_json(t);
    return o;
  }
  return nullptr;
}

}  // namespace velid::config::connect
