// Access units as a hostile or broken encoder hands them to the native
// pump's packetizer (codec from the first byte, MTU from the next two): no
// packet may exceed the MTU, every unit is packetized or refused (and a unit
// the payloader refuses could not have been priced),
// and the IP bound of a unit that was sent is never below what its packets
// cost (for HEVC and AV1 it is exactly that).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "platform/webrtc/rtp/sequencer.h"

using namespace tavric_host::lane_pump::native_payload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto codec = static_cast<NativeCodec>(data[0] % 3);
  const std::size_t mtu = 13 + ((static_cast<std::size_t>(data[1]) << 8 | data[2]) % 1500);
  ByteView unit(data + 3, size - 3);
  const PacketOverhead overhead{.media_header = 20, .rtx_header = 22, .third = 16, .fourth = 28};
  const std::uint64_t o = 64;

  auto pk = make_packetizer({.mtu = mtu, .codec = codec}, platform::webrtc::rtp::Sequencer::starting_at(1), 0);
  if (!pk) std::abort();
  auto packets = pk->packetizer->packetize(unit, 0);
  const bool refused = *pk->refused != 0;
  const auto bound = finite_ip_bound({.mtu = mtu, .codec = codec}, unit, overhead);
  if (!packets) {
    // A payloader that refuses (malformed AV1, an H.264 limit too small for
    // a fragment) says why, and admission could not have priced the unit.
    if (packets.error().message.empty() || bound) std::abort();
    return 0;
  }
  if (refused && !packets->empty()) std::abort();
  std::uint64_t cost = 0;
  for (const auto& p : *packets) {
    if (kFixedHeaderSize + p.payload_view().size() > mtu) std::abort();
    cost += p.payload_view().size() + o;
  }
  if (refused) return 0;
  if (!bound) std::abort();
  if (codec == NativeCodec::H264 ? *bound < cost : *bound != cost) std::abort();
  return 0;
}
