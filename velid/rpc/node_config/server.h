// The built-in "velid.ops.NodeConfig" service, version 1: "get" answers the
// configuration view, "set" and "clear" change the stored override (only for
// a caller the change authorisation admits), "ack" waits for a generation to
// be in effect and reports it. Registered behind `RequireGuard` with the role
// "velid.config-admin", so every method needs that role.
//
//   auto handle = co_await NodeConfigHandle::open(node, std::move(init));
//   server.register_arc(guarded_node_config(*handle));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velid/rpc/baseline/guard.h"
#include "velid/rpc/baseline/servers.h"
#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::node_config {

inline constexpr std::string_view kNodeConfigService = "velid.ops.NodeConfig";

class NodeConfig {
 public:
  virtual ~NodeConfig() = default;
  virtual platform::runtime::Task<std::expected<NodeConfigView, error::Error>> get() = 0;
  virtual platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> set(NodeConfigSetRequest request,
                                                                                  context::CallContext ctx) = 0;
  virtual platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> clear(NodeConfigClearRequest request,
                                                                                    context::CallContext ctx) = 0;
  // `ctx`: the call's context, for its deadline; none outside a call.
  virtual platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> ack(NodeConfigAckRequest request,
                                                                                  const context::CallContext* ctx) = 0;
};

class LiveNodeConfig final : public NodeConfig {
 public:
  explicit LiveNodeConfig(std::shared_ptr<NodeConfigHandle> handle) : handle_(std::move(handle)) {}
  platform::runtime::Task<std::expected<NodeConfigView, error::Error>> get() override;
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> set(NodeConfigSetRequest request,
                                                                          context::CallContext ctx) override;
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> clear(NodeConfigClearRequest request,
                                                                            context::CallContext ctx) override;
  platform::runtime::Task<std::expected<NodeConfigAck, error::Error>> ack(NodeConfigAckRequest request,
                                                                          const context::CallContext* ctx) override;

 private:
  std::shared_ptr<NodeConfigHandle> handle_;
};

// [0] Empty, [1] NodeConfigView, [2] NodeConfigSetRequest, [3] NodeConfigAck,
// [4] NodeConfigClearRequest, [5] NodeConfigAckRequest.
const baseline::SerialiserList& node_config_serialisers();

class NodeConfigServer final : public server::ServiceDispatch {
 public:
  explicit NodeConfigServer(std::shared_ptr<NodeConfig> implementation);
  std::string name() const override { return std::string(kNodeConfigService); }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override { return {"get", "set", "clear", "ack"}; }
  platform::runtime::Task<void> dispatch(std::string method, server::Call call) override;
  const baseline::SerialiserList& serialisers() const { return serialisers_; }

 private:
  baseline::SerialiserList serialisers_;
  std::shared_ptr<NodeConfig> implementation_;
};

// The server over the handle behind its guard, which requires "velid.config-admin".
std::shared_ptr<server::ServiceDispatch> guarded_node_config(std::shared_ptr<NodeConfigHandle> handle);

}  // namespace velid::rpc::node_config
