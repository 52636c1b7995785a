#include "host/viewer_feedback/feedback/probe_capabilities.h"

#include "host/viewer_feedback/feedback/switches.h"
#include "host/viewer_feedback/wt_probe_diag/switches.h"

namespace tavric_host::feedback {

ProbeCarrier probe_carrier(bool frame_probe, bool single_lane_probe) noexcept {
  if (frame_probe) return ProbeCarrier::WtFrame;
  return single_lane_probe ? ProbeCarrier::WtSingle : ProbeCarrier::DataChannel;
}

std::string_view probe_carrier_label(ProbeCarrier carrier) noexcept {
  switch (carrier) {
    case ProbeCarrier::DataChannel: return "dc";
    case ProbeCarrier::WtFrame: return "wt-frame";
    case ProbeCarrier::WtSingle: return "wt-single";
  }
  return "dc";
}

bool ProbeCapabilities::mixed_chroma_tracking() const {
  return mixed_frame_tracking_enabled() && mixed_chroma_receipts() && (dc_probe_capable() || wt_frame_probe_capable());
}

bool ProbeCapabilities::wt_single_mixed_tracking() const {
  return wt_single_mixed_tracking_enabled() && wt_probe_capable() && wt_single_mixed_receipts();
}

bool ProbeCapabilities::carrier_capable(ProbeCarrier carrier) const {
  switch (carrier) {
    case ProbeCarrier::DataChannel: return dc_probe_capable();
    case ProbeCarrier::WtFrame: return wt_frame_probe_capable();
    case ProbeCarrier::WtSingle: return wt_single_mixed_tracking();
  }
  return false;
}

bool ProbeCapabilities::wt_single_audio_flag_enabled(bool game_mode) const {
  if (CAPACITY_SWITCHES.wt_single_audio_forced.get()) return true;
  return wt_probe_diag::wt_single_audio_capacity_on() && wt_probe_diag::wt_capacity_probe_on() && wt_probe_capable() &&
         !dc_probe_capable() && !wt_frame_probe_capable() && !wt_single_mixed_tracking() && !game_mode;
}

bool ProbeCapabilities::observed_audio_flag_enabled(bool game_mode) const {
  return mixed_audio_flag_enabled() || wt_single_audio_flag_enabled(game_mode);
}

bool ProbeCapabilities::mixed_audio_candidate(bool game_mode) const {
  const bool single = wt_single_mixed_tracking();
  if (!mixed_chroma_tracking() && !single) return false;
  return mixed_audio_flag_enabled() || (single && wt_single_audio_flag_enabled(game_mode));
}

}  // namespace tavric_host::feedback
