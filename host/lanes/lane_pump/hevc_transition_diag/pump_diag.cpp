#include "host/lanes/lane_pump/hevc_transition_diag/pump_diag.h"

#include "host/lanes/lane_pump/hevc_transition_diag/first_units.h"
#include "host/platform/logging/log_budget.h"

namespace tavric_host::lane_pump::hevc_transition_diag {

namespace {

TracedAu traced_au(const video_au::BaseAu& unit) {
  return {.src_gen = unit.src_gen,
          .fid = unit.fid,
          .kind = unit.kind,
          .capture_us = unit.ts_us,
          .data = Bytes(unit.data.data(), unit.data.size())};
}

}  // namespace

PumpHevcDiag::PumpHevcDiag(native_payload::NativeCodec codec, std::uint64_t pump, std::uint32_t pid)
    : hevc_(codec == native_payload::NativeCodec::Hevc), trace_(HevcTransitionDiag::for_pump(codec, pump, pid)) {}

void PumpHevcDiag::unit_started(const video_au::BaseAu& unit) {
  traced_ = false;
  if (!hevc_) return;
  dump_hevc_layout(unit.is_key(), Bytes(unit.data.data(), unit.data.size()),
                   logging::process_budget(logging::Budget::hevc_layout_dumps));
}

void PumpHevcDiag::packetized(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                              std::uint32_t target_bps) {
  if (!hevc_) return;
  traced_ = trace_ && trace_->select(unit.is_key());
  if (traced_) trace_->packetized(traced_au(unit), packets, target_bps);
  log_wire_line(packets, logging::process_budget(logging::Budget::hevc_wire_lines));
}

void PumpHevcDiag::finished(const video_au::BaseAu& unit, std::uint32_t rtp_ts, std::size_t planned,
                            std::size_t written, bool withheld) {
  if (!traced_) return;
  traced_ = false;
  trace_->completed(traced_au(unit), rtp_ts, planned, written, withheld);
}

}  // namespace tavric_host::lane_pump::hevc_transition_diag
