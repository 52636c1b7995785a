/*
 * Sends an Empty request over a channel and turns the reply bytes into a NodeIdentity. describe
 * encodes with list entry 0, fills the stream header, awaits the channel and hands the body to
 * decode_describe_reply, which uses entry 1. Encode and decode failures become InvalidArgument
 * with a prefix naming the side; a channel error passes through as it is.
 */
#include "velid/connect/node_info/node_info_client.h"

#include "platform/serial/message.h"
#include "velid/rpc/baseline.h"
#include "velid/rpc/empty.h"

namespace velid::connect::node_info {

namespace serial = platform::serial;
namespace contract = rpc::contract;
namespace empty = rpc::empty;
using error::Error;
using error::InvalidArgument;

const std::shared_ptr<const SerialiserList>& client_serialisers() {
  // The same two types the NodeInfo server lists, in their own instances.
  static const std::shared_ptr<const SerialiserList> pair = [] {
    SerialiserList list;
    // The order here fixes the indices used below: Empty lands at 0, NodeIdentity at 1. Each
    // registry gets one type registered, so the two entries are not interchangeable.
    for (const contract::PayloadType* t : {&empty::payload_type(), &rpc::baseline::node_identity()}) {
      contract::PayloadRegistry r;
      r.register_payload(*t);
      list.push_back(std::make_shared<const serial::Registry>(std::move(r).into_xser()));
    }
    return std::make_shared<const SerialiserList>(std::move(list));
  }();
  return pair;
}

std::expected<NodeIdentity, Error> decode_describe_reply(const SerialiserList& serialisers,
                                                         std::span<const std::uint8_t> body) {
  auto identity = serial::decode<NodeIdentity>(*serialisers[1], body);
  if (!identity) return std::unexpected(Error(InvalidArgument{"response decode: " + identity.error().message}));
  return std::move(*identity);
}

NodeInfoClient::NodeInfoClient(rpc::client::RpcConnection conn)
    : channel_(channel::Channel::from(std::move(conn))), serialisers_(client_serialisers()) {}

// The coroutine reads members again after the channel call resumes it, so the client must outlive
// the task.
platform::runtime::Task<std::expected<NodeIdentity, Error>> NodeInfoClient::describe() const {
  auto request = serial::encode(*(*serialisers_)[0], empty::Empty{});
  if (!request) co_return std::unexpected(Error(InvalidArgument{"request encode: " + request.error().message}));
  rpc::client::StreamHeader header;
  header.service = std::string(rpc::baseline::kNodeInfoService);
  header.method = "describe";
  header.version = 1;
  auto reply = co_await channel_.unary_marked(header, std::move(*request), options_, 1);
  if (!reply) co_return std::unexpected(std::move(reply).error());
  co_return decode_describe_reply(*serialisers_, *reply);
}

}  // namespace velid::connect::node_info
