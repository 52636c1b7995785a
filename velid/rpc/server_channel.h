// What a server needs to make its own outgoing calls through its node: the
// node, the configuration text and clock leeway start-up hands over, a slot
// for one cached connection with its target name, and the function that
// wraps a connection before use (by default it changes nothing). Start-up
// builds the channel; the stop path releases it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/semaphore.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid/rpc/node.h"

namespace velid::rpc::server_channel {

using WrapFn = std::function<velid_transport_core::CoreConnection(velid_transport_core::CoreConnection)>;

struct CachedConnection {
  std::string target;
  velid_transport_core::CoreConnection connection;
};

struct ServerChannelParts {
  ServerChannelParts(std::shared_ptr<node::Node> node, std::optional<std::string> config_text,
                     std::int64_t clock_leeway_secs)
      : node(std::move(node)), config_text(std::move(config_text)), clock_leeway_secs(clock_leeway_secs) {}

  std::shared_ptr<node::Node> node;
  std::optional<std::string> config_text;
  std::int64_t clock_leeway_secs = 0;  // as configured, unclamped
  std::optional<CachedConnection> cached;
  std::shared_ptr<const WrapFn> wrap =
      std::make_shared<const WrapFn>([](velid_transport_core::CoreConnection c) { return c; });
};

class ServerChannel {
 public:
  explicit ServerChannel(ServerChannelParts parts) : parts_(std::move(parts)) {}
  const ServerChannelParts& parts() const { return parts_; }

 private:
  ServerChannelParts parts_;
  platform::runtime::Semaphore establishing_{1};  // one connection is established at a time
  std::optional<CachedConnection> slot_;
};

}  // namespace velid::rpc::server_channel
