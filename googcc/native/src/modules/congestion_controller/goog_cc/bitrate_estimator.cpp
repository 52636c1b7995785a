/*
 * Turns pairs of time and byte count into a smoothed rate in kbps. Update passes each pair to
 * UpdateWindow, which returns a sample when a window closes and -1 otherwise. The first sample
 * becomes the estimate as it is; later ones are blended in with weights taken from the two
 * variances. Negative values mean "not yet", both for the estimate and for the previous time.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/bitrate_estimator.h"

#include <algorithm>
#include <cmath>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"

namespace webrtc {
namespace {
// Window settings are clamped to this range: a trial value of 100 acts as 150, and zero can't
// reach the division and modulo by the window length.
constexpr int kMinWindowMs = 150;
constexpr int kMaxWindowMs = 1000;
}  // namespace

BitrateEstimator::BitrateEstimator(const FieldTrialsView& field_trials) {
  // The three scales start out equal, so the ALR and small-sample cases change nothing until a
  // trial sets them apart.
  FieldTrialParameter<int> initial_window("initial_window_ms", 500);
  FieldTrialParameter<int> window("window_ms", 150);
  FieldTrialParameter<double> scale("scale", 10.0);
  FieldTrialParameter<double> scale_alr("scale_alr", 10.0);
  FieldTrialParameter<double> scale_small("scale_small", 10.0);
  FieldTrialParameter<DataSize> small_thresh("small_thresh", DataSize::Zero());
  FieldTrialParameter<DataRate> symmetry_cap("symmetry_cap", DataRate::Zero());
  FieldTrialParameter<DataRate> floor("floor", DataRate::Zero());
  ParseFieldTrial({&initial_window, &window, &scale, &scale_alr, &scale_small, &small_thresh, &symmetry_cap, &floor},
                  field_trials.Lookup(kKey));
  initial_window_ms_ = std::clamp(initial_window.Get(), kMinWindowMs, kMaxWindowMs);
  noninitial_window_ms_ = std::clamp(window.Get(), kMinWindowMs, kMaxWindowMs);
  uncertainty_scale_ = scale;
  uncertainty_scale_in_alr_ = scale_alr;
  small_sample_uncertainty_scale_ = scale_small;
  small_sample_threshold_ = small_thresh;
  uncertainty_symmetry_cap_ = symmetry_cap;
  estimate_floor_ = floor;
}

void BitrateEstimator::Update(Timestamp at_time, DataSize amount, bool in_alr) {
  // The first estimate comes from a longer window so that it is not a
  // single burst.
  const int64_t rate_window_ms = bitrate_estimate_kbps_ < 0.0F ? initial_window_ms_ : noninitial_window_ms_;
  bool is_small_sample = false;
  const float sample_kbps = UpdateWindow(at_time.ms(), amount.bytes(), rate_window_ms, &is_small_sample);
  if (sample_kbps < 0.0F) return;
  // The first sample is taken whole, and the variance keeps its initial 50.
  if (bitrate_estimate_kbps_ < 0.0F) {
    bitrate_estimate_kbps_ = sample_kbps;
    return;
  }
  // Samples below the estimate in ALR, or from nearly empty windows, say
  // little about the link: trust them less.
  double scale = uncertainty_scale_;
  // With the default threshold of zero no window counts as small. When both conditions hold, the
  // small-sample scale wins over the ALR one.
  if (is_small_sample && sample_kbps < bitrate_estimate_kbps_) {
    scale = small_sample_uncertainty_scale_;
  } else if (in_alr && sample_kbps < bitrate_estimate_kbps_) {
    scale = uncertainty_scale_in_alr_;
  }
  // The uncertainty is the scaled relative distance: 10 x 373.3 / 800 = 4.67 for an estimate of
  // 800 and a sample of 426.7. A symmetry cap above zero enlarges the divisor and so lowers the
  // uncertainty.
  const float sample_uncertainty =
      static_cast<float>(scale * std::abs(bitrate_estimate_kbps_ - sample_kbps) /
                         (bitrate_estimate_kbps_ + std::min(sample_kbps, uncertainty_symmetry_cap_.kbps<float>())));
  const float sample_var = sample_uncertainty * sample_uncertainty;
  // The link may have changed since the last update: grow the prior's
  // variance a little each time.
  const float pred_bitrate_estimate_var = bitrate_estimate_var_ + 5.0F;
  // Each value is weighted by the other's variance, so the less certain one counts less: (21.8 x
  // 800 + 55 x 426.7) / 76.8 is about 532.6.
  bitrate_estimate_kbps_ = (sample_var * bitrate_estimate_kbps_ + pred_bitrate_estimate_var * sample_kbps) /
                           (sample_var + pred_bitrate_estimate_var);
  // The floor applies to blended estimates only, since the first sample has returned before this
  // point.
  bitrate_estimate_kbps_ = std::max(bitrate_estimate_kbps_, estimate_floor_.kbps<float>());
  // The result is never larger than either input variance, so a run of similar samples makes the
  // estimate firmer.
  bitrate_estimate_var_ = sample_var * pred_bitrate_estimate_var / (sample_var + pred_bitrate_estimate_var);
}

float BitrateEstimator::UpdateWindow(int64_t now_ms, int64_t bytes, int64_t rate_window_ms, bool* is_small_sample) {
  // On the first call the previous time is -1, so with a time of zero or more neither branch runs
  // and the window length stays 0.
  if (now_ms < prev_time_ms_) {
    // Time went backwards: start the window afresh.
    sum_ = 0;
    current_window_ms_ = 0;
  } else if (prev_time_ms_ >= 0) {
    current_window_ms_ += now_ms - prev_time_ms_;
    // A gap longer than the window: what was summed is stale.
    if (now_ms - prev_time_ms_ > rate_window_ms) {
      sum_ = 0;
      // Keeping the remainder leaves less than one window, so a call after a long gap yields no
      // sample.
      current_window_ms_ %= rate_window_ms;
    }
  }
  prev_time_ms_ = now_ms;
  float sample_kbps = -1.0F;
  if (current_window_ms_ >= rate_window_ms) {
    *is_small_sample = sum_ < small_sample_threshold_.bytes();
    // Bits per millisecond equal kbps: 50,000 bytes over 500 ms give 800. The divisor is the
    // nominal window, and time beyond it carries over to the next.
    sample_kbps = 8.0F * static_cast<float>(sum_) / static_cast<float>(rate_window_ms);
    current_window_ms_ -= rate_window_ms;
    sum_ = 0;
  }
  // Added after the check, so the packet that closes a window is counted in the next one.
  sum_ = static_cast<int32_t>(sum_ + bytes);
  return sample_kbps;
}

std::optional<DataRate> BitrateEstimator::bitrate() const {
  if (bitrate_estimate_kbps_ < 0.0F) return std::nullopt;
  return DataRate::KilobitsPerSec(bitrate_estimate_kbps_);
}

std::optional<DataRate> BitrateEstimator::PeekRate() const {
  // Rates the unfinished window. The test for a positive length also keeps the division from zero.
  if (current_window_ms_ > 0) return DataSize::Bytes(sum_) / TimeDelta::Millis(current_window_ms_);
  return std::nullopt;
}

// A larger prior variance gives the next sample more weight; the estimate itself doesn't move, and
// repeated calls add up.
void BitrateEstimator::ExpectFastRateChange() { bitrate_estimate_var_ += 200.0F; }

}  // namespace webrtc
