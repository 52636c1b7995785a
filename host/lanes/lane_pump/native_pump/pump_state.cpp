#include "host/lanes/lane_pump/native_pump/pump_state.h"

namespace tavric_host::lane_pump::native_pump {
native_payload::NativeCodec codec_of(const video_au::BaseAu& unit) {
  if (!unit.codec) return native_payload::NativeCodec::H264;
  const std::string_view tag = std::string_view(*unit.codec).substr(0, 4);
  if (tag == "hvc1" || tag == "hev1") return native_payload::NativeCodec::Hevc;
  if (tag == "av01") return native_payload::NativeCodec::Av1;
  return native_payload::NativeCodec::H264;
}

PumpIdentities draw_pump_identities(PumpNumbers& numbers, bool wire_trace) {
  PumpIdentities ids;
  if (wire_trace) ids.wire_trace_pump = numbers.next_native_wire_trace_pump();
  ids.repair_owner = numbers.next_native_wire_trace_pump();
  return ids;
}

std::string_view failure_boundary_text(FailureBoundary b) {
  switch (b) {
    case FailureBoundary::Au: return "au";
    case FailureBoundary::PacketizedCost: return "packetized-cost";
    case FailureBoundary::Service: break;
  }
  return "service";
}

PumpState::PumpState(const PumpContext& ctx, rt::Instant start, StartupHold& hold, std::uint32_t target_bps,
                     bool startup_claim_given, std::uint32_t pid)
    : startup_deadline(hold.warm_deadline),
      ingress_window_start(start),
      startup_hold(hold),
      last_pushed_bps(target_bps),
      rtx_sequence(initial_rtx_sequence(pid)),
      cadence(start, ctx.codec != native_payload::NativeCodec::Av1 && !startup_claim_given) {}

}  // namespace tavric_host::lane_pump::native_pump
