/*
 * Builds a shared callable that checks a padding request against its binding and only then draws a
 * sequence number from the session. It holds the session weakly, so a source that outlives the
 * session refuses instead of keeping it alive.
 */
#include "host/policy/native_googcc_release/rtx_padding.h"

#include "host/policy/native_googcc_release/packet_class.h"

namespace tavric_host::native_googcc_release {

PaddingSource rtx_padding(std::weak_ptr<SessionStatistics> stats, RtxBinding binding,
                          std::shared_ptr<const std::atomic<std::uint64_t>> generation, std::uint64_t expected,
                          std::shared_ptr<const std::atomic<std::uint32_t>> timestamp) {
  auto provide = [stats = std::move(stats), binding = std::move(binding), generation = std::move(generation), expected,
                  timestamp = std::move(timestamp)](const tavric_googcc::Emission& emission) -> Result<WirePacket> {
    const std::uint64_t current = generation->load(std::memory_order_acquire);
    if (current != expected) return std::unexpected(error("padding binding retired"));
    // Checked before the cast to size_t below, where -1 would become a huge length.
    if (emission.rtp_padding_bytes < 1 || emission.rtp_padding_bytes > 255) {
      return std::unexpected(error("invalid requested RTP padding"));
    }
    if (emission.type != emission_type::kPacerPadding || emission.packet_id >= 0) {
      return std::unexpected(error("padding provider received application packet"));
    }
    // Keeps the statistics alive until the packet is built, even if the session ends meanwhile.
    const std::shared_ptr<SessionStatistics> live = stats.lock();
    if (!live) return std::unexpected(error("padding binding retired"));
    platform::webrtc::rtp::Header header;
    header.payload_type = binding.payload_type;
    header.ssrc = binding.ssrc;
    // Drawn after the checks, because each call advances the session's counter and a refused
    // request would leave a gap.
    header.sequence_number = live->rtx_sequence().next();
    header.timestamp = timestamp->load(std::memory_order_acquire);
    auto packet =
        platform::webrtc::rtp::padding_only(std::move(header), static_cast<std::size_t>(emission.rtp_padding_bytes));
    if (!packet) return std::unexpected(packet.error());
    WirePacket wire;
    wire.packet = std::move(*packet);
    wire.downstream = binding.downstream;
    // The cell travels with the packet, so a later stage can compare it again with the value seen
    // here.
    wire.generation = generation;
    wire.expected_generation = current;
    return wire;
  };
  return std::make_shared<const std::function<Result<WirePacket>(const tavric_googcc::Emission&)>>(std::move(provide));
}

}  // namespace tavric_host::native_googcc_release
