// The NodeInfo ("velid.ops.NodeInfo", "describe") and Topology
// ("velid.net.Topology", "peers", "peer", "clusters", "separated") servers,
// version 1 both. Each call awaits its request, decodes it where the method
// takes one, asks the implementation, encodes the answer and ends the call
// itself: 12 with the method name for a method it does not handle, 3
// "request decode: …", the implementation's own status, 13 "response
// encode: …". The serialiser instances are built once per process and
// shared by every server of a kind.
//
//   auto info = std::make_shared<LiveNodeInfo>(handle, properties);
//   server.register_arc(guarded(NodeInfoServer(info)));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/serial.h"
#include "velid/rpc/baseline/answer.h"
#include "velid/rpc/baseline/guard.h"
#include "velid/rpc/baseline/node_info.h"
#include "velid/rpc/baseline/topology.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::baseline {

inline constexpr std::string_view kNodeInfoService = "velid.ops.NodeInfo";
inline constexpr std::string_view kTopologyService = "velid.net.Topology";

// [0] Empty, [1] NodeIdentity.
const SerialiserList& node_info_serialisers();
// [0] Empty, [1] PeerList, [2] PeerQuery, [3] ClusterList, [4] SeparatedQuery, [5] SeparatedVerdict.
const SerialiserList& topology_serialisers();

class NodeInfoServer final : public server::ServiceDispatch {
 public:
  explicit NodeInfoServer(std::shared_ptr<const NodeInfo> info);
  std::string name() const override { return std::string(kNodeInfoService); }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override { return {"describe"}; }
  platform::runtime::Task<void> dispatch(std::string method, server::Call call) override;
  const SerialiserList& serialisers() const { return serialisers_; }

 private:
  SerialiserList serialisers_;
  std::shared_ptr<const NodeInfo> info_;
};

class TopologyServer final : public server::ServiceDispatch {
 public:
  explicit TopologyServer(std::shared_ptr<const Topology> topology);
  std::string name() const override { return std::string(kTopologyService); }
  std::int32_t version() const override { return 1; }
  std::vector<std::string> methods() const override { return {"peers", "peer", "clusters", "separated"}; }
  platform::runtime::Task<void> dispatch(std::string method, server::Call call) override;
  const SerialiserList& serialisers() const { return serialisers_; }

 private:
  SerialiserList serialisers_;
  std::shared_ptr<const Topology> topology_;
};

// The guarded forms the server registers.
std::shared_ptr<server::ServiceDispatch> guarded_node_info(std::shared_ptr<const NodeInfo> info,
                                                           std::optional<server::CapabilityRequirement> requirement);
std::shared_ptr<server::ServiceDispatch> guarded_topology(std::shared_ptr<const Topology> topology,
                                                          std::optional<server::CapabilityRequirement> requirement);

}  // namespace velid::rpc::baseline
