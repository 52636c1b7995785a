// Additive-increase, multiplicative-decrease control of the delay-based
// bitrate. While the link is normal the rate grows (by 8 % a second until
// the link capacity is known, then by about one packet per response time);
// on overuse it backs off to beta x the measured throughput; on underuse it
// holds.
#pragma once

#include <optional>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/link_capacity_estimator.h"
#include "googcc/native/src/modules/remote_bitrate_estimator/bwe_defines.h"

namespace webrtc {

class FieldTrialsView;

class AimdRateControl {
 public:
  static constexpr double kDefaultBackoffFactor = 0.85;

  AimdRateControl(const FieldTrialsView& key_value_config, bool send_side);
  ~AimdRateControl();

  // True once a start rate, an estimate or a measured throughput set the
  // current rate.
  bool ValidEstimate() const { return bitrate_is_initialized_; }
  void SetStartBitrate(DataRate start_bitrate);
  void SetMinBitrate(DataRate min_bitrate);
  // Whether another decrease may follow the last change already.
  bool TimeToReduceFurther(Timestamp at_time, DataRate estimated_throughput) const;
  bool InitialTimeToReduceFurther(Timestamp at_time) const;

  DataRate LatestEstimate() const { return current_bitrate_; }
  void SetRtt(TimeDelta rtt) { rtt_ = rtt; }
  DataRate Update(const RateControlInput& input, Timestamp at_time);
  void SetInApplicationLimitedRegion(bool in_alr) { in_alr_ = in_alr; }
  void SetEstimate(DataRate bitrate, Timestamp at_time);
  void SetNetworkStateEstimate(const std::optional<NetworkStateEstimate>& estimate) { network_estimate_ = estimate; }

  RateControlState state() const { return rate_control_state_; }
  const LinkCapacityEstimator& link_capacity() const { return link_capacity_; }
  std::optional<DataRate> last_decrease() const { return last_decrease_; }
  double beta() const { return beta_; }

 private:
  void ChangeBitrate(const RateControlInput& input, Timestamp at_time);
  DataRate ClampBitrate(DataRate new_bitrate) const;
  DataRate MultiplicativeRateIncrease(Timestamp at_time, Timestamp last_time, DataRate current_bitrate) const;
  DataRate AdditiveRateIncrease(Timestamp at_time, Timestamp last_time) const;
  void ChangeState(const RateControlInput& input, Timestamp at_time);

  DataRate min_configured_bitrate_;
  DataRate max_configured_bitrate_;
  DataRate current_bitrate_;
  DataRate latest_estimated_throughput_;
  LinkCapacityEstimator link_capacity_;
  std::optional<NetworkStateEstimate> network_estimate_;
  RateControlState rate_control_state_ = RateControlState::kRcHold;
  Timestamp time_last_bitrate_change_ = Timestamp::MinusInfinity();
  Timestamp time_last_bitrate_decrease_ = Timestamp::MinusInfinity();
  Timestamp time_first_throughput_estimate_ = Timestamp::MinusInfinity();
  bool bitrate_is_initialized_ = false;
  double beta_;
  bool in_alr_ = false;
  TimeDelta rtt_ = TimeDelta::Millis(200);
  const bool send_side_;
  // Keep the rate flat while application-limited (send side only).
  const bool no_bitrate_increase_in_alr_;
  bool disable_estimate_bounded_increase_ = false;
  bool use_current_estimate_as_min_upper_bound_ = true;
  std::optional<DataRate> last_decrease_;
};

}  // namespace webrtc
