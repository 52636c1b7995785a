// For the loopback demonstration programs: their "--name value" flags, and
// dialling another process's node by its id and one direct address.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "platform/runtime/task.h"
#include "velid/rpc/client/client.h"
#include "velid/rpc/node.h"

namespace velid::rpc::testing {

// The "--name value" pairs after the mode (argv[1]), keyed by name without "--".
inline std::map<std::string, std::string> flag_pairs(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[std::string(argv[i]).substr(2)] = argv[i + 1];
  return out;
}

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
