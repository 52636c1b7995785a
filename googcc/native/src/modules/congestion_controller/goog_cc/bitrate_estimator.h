// The classic acknowledged-throughput filter: bytes are summed over a short
// window of receive time, and each window's rate is blended into the
// estimate by a Bayesian update whose trust in the new sample falls as the
// sample departs from the estimate. Tunable through
// "WebRTC-BweThroughputWindowConfig".
#pragma once

#include <cstdint>
#include <optional>

#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

class FieldTrialsView;

class BitrateEstimator {
 public:
  static constexpr char kKey[] = "WebRTC-BweThroughputWindowConfig";

  explicit BitrateEstimator(const FieldTrialsView& field_trials);
  virtual ~BitrateEstimator() = default;

  virtual void Update(Timestamp at_time, DataSize amount, bool in_alr);
  virtual std::optional<DataRate> bitrate() const;
  std::optional<DataRate> PeekRate() const;
  // The next samples may move the estimate far: trust it less.
  virtual void ExpectFastRateChange();

  float estimate_kbps() const { return bitrate_estimate_kbps_; }
  float variance() const { return bitrate_estimate_var_; }

 private:
  float UpdateWindow(int64_t now_ms, int64_t bytes, int64_t rate_window_ms, bool* is_small_sample);

  int64_t initial_window_ms_ = 500;
  int64_t noninitial_window_ms_ = 150;
  double uncertainty_scale_ = 10.0;
  double uncertainty_scale_in_alr_ = 10.0;
  double small_sample_uncertainty_scale_ = 10.0;
  DataSize small_sample_threshold_ = DataSize::Zero();
  DataRate uncertainty_symmetry_cap_ = DataRate::Zero();
  DataRate estimate_floor_ = DataRate::Zero();

  int32_t sum_ = 0;
  int64_t current_window_ms_ = 0;
  int64_t prev_time_ms_ = -1;
  float bitrate_estimate_kbps_ = -1.0F;
  float bitrate_estimate_var_ = 50.0F;
};

}  // namespace webrtc
