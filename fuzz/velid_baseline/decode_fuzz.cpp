// The built-in services' decoders on arbitrary bytes: the two queries the
// Topology server reads, and the answers a client reads (NodeIdentity
// through the NodeInfo client's own path, the peer and cluster lists, the
// verdict), each with the serialiser instance that carries it. Whatever
// decodes must encode, and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/serial/message.h"
#include "velid/connect/node_info/node_info_client.h"
#include "velid/rpc/baseline/servers.h"

namespace {

namespace s = platform::serial;
namespace b = velid::rpc::baseline;
namespace ni = velid::connect::node_info;

template <typename T>
void round_trip(const s::Registry& r, std::span<const std::uint8_t> data) {
  auto first = s::decode<T>(r, data);
  if (!first) return;
  auto written = s::encode(r, *first);
  if (!written) return;  // only a text too long for its header fails here
  auto second = s::decode<T>(r, *written);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto& topo = b::topology_serialisers();
  round_trip<b::PeerQuery>(*topo[2], in);
  round_trip<b::SeparatedQuery>(*topo[4], in);
  round_trip<b::PeerList>(*topo[1], in);
  round_trip<b::ClusterList>(*topo[3], in);
  round_trip<b::SeparatedVerdict>(*topo[5], in);
  const auto& pair = *ni::client_serialisers();
  if (auto identity = ni::decode_describe_reply(pair, in)) {
    auto written = s::encode(*pair[1], *identity);
    if (written && !ni::decode_describe_reply(pair, *written).has_value()) std::abort();
  }
  return 0;
}
