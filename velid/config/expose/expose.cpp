/*
 * Turns JSON routes into a table from host pattern to route, checks it against `[connect]`, and
 * holds the configuration in force for its readers. parse_routes normalises each host, then reads
 * the route in two steps, field types first and meaning second, stopping at the first failure.
 * Whether targets exist is left to validate, which with_override runs on the merged copy before
 * returning it. LiveExpose swaps whole configurations behind a shared pointer and does not
 * validate, so that has to happen before store.
 */
#include "velid/config/expose/expose.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace velid::config::expose {

namespace {

using connect::quote_text;
using nlohmann::json;

constexpr std::string_view kHttpPrefix = "http:";
// Counted after the trailing dot is dropped, with a leading "*." included.
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxLabel = 63;

Error invalid(std::string text) { return Error(error::InvalidArgument{std::move(text)}); }

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return "string " + quote_text(v.get<std::string>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

struct RawRoute {
  std::optional<std::string> target;
  std::optional<std::string> service;
  std::optional<std::uint64_t> deadline_ms;
  std::optional<std::string> select;
};

// The reader of one route object; unknown keys are refused.
std::expected<RawRoute, std::string> read_raw_route(const json& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct RawRoute", json_kind(v)));
  RawRoute raw;
  for (const auto& [key, value] : v.items()) {
    // Points at the field that takes this key's text, so the three string keys share one type
    // check. It stays null for deadline_ms and unknown keys.
    std::optional<std::string>* text = nullptr;
    if (key == "target")
      text = &raw.target;
    else if (key == "service")
      text = &raw.service;
    else if (key == "select")
      text = &raw.select;
    if (text != nullptr) {
      if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", json_kind(value)));
      *text = value.get<std::string>();
    } else if (key == "deadline_ms") {
      // nlohmann stores a non-negative integer as unsigned when parsing text, but as signed when
      // C++ code builds it from an int, so 1500 can arrive either way. Negative numbers and 1500.0
      // are refused.
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::unexpected(fmt::format("invalid type: {}, expected u64", json_kind(value)));
      raw.deadline_ms = value.get<std::uint64_t>();
    } else {
      return std::unexpected(
          fmt::format("unknown field `{}`, expected one of `target`, `service`, `deadline_ms`, `select`", key));
    }
  }
  return raw;
}

// A selector that parses is still refused if it has two terms or compares with a fixed value
// instead of a template.
bool is_route_select(const select::Selector& s) {
  if (s.terms().size() != 1) return false;
  const select::Term& t = s.terms().front();
  if (t.op != select::Op::Equals || !t.tmpl) return false;
  return t.key.kind == select::KeyKind::NodeName || t.key.kind == select::KeyKind::Id ||
         (t.key.kind == select::KeyKind::Claim && t.key.text == "velid.route.name");
}

Result<ExposeRoute> read_route(const std::string& route_context, const json& value) {
  auto raw = read_raw_route(value);
  if (!raw) return std::unexpected(invalid(fmt::format("{}: {}", route_context, raw.error())));
  ExposeRoute route;
  route.target = std::move(raw->target);
  if (raw->select) {
    auto parsed = select::Selector::from_str(*raw->select);
    if (!parsed)
      return std::unexpected(invalid(
          fmt::format("{}: select {}: {}", route_context, quote_text(*raw->select), parsed.error().to_string())));
    if (!is_route_select(*parsed))
      return std::unexpected(invalid(
          fmt::format("{}: select {} must be one term on node.name, id or claim.velid.route.name with a template value "
                      "({{host.N}}, {{path.N}} or {{header:Name}})",
                      route_context, quote_text(*raw->select))));
    route.select = std::move(*parsed);
  }
  if (raw->service) {
    // The size test refuses the bare prefix: "http:" has 5 bytes and fails, "http:a" has 6 and
    // passes.
    if (raw->service->size() <= kHttpPrefix.size() || !raw->service->starts_with(kHttpPrefix))
      return std::unexpected(
          invalid(fmt::format("{}: service {} must be \"http:<id>\"", route_context, quote_text(*raw->service))));
    route.service = std::move(raw->service);
  }
  // Zero means no deadline, like leaving the key out. A u64 can exceed what milliseconds count, so
  // larger values are held at the maximum; a plain cast could turn 2^63 into a negative duration.
  if (raw->deadline_ms && *raw->deadline_ms > 0) {
    const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    route.deadline = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*raw->deadline_ms, cap)));
  }
  return route;
}

std::string describe_target(const std::optional<std::string>& name) {
  return name ? "target " + quote_text(*name) : std::string("the [connect] defaults");
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The result is the key routes are stored under, so spellings of one host must become equal here:
// `*.Example.COM.` gives `*.example.com`. Failures quote the host as it was given.
Result<std::string> normalise_host_pattern(std::string_view context, std::string_view host) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(invalid(fmt::format("{}: host {}: {}", context, quote_text(host), reason)));
  };
  std::string_view h = host;
  // One dot goes, no more: `a..` becomes `a.`, whose empty last label is refused below.
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return fail("must be 1-253 bytes");
  std::string result = ascii_lower(h);
  // A view into result, which must not change until the loop ends. Past a leading `*.` no star may
  // remain, which refuses `*`, `a.*` and `*.*.a`.
  std::string_view remainder = result;
  if (remainder.starts_with("*.")) remainder.remove_prefix(2);
  if (remainder.find('*') != std::string_view::npos) return fail("only one leading \"*.\" is allowed");
  if (result.size() > kMaxHost) return fail("must be 1-253 bytes");
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = remainder.find('.', start);
    // For `api.example` the lengths are 3 - 0 = 3 and, with no further dot, 11 - 4 = 7. The last
    // label is measured before the loop ends, so an empty one is caught too.
    const std::size_t len = (dot == std::string_view::npos ? remainder.size() : dot) - start;
    if (len < 1 || len > kMaxLabel) return fail("every label is 1-63 bytes");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return result;
}

Result<Routes> parse_routes(std::string_view context, const json& value) {
  if (!value.is_object())
    return std::unexpected(invalid(fmt::format("{}: expected an object of routes by host", context)));
  Routes routes;
  for (const auto& [key, route_value] : value.items()) {
    auto host = normalise_host_pattern(context, key);
    if (!host) return std::unexpected(host.error());
    const std::string route_context = fmt::format("{}.\"{}\"", context, *host);
    auto route = read_route(route_context, route_value);
    if (!route) return std::unexpected(route.error());
    // Different JSON keys can normalise to one host, such as `Api.Example.` and `api.example`.
    // emplace does not overwrite, so the second is refused instead of lost.
    if (!routes.emplace(*host, std::move(*route)).second)
      return std::unexpected(invalid(fmt::format("{}: host {} appears twice", context, quote_text(*host))));
  }
  return routes;
}

std::optional<std::string> ExposeConfig::route_service(const ExposeRoute& route,
                                                       const connect::ConnectConfig& connect) {
  if (route.service) return route.service;
  if (!route.target) return std::nullopt;
  const auto it = connect.targets.find(*route.target);
  if (it == connect.targets.end()) return std::nullopt;
  std::optional<std::string> found;
  for (const std::string& s : it->second.services) {
    // A name ending in a star is a pattern and does not say which service to call. `http:*` with
    // `http:api` gives `http:api`; `http:api` with `http:web` is ambiguous and gives nothing.
    if (s.size() < kHttpPrefix.size() || !s.starts_with(kHttpPrefix) || s.ends_with('*')) continue;
    if (found) return std::nullopt;
    found = s;
  }
  return found;
}

// The result holds for the connect passed in; if its targets change, the check has to be repeated.
Result<void> ExposeConfig::validate(const connect::ConnectConfig& connect) const {
  for (const auto& [host, route] : routes) {
    const std::string context = fmt::format("[expose.routes.\"{}\"]", host);
    if (route.target && !connect.targets.contains(*route.target))
      return std::unexpected(
          invalid(fmt::format("{}: target {} is not a [connect.targets] entry", context, quote_text(*route.target))));
    const auto service = route_service(route, connect);
    if (!service)
      return std::unexpected(
          invalid(fmt::format("{}: set service, or a target that lists exactly one exact \"http:\" service", context)));
    // Resolving the service must lead back to the target the route declares. A route without a
    // target therefore needs a service for which resolve gives no name, meaning the defaults.
    const auto resolved = connect.resolve(*service, std::nullopt);
    if (resolved.name != route.target)
      return std::unexpected(
          invalid(fmt::format("{}: service {} resolves to {} rather than {}", context, quote_text(*service),
                              describe_target(resolved.name), describe_target(route.target))));
  }
  if (origin_push && origin_push->approve == Approve::Registry && !origin_push->approve_registry)
    return std::unexpected(invalid("[expose.origin_push]: approve = \"registry\" needs approve_registry"));
  return {};
}

Result<ExposeConfig> ExposeConfig::with_override(const std::optional<json>& routes_value,
                                                 const std::optional<std::vector<std::string>>& reserved,
                                                 const connect::ConnectConfig& connect) const {
  ExposeConfig next = *this;
  if (routes_value) {
    auto parsed = parse_routes("expose.routes", *routes_value);
    if (!parsed) return std::unexpected(parsed.error());
    // A route is replaced whole: the old deadline or selector is gone unless the new route repeats
    // it.
    for (auto& [host, route] : *parsed) next.routes.insert_or_assign(host, std::move(route));
  }
  if (reserved) {
    // A list that is given but empty still creates the settings, and the result then compares
    // unequal to a configuration without them.
    if (!next.origin_push) next.origin_push.emplace();
    auto& list = next.origin_push->reserved;
    for (const std::string& name : *reserved) {
      if (name.empty()) continue;
      // Compared after lower-casing, so `Alpha` adds nothing when `alpha` is there. Entries
      // already in the list must be lower case for this to work.
      std::string lower = ascii_lower(name);
      if (std::find(list.begin(), list.end(), lower) == list.end()) list.push_back(std::move(lower));
    }
  }
  if (auto ok = next.validate(connect); !ok) return std::unexpected(ok.error());
  return next;
}

OriginPushConfig ExposeConfig::origin_push_or_default() const { return origin_push.value_or(OriginPushConfig{}); }

json ExposeConfig::reserved_json() const {
  json out = json::array();
  if (origin_push) {
    for (const auto& name : origin_push->reserved) out.push_back(name);
  }
  return out;
}

// Uses the keys read_raw_route accepts and leaves unset fields out, since a null would be refused
// on reading back.
std::vector<std::pair<std::string, json>> ExposeConfig::routes_json() const {
  std::vector<std::pair<std::string, json>> out;
  out.reserve(routes.size());
  for (const auto& [host, route] : routes) {
    json o = json::object();
    if (route.target) o["target"] = *route.target;
    if (route.service) o["service"] = *route.service;
    if (route.deadline)
      o["deadline_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, route.deadline->count()));
    if (route.select) o["select"] = route.select->to_string();
    out.emplace_back(host, std::move(o));
  }
  return out;
}

// Members are initialised in declaration order, so current_ must stay declared before tx_, which
// takes its first value from it.
LiveExpose::LiveExpose(ExposeConfig config)
    : current_(std::make_shared<const ExposeConfig>(std::move(config))),
      tx_(platform::runtime::watch::channel<Current>(current_).first) {}

LiveExpose::Current LiveExpose::current() const {
  // The lock covers just the pointer copy. The caller then reads without it, and its copy keeps
  // that configuration alive after a later store.
  std::shared_lock lock(mu_);
  return current_;
}

void LiveExpose::store(ExposeConfig config) {
  {
    std::shared_lock lock(mu_);
    if (*current_ == config) return;
  }
  // Built before the exclusive lock is taken, so readers wait for a pointer assignment and not for
  // the allocation.
  auto next = std::make_shared<const ExposeConfig>(std::move(config));
  {
    std::unique_lock lock(mu_);
    current_ = next;
  }
  // Sent after current_ is set and the lock released, so a woken watcher that calls current() does
  // not get the configuration from before this store.
  tx_.send_replace(std::move(next));
}

}  // namespace velid::config::expose
