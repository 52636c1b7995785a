/*
 * Adapts a framework node to the network that candidate selection works against: addresses go into
 * the node's address book, each dialled connection passes through the builder given at
 * construction, and describe runs over a connection the caller already has.
 */
#include "velid/connect/selecting/node_network.h"

#include "velid/connect/node_info/node_info_client.h"

namespace velid::connect::selecting {

std::expected<void, error::Error> NodeNetwork::add_node_addr(const velid_transport_core::CoreNodeAddr& addr) {
  return node_->add_node_addr(id::NodeAddr{addr.endpoint_id, addr.direct_addresses, addr.relay_url});
}

Task<std::expected<rpc::client::RpcConnection, error::Error>> NodeNetwork::connect(std::string node_id) {
  auto conn = co_await node_->rpc_connect_with_answer_calls(std::move(node_id), answer_calls_);
  if (!conn) co_return std::unexpected(std::move(conn).error());
  co_return build_(std::move(*conn));
}

Task<std::expected<platform::serial::baseline::NodeIdentity, error::Error>> NodeNetwork::describe(
    std::string /*node_id*/, rpc::client::RpcConnection conn) {
  // The client takes the connection over, so the node id has nothing left to select.
  const node_info::NodeInfoClient client(std::move(conn));
  co_return co_await client.describe();
}

}  // namespace velid::connect::selecting
