// The `[expose]` section: which exposed HTTP service ("http:<id>") answers
// requests for a host pattern, optionally through a `[connect]` target, with
// a selector built from the request and a deadline; and the origin-push
// settings with their reserved names.
//
//   auto routes = parse_routes("expose.routes", json::parse(R"({"Api.Example.": {"service": "http:api"}})"));
//   (*routes).at("api.example").service;                 // "http:api"
//   ExposeConfig c;
//   c.routes = std::move(*routes);
//   if (auto ok = c.validate(connect); !ok) ...          // "[expose.routes.\"api.example\"]: ..."
//   auto next = c.with_override(routes_json, std::vector<std::string>{"Alpha"}, connect);
//   LiveExpose live(c);
//   live.store(std::move(*next));                        // wakes watchers only when something changed
//
// Every failure is an invalid-argument error whose text starts with the place
// of the setting. Configurations are immutable once built: an override gives
// a whole new one or the first failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/watch.h"
#include "velid/config/connect/connect.h"
#include "velid/error/error.h"
#include "velid/select/select.h"

namespace velid::config::expose {

using error::Error;
template <typename T>
using Result = std::expected<T, Error>;

struct ExposeRoute {
  std::optional<std::string> target;   // a `[connect.targets]` entry
  std::optional<std::string> service;  // "http:" and at least one byte
  std::optional<select::Selector> select;
  std::optional<std::chrono::milliseconds> deadline;
  friend bool operator==(const ExposeRoute&, const ExposeRoute&) = default;
};

// How origin pushes are approved; "registry" needs `approve_registry`.
enum class Approve : std::uint8_t { Listed, Registry };

struct OriginPushConfig {
  std::vector<std::string> origins;   // carried and compared only
  std::vector<std::string> reserved;  // lower case, each once
  std::optional<std::string> approve_registry;
  Approve approve = Approve::Listed;
  friend bool operator==(const OriginPushConfig&, const OriginPushConfig&) = default;
};

using Routes = std::map<std::string, ExposeRoute>;

struct ExposeConfig {
  std::optional<std::string> label;  // carried and compared only
  std::optional<OriginPushConfig> origin_push;
  Routes routes;  // by normalised host pattern

  Result<void> validate(const connect::ConnectConfig& connect) const;
  Result<ExposeConfig> with_override(const std::optional<nlohmann::json>& routes_value,
                                     const std::optional<std::vector<std::string>>& reserved,
                                     const connect::ConnectConfig& connect) const;
  // The configured settings, or the defaults when none are.
  OriginPushConfig origin_push_or_default() const;
  // The route's own service, or the one exact "http:" service its target lists.
  static std::optional<std::string> route_service(const ExposeRoute& route, const connect::ConnectConfig& connect);
  nlohmann::json reserved_json() const;
  std::vector<std::pair<std::string, nlohmann::json>> routes_json() const;

  friend bool operator==(const ExposeConfig&, const ExposeConfig&) = default;
};

// The routes of a JSON object keyed by host.
Result<Routes> parse_routes(std::string_view context, const nlohmann::json& value);
// Lower case, one trailing dot dropped, at most one leading "*.", 1-253
// bytes, labels of 1-63 bytes.
Result<std::string> normalise_host_pattern(std::string_view context, std::string_view host);

// The section in force, shared immutable; watchers wake on each change.
class LiveExpose {
 public:
  using Current = std::shared_ptr<const ExposeConfig>;

  explicit LiveExpose(ExposeConfig config);

  Current current() const;
  platform::runtime::watch::Receiver<Current> watch() const { return tx_.subscribe(); }
  // Replaces the section unless it equals the one in force.
  void store(ExposeConfig config);

 private:
  mutable std::shared_mutex mu_;
  Current current_;
  platform::runtime::watch::Sender<Current> tx_;
};

}  // namespace velid::config::expose
