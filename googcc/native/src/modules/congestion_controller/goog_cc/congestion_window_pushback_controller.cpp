/*
 * Scales a target bitrate by a ratio kept between calls. The setters just store their inputs;
 * UpdateTargetBitrate moves the ratio by one step per call, so the call rate sets how fast the
 * target falls and recovers.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/congestion_window_pushback_controller.h"

#include <algorithm>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/experiments/rate_control_settings.h"

namespace webrtc {

CongestionWindowPushbackController::CongestionWindowPushbackController(const FieldTrialsView& field_trials)
    : add_pacing_(field_trials.IsEnabled("WebRTC-AddPacingToCongestionWindowPushback")),
      min_pushback_target_bitrate_bps_(RateControlSettings(field_trials).CongestionWindowMinPushbackTargetBitrateBps()),
      current_data_window_(RateControlSettings(field_trials).CongestionWindowInitialDataWindow()) {}

uint32_t CongestionWindowPushbackController::UpdateTargetBitrate(uint32_t bitrate_bps) {
  // An absent or zero window leaves target and ratio untouched and keeps the division below from
  // zero.
  if (!current_data_window_ || current_data_window_->IsZero()) return bitrate_bps;
  int64_t total_bytes = outstanding_bytes_;
  if (add_pacing_) total_bytes += pacing_bytes_;
  const double fill_ratio = static_cast<double>(total_bytes) / current_data_window_->bytes<double>();
  // Cuts compound: two calls above 1.5 take the ratio from 1 to 0.81.
  if (fill_ratio > 1.5) {
    encoding_rate_ratio_ *= 0.9;
  } else if (fill_ratio > 1) {
    encoding_rate_ratio_ *= 0.95;
  } else if (fill_ratio < 0.1) {
    encoding_rate_ratio_ = 1.0;
  } else {
    encoding_rate_ratio_ = std::min(encoding_rate_ratio_ * 1.05, 1.0);
  }
  // The floor limits this result, not the stored ratio, which can go on shrinking beneath it.
  const auto adjusted_target_bitrate_bps = static_cast<uint32_t>(encoding_rate_ratio_ * bitrate_bps);
  // Never push below the floor, unless the target itself is lower.
  return adjusted_target_bitrate_bps < min_pushback_target_bitrate_bps_
             ? std::min(bitrate_bps, min_pushback_target_bitrate_bps_)
             : adjusted_target_bitrate_bps;
}

}  // namespace webrtc
