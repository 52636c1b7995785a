// Asks another node who it is: one "describe" call to "velid.ops.NodeInfo"
// through a channel pinned to one RPC connection. The call is marked
// idempotent: a describe changes nothing, so it may run twice.
//
//   NodeInfoClient client(rpc_connection);
//   auto who = co_await client.describe();   // NodeIdentity, or the channel's error
//
// A reply that encodes a null value is an empty identity and a success.
#pragma once

#include <expected>
#include <memory>

#include "platform/runtime/task.h"
#include "velid/connect/channel/channel.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/baseline/servers.h"

namespace velid::connect::node_info {

using rpc::baseline::NodeIdentity;
using rpc::baseline::SerialiserList;

class NodeInfoClient {
 public:
  explicit NodeInfoClient(rpc::client::RpcConnection conn);
  // "request encode: …" or "response decode: …" as invalid argument; a failed call as the channel reports it.
  platform::runtime::Task<std::expected<NodeIdentity, error::Error>> describe() const;

  channel::CallOptions& options() { return options_; }

 private:
  channel::Channel channel_;
  channel::CallOptions options_;
  std::shared_ptr<const SerialiserList> serialisers_;
};

// Decoding a reply body alone: what `describe` does with the bytes.
std::expected<NodeIdentity, error::Error> decode_describe_reply(const SerialiserList& serialisers,
                                                                std::span<const std::uint8_t> body);
// The client's pair: [0] Empty, [1] NodeIdentity, made once per process.
const std::shared_ptr<const SerialiserList>& client_serialisers();

}  // namespace velid::connect::node_info
