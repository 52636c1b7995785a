// The native source work's price list for one session: what a unit of
// payload costs on the wire once the pump's own packetizer has cut it, so a
// recovery frame is charged to the viewer's ledger before it is sent, at the
// same figures the pump later charges its packets with.
//
//   auto pricing = std::make_shared<const PacketizationPricing>(overhead);
//   work.bind_native_packetization(1'200, std::to_underlying(NativeCodec::H264), pricing);
//   auto bound = pricing->finite_ip_bound(1'200, 0, payload);   // none: unpriceable
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/media/native_source_work/ports.h"

namespace tavric_host::lane_pump::native_payload {

class PacketizationPricing final : public native_source_work::SendBook {
 public:
  // `overhead` is what the session's pump adds to every packet's payload.
  explicit PacketizationPricing(PacketOverhead overhead) : overhead_(overhead) {}

  // `finite_ip_bound` at that packet size for the codec numbered
  // `codec_kind` (H.264 0, HEVC 1, AV1 2); none for any other number.
  std::optional<std::uint64_t> finite_ip_bound(std::uint64_t max_packet_bytes, std::uint8_t codec_kind,
                                               std::span<const std::uint8_t> payload) const override;

 private:
  PacketOverhead overhead_;
};

}  // namespace tavric_host::lane_pump::native_payload
