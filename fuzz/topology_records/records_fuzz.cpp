// The topology decoders and the key parser, fed arbitrary bytes: they never
// crash, and a record one accepts encodes to bytes that decode to the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velid-transport-core/topology/records/keys.h"
#include "velid-transport-core/topology/records/records.h"

namespace records = velid_transport_core::topology::records;

namespace {

template <typename T, typename Decode>
void round_trip(std::span<const std::uint8_t> in, Decode decode) {
  const auto v = decode(in);
  if (!v) return;
  const auto bytes = platform::serial::encode(records::xser(), *v);
  if (!bytes) std::abort();
  const auto again = decode(*bytes);
  if (!again || !(*again == *v)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)records::parse_key(in);
  round_trip<records::NetworkPosition>(in, records::decode_position);
  round_trip<records::LocalityRecord>(in, records::decode_locality);
  round_trip<records::RttEdge>(in, records::decode_rtt_edge);
  round_trip<records::LanEdge>(in, records::decode_lan_edge);
  return 0;
}
