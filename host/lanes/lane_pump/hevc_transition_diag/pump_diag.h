// The HEVC diagnostics one native pump runs, behind three calls the pump
// makes: when a unit's send begins (`unit_started`: the process's first
// units' NAL layout), when its packets are ready (`packetized`: the
// transition trace's pick and row, the first units' wire line) and when its
// originals were written or withheld (`finished`: the traced unit's result).
// A pump of another codec, or with the trace off, pays a branch a call.
//
//   PumpHevcDiag diag(codec, pump_id, pid);
//   diag.unit_started(unit);
//   diag.packetized(unit, packets, target_bps);
//   diag.finished(unit, rtp_ts, planned, written, withheld);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host/lanes/lane_pump/hevc_transition_diag/hevc_transition_diag.h"
#include "host/media/video_au/base_au.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

class PumpHevcDiag {
 public:
  PumpHevcDiag(native_payload::NativeCodec codec, std::uint64_t pump, std::uint32_t pid);

  void unit_started(const video_au::BaseAu& unit);
  void packetized(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                  std::uint32_t target_bps);
  void finished(const video_au::BaseAu& unit, std::uint32_t rtp_ts, std::size_t planned, std::size_t written,
                bool withheld);

  // Whether the unit being sent is traced.
  bool traced() const noexcept { return traced_; }

 private:
  bool hevc_;
  std::optional<HevcTransitionDiag> trace_;
  bool traced_ = false;
};

}  // namespace tavric_host::lane_pump::hevc_transition_diag
