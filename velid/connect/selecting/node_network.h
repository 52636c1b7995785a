// The selection's network on a framework node: the node's address book,
// "velid/1" connections made into RPC connections by the client's builder,
// and the NodeInfo "describe" over them.
//
//   auto net = std::make_shared<NodeNetwork>(node, [](CoreConnection c) { return RpcConnection(c); }, false);
#pragma once

#include <functional>
#include <memory>

#include "velid/connect/selection/selection.h"
#include "velid/node/node.h"

namespace velid::connect::selecting {

using platform::runtime::Task;

class NodeNetwork : public selection::Network {
 public:
  using Builder = std::function<rpc::client::RpcConnection(velid_transport_core::CoreConnection)>;
  NodeNetwork(std::shared_ptr<node::Node> node, Builder build, bool answer_calls)
      : node_(std::move(node)), build_(std::move(build)), answer_calls_(answer_calls) {}

  std::expected<void, error::Error> add_node_addr(const velid_transport_core::CoreNodeAddr& addr) override;
  Task<std::expected<rpc::client::RpcConnection, error::Error>> connect(std::string node_id) override;
  Task<std::expected<platform::serial::baseline::NodeIdentity, error::Error>> describe(
      std::string node_id, rpc::client::RpcConnection conn) override;

 private:
  std::shared_ptr<node::Node> node_;
  Builder build_;
  bool answer_calls_;
};

}  // namespace velid::connect::selecting
