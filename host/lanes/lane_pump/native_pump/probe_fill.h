// What the native pump keeps for its probe filler: the filler's window and
// schedule (`native_pacing::ProbeFiller`), the RTX numbers its packets take,
// and which retained original it copies next. Below 1 Mbit/s a window is
// filled with padding; above, with RTX copies of the newest retained
// originals, oldest first from just after the one copied last.
//
//   ProbeFill fill(deps.overhead, native_wire::rtx_seed(pid));
//   if (const auto* original = fill.next_original(history.packets())) {
//     fill.copied(*original);
//     packet.header.sequence_number = fill.next_rtx_seq(counter);
//   }
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "host/lanes/lane_pump/native_pacing/probe_filler.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::native_pump {

class ProbeFill {
 public:
  // The stack's padding-only packet carries this many padding bytes.
  static constexpr std::uint64_t kPadding = 255;
  // Below this probe rate the filler is padding; above it RTX copies.
  static constexpr std::uint32_t kRtxFillerBps = 1'000'000;

  ProbeFill(const native_payload::PacketOverhead& overhead, std::uint16_t rtx_seed);

  native_pacing::ProbeFiller& filler() noexcept { return filler_; }
  const native_pacing::ProbeFiller& filler() const noexcept { return filler_; }

  // The retained original with a payload after the one copied last (oldest
  // first) among the newest 63 of `kept`, from the oldest of those when that
  // one is gone, older or none was copied yet; none past the newest. Tail
  // pads carry nothing to copy.
  const platform::webrtc::rtp::Packet* next_original(const std::deque<platform::webrtc::rtp::Packet>& kept) const;
  // The next filler packet's wire bytes in the open window's form.
  std::uint64_t next_wire(const std::deque<platform::webrtc::rtp::Packet>& kept) const;
  std::uint64_t padding_wire() const noexcept { return rtx_overhead_ + kPadding; }
  std::uint64_t copy_wire(const platform::webrtc::rtp::Packet& original) const;
  // `original` was copied: the next copy is taken after it.
  void copied(const platform::webrtc::rtp::Packet& original) { cursor_ = original.header.sequence_number; }
  // The number of a filler packet about to go, from the session's counter.
  std::uint16_t next_rtx_seq(native_rtp_feedback::RtxCounter& counter) {
    return native_wire::next_rtx_seq(counter, rtx_last_);
  }

 private:
  native_pacing::ProbeFiller filler_;
  // What an RTX packet adds to the payload it carries.
  std::uint64_t rtx_overhead_;
  std::optional<std::uint16_t> cursor_;
  std::uint16_t rtx_last_;
};

}  // namespace tavric_host::lane_pump::native_pump
