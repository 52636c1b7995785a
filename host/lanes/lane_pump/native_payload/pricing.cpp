#include "host/lanes/lane_pump/native_payload/pricing.h"

#include <limits>

namespace tavric_host::lane_pump::native_payload {

std::optional<std::uint64_t> PacketizationPricing::finite_ip_bound(std::uint64_t max_packet_bytes,
                                                                   std::uint8_t codec_kind,
                                                                   std::span<const std::uint8_t> payload) const {
  if (codec_kind > static_cast<std::uint8_t>(NativeCodec::Av1)) return std::nullopt;
  if (max_packet_bytes > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  const NativePacketization p{.mtu = static_cast<std::size_t>(max_packet_bytes),
                              .codec = static_cast<NativeCodec>(codec_kind)};
  return native_payload::finite_ip_bound(p, payload, overhead_);
}

}  // namespace tavric_host::lane_pump::native_payload
