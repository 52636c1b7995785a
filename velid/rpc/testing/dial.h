// Dials another process's node by its id and one direct address, for the
// loopback demonstration programs.
#pragma once

#include <expected>
#include <string>

#include "platform/runtime/task.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/node.h"

namespace velid::rpc::testing {

// The RPC connection, or the reason it failed.
inline platform::runtime::Task<std::expected<client::RpcConnection, std::string>> dial_addr(const node::Node& from,
                                                                                            std::string id,
                                                                                            std::string addr) {
  velid_transport_core::CoreNodeAddr peer;
  peer.endpoint_id = id;
  peer.direct_addresses.push_back(std::move(addr));
  if (auto added = from.core().add_node_addr_info(peer); !added) co_return std::unexpected(added.error().message());
  auto conn = co_await from.core().net_client().connect_with_answer_calls(id, "velid/1", false);
  if (!conn) co_return std::unexpected(conn.error().message());
  co_return client::RpcConnection(*conn);
}

}  // namespace velid::rpc::testing
