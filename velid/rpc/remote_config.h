// The [remote_config] settings of a server start: the switch that turns the
// remote node-configuration service on and the sections the node locks
// against remote overrides; and `Opener`, through which the start opens that
// service once the node runs (the node-configuration module supplies it, so
// the runtime does not depend on it).
//
//   if (auto bad = remote_config::validate_locks(settings.lock)) return *bad;
//   builder.config(st).remote_config(node_config::opener(connect, expose));
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/properties.h"
#include "velid/rpc/identity.h"
#include "velid/rpc/node.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::remote_config {

// The sections a remote override may replace, in the order they are listed.
inline constexpr std::array<std::string_view, 4> kOverridableSections = {"identity", "connect", "expose.routes",
                                                                         "expose.origin_push"};

struct RemoteConfigSettings {
  bool enabled = false;
  std::vector<std::string> lock;  // each one of kOverridableSections
};

// None, or 3 "remote_config.lock: "x" is not an overridable section (overridable: …)".
std::optional<error::Error> validate_locks(const std::vector<std::string>& locks);

// What the start hands over: the server's live cells and the local settings.
struct StartInputs {
  std::shared_ptr<identity::LiveIdentity> identity;
  std::shared_ptr<baseline::LiveProperties> properties;
  identity::IdentitySettings local_identity;
  std::vector<std::string> locks;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // The service to register (already behind its guard), or the error that stops the start.
  virtual platform::runtime::Task<std::expected<std::shared_ptr<server::ServiceDispatch>, error::Error>> open(
      const node::Node& node, StartInputs inputs) const = 0;
};

}  // namespace velid::rpc::remote_config
