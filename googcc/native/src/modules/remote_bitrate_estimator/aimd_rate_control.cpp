/*
 * Turns detector signals and optional throughput measurements into one target bitrate. Update
 * first settles whether a rate has been initialized, then ChangeBitrate lets ChangeState pick
 * hold, increase or decrease, computes a candidate rate and passes it through ClampBitrate.
 * Overuses teach the link capacity, which in turn selects additive or multiplicative growth.
 * Growth is scaled by the time since the last change, so that timestamp has to follow the state
 * transitions closely.
 */
#include "googcc/native/src/modules/remote_bitrate_estimator/aimd_rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr TimeDelta kInitializationTime = TimeDelta::Seconds(5);
constexpr TimeDelta kMinReductionInterval = TimeDelta::Millis(10);
constexpr TimeDelta kMaxReductionInterval = TimeDelta::Millis(200);
constexpr DataRate kDecreaseMargin = DataRate::KilobitsPerSec(5);
constexpr DataRate kCongestionControllerMinBitrate = DataRate::BitsPerSec(5'000);
constexpr DataRate kMaxConfiguredBitrate = DataRate::KilobitsPerSec(30'000);
// One 30 fps frame.
constexpr TimeDelta kFrameInterval = TimeDelta::Micros(33'333);
constexpr int64_t kPacketSizeBytes = 1200;

// A factor of 1 or more, a factor of 0 or less and text without a number all fall back to the
// default. The first dash is part of the format, so "Enabled--0.5" reads as -0.5 and is refused.
double ReadBackoffFactor(const FieldTrialsView& key_value_config) {
  const std::string experiment = key_value_config.Lookup("WebRTC-BweBackOffFactor");
  if (!experiment.starts_with("Enabled")) return AimdRateControl::kDefaultBackoffFactor;
  double backoff_factor = 0;
  if (std::sscanf(experiment.c_str(), "Enabled-%lf", &backoff_factor) == 1) {
    if (backoff_factor >= 1.0) {
      GOOGCC_LOG(LS_WARNING) << "Back-off factor must be less than 1.";
    } else if (backoff_factor <= 0.0) {
      GOOGCC_LOG(LS_WARNING) << "Back-off factor must be greater than 0.";
    } else {
      return backoff_factor;
    }
  } else {
    GOOGCC_LOG(LS_WARNING) << "Failed to parse parameters for AimdRateControl experiment from field trial string. "
                              "Using default.";
  }
  return AimdRateControl::kDefaultBackoffFactor;
}

}  // namespace

// The throughput is seeded from the current rate and that from the configured maximum, so these
// three members must stay declared in this order.
AimdRateControl::AimdRateControl(const FieldTrialsView& key_value_config, bool send_side)
    : min_configured_bitrate_(kCongestionControllerMinBitrate),
      max_configured_bitrate_(kMaxConfiguredBitrate),
      current_bitrate_(max_configured_bitrate_),
      latest_estimated_throughput_(current_bitrate_),
      beta_(ReadBackoffFactor(key_value_config)),
      send_side_(send_side),
      no_bitrate_increase_in_alr_(send_side && key_value_config.IsEnabled("WebRTC-DontIncreaseDelayBasedBweInAlr")) {
  FieldTrialFlag disable_estimate_bounded_increase("Disabled");
  FieldTrialParameter<bool> use_current_estimate_as_min_upper_bound("c_upper", true);
  ParseFieldTrial({&disable_estimate_bounded_increase, &use_current_estimate_as_min_upper_bound},
                  key_value_config.Lookup("WebRTC-Bwe-EstimateBoundedIncrease"));
  disable_estimate_bounded_increase_ = disable_estimate_bounded_increase.Get();
  use_current_estimate_as_min_upper_bound_ = use_current_estimate_as_min_upper_bound.Get();
  GOOGCC_LOG(LS_INFO) << "Using aimd rate control with back off factor " << beta_;
}

AimdRateControl::~AimdRateControl() = default;

// Seeding the throughput too gives updates without a measurement something to work from: a start
// at 500 kbps allows growth up to 1.5 x 500 + 10 = 760 kbps.
void AimdRateControl::SetStartBitrate(DataRate start_bitrate) {
  current_bitrate_ = start_bitrate;
  latest_estimated_throughput_ = current_bitrate_;
  bitrate_is_initialized_ = true;
}

// Raising the minimum lifts the current rate at once; lowering it leaves the rate where it is.
void AimdRateControl::SetMinBitrate(DataRate min_bitrate) {
  min_configured_bitrate_ = min_bitrate;
  current_bitrate_ = std::max(min_bitrate, current_bitrate_);
}

bool AimdRateControl::TimeToReduceFurther(Timestamp at_time, DataRate estimated_throughput) const {
  const TimeDelta bitrate_reduction_interval = rtt_.Clamped(kMinReductionInterval, kMaxReductionInterval);
  const TimeDelta since_change = at_time - time_last_bitrate_change_;
  // Before any change the last-change time is minus infinity, so the first reduction never has to
  // wait.
  if (since_change.IsInfinite() || since_change >= bitrate_reduction_interval) return true;
  if (ValidEstimate()) {
    // A sudden large drop in throughput justifies an immediate reduction.
    const DataRate threshold = 0.5 * LatestEstimate();
    // At an estimate of 845 kbps the threshold is 422.5 kbps, so a throughput of 400 kbps passes
    // even 1 ms after the last change.
    return estimated_throughput < threshold;
  }
  return false;
}

bool AimdRateControl::InitialTimeToReduceFurther(Timestamp /*at_time*/) const { return ValidEstimate(); }

DataRate AimdRateControl::Update(const RateControlInput& input, Timestamp at_time) {
  // Until throughput has been measured for a while there is nothing better
  // to start from than the first measurement itself.
  if (!bitrate_is_initialized_) {
    // Minus infinity marks that no measurement has arrived yet; the first one only starts the
    // clock.
    if (time_first_throughput_estimate_.IsInfinite()) {
      if (input.estimated_throughput) time_first_throughput_estimate_ = at_time;
    } else if (at_time - time_first_throughput_estimate_ > kInitializationTime && input.estimated_throughput) {
      // Takes the measurement of this very update, not an average over the waiting time.
      current_bitrate_ = *input.estimated_throughput;
      bitrate_is_initialized_ = true;
    }
  }
  // An overuse can initialize the rate in here earlier, without the five-second wait.
  ChangeBitrate(input, at_time);
  return current_bitrate_;
}

void AimdRateControl::SetEstimate(DataRate bitrate, Timestamp at_time) {
  bitrate_is_initialized_ = true;
  const DataRate prev_bitrate = current_bitrate_;
  // ClampBitrate compares against the old current rate, so the assignment must come after the
  // call; the decrease below is then judged on the clamped value.
  current_bitrate_ = ClampBitrate(bitrate);
  time_last_bitrate_change_ = at_time;
  if (current_bitrate_ < prev_bitrate) time_last_bitrate_decrease_ = at_time;
}

void AimdRateControl::ChangeBitrate(const RateControlInput& input, Timestamp at_time) {
  std::optional<DataRate> new_bitrate;
  // An update without a measurement reuses the last known throughput.
  const DataRate estimated_throughput = input.estimated_throughput.value_or(latest_estimated_throughput_);
  if (input.estimated_throughput) latest_estimated_throughput_ = *input.estimated_throughput;

  // An overuse before initialization still counts: backing off from a
  // measured throughput is the safest first estimate there is.
  if (!bitrate_is_initialized_ && input.bw_state != BandwidthUsage::kBwOverusing) return;

  // The state moves first, so the switch below acts on this update's signal rather than the
  // previous one.
  ChangeState(input, at_time);

  switch (rate_control_state_) {
    case RateControlState::kRcHold: break;

    case RateControlState::kRcIncrease: {
      // Throughput above the upper bound disproves the learned capacity; forgetting it here lets
      // the same update grow multiplicatively.
      if (estimated_throughput > link_capacity_.UpperBound()) link_capacity_.Reset();

      // Do not grow far beyond what the link has shown it carries.
      DataRate increase_limit = estimated_throughput * 1.5 + DataRate::KilobitsPerSec(10);
      // With the limit equal to the current rate, the strict comparison below fails and the rate
      // stays flat.
      if (send_side_ && in_alr_ && no_bitrate_increase_in_alr_) increase_limit = current_bitrate_;

      // The limit only stops growth and never lowers the rate: at 501 kbps with a throughput of
      // 100 kbps the limit is 160 kbps, and 501 kbps stays.
      if (current_bitrate_ < increase_limit) {
        DataRate increased_bitrate = DataRate::MinusInfinity();
        if (link_capacity_.has_estimate()) {
          // Near the known capacity: grow by about one packet per response time.
          increased_bitrate = current_bitrate_ + AdditiveRateIncrease(at_time, time_last_bitrate_change_);
        } else {
          // Capacity unknown: grow multiplicatively to find it quickly.
          increased_bitrate =
              current_bitrate_ + MultiplicativeRateIncrease(at_time, time_last_bitrate_change_, current_bitrate_);
        }
        new_bitrate = std::min(increased_bitrate, increase_limit);
      }
      // Advances even when the limit blocked growth, so blocked time is not made up for in one
      // large step later.
      time_last_bitrate_change_ = at_time;
      break;
    }

    case RateControlState::kRcDecrease: {
      DataRate decreased_bitrate = DataRate::PlusInfinity();
      // Back off below the measured throughput so the queue drains.
      decreased_bitrate = estimated_throughput * beta_;
      // 1000 kbps becomes 850 and then 845 kbps. Targets of 5 kbps or less skip the margin, which
      // would otherwise take them to zero or below.
      if (decreased_bitrate > kDecreaseMargin) decreased_bitrate -= kDecreaseMargin;

      // When the throughput exceeds the current rate, the target may not be a reduction at all, so
      // the learned capacity is tried instead. At 500 kbps with a throughput of 1000, the target
      // of 845 is no cut, but a capacity of 560 gives 476.
      if (decreased_bitrate > current_bitrate_ && link_capacity_.has_estimate()) {
        decreased_bitrate = beta_ * link_capacity_.estimate();
      }

      // Never increase in the decrease state.
      if (decreased_bitrate < current_bitrate_) new_bitrate = decreased_bitrate;

      // Must run before the flag is set below and before the current rate is overwritten. The size
      // is taken before clamping, and an overuse that initializes the rate records none.
      if (bitrate_is_initialized_ && estimated_throughput < current_bitrate_) {
        last_decrease_ = new_bitrate ? current_bitrate_ - *new_bitrate : DataRate::Zero();
      }
      if (estimated_throughput < link_capacity_.LowerBound()) {
        // The throughput fell well below what the link carried before: the
        // old capacity no longer holds.
        link_capacity_.Reset();
      }

      bitrate_is_initialized_ = true;
      // Comes after the possible reset, so a collapsed link starts from this throughput instead of
      // being blended with the old capacity.
      link_capacity_.OnOveruseDetected(estimated_throughput);
      // Stay on hold until the queue has drained.
      rate_control_state_ = RateControlState::kRcHold;
      time_last_bitrate_change_ = at_time;
      time_last_bitrate_decrease_ = at_time;
      break;
    }
  }

  // Clamping runs on hold as well, so a changed network estimate or minimum takes effect without a
  // new candidate rate.
  current_bitrate_ = ClampBitrate(new_bitrate.value_or(current_bitrate_));
}

// The upper bound comes first, then the limit on cuts, and the configured minimum last, so the
// minimum wins over both.
DataRate AimdRateControl::ClampBitrate(DataRate new_bitrate) const {
  if (network_estimate_ && !disable_estimate_bounded_increase_) {
    DataRate upper_bound = network_estimate_->link_capacity_upper;
    if (upper_bound.IsFinite()) {
      // Keeps the bound from cutting a rate already in use: an upper capacity of 400 kbps at a
      // current rate of 500 still permits 500.
      if (use_current_estimate_as_min_upper_bound_) upper_bound = std::max(upper_bound, current_bitrate_);
      new_bitrate = std::min(new_bitrate, upper_bound);
    }
  }
  if (network_estimate_ && network_estimate_->link_capacity_lower.IsFinite() && new_bitrate < current_bitrate_) {
    // Softens a cut without ever turning it into a raise. With a lower capacity of 400 kbps, a
    // drop from 500 to 80 stops at 340; a lower capacity of 700 would give 595, which is held to
    // 500.
    new_bitrate = std::min(current_bitrate_, std::max(new_bitrate, network_estimate_->link_capacity_lower * beta_));
  }
  return std::max(new_bitrate, min_configured_bitrate_);
}

// Returns the amount to add, not the new rate.
DataRate AimdRateControl::MultiplicativeRateIncrease(Timestamp at_time, Timestamp last_time,
                                                     DataRate current_bitrate) const {
  double alpha = 1.08;
  if (last_time.IsFinite()) {
    // Capped at one second so that a long gap between updates yields 8 % at most.
    const double time_since_last_update_s = std::min((at_time - last_time).seconds<double>(), 1.0);
    alpha = std::pow(alpha, time_since_last_update_s);
  }
  // With no time elapsed alpha is 1 and the product zero; the floor still moves the rate by 1
  // kbps.
  return std::max(current_bitrate * (alpha - 1.0), DataRate::BitsPerSec(1000));
}

// Also returns an amount to add. At 1 Mbps a frame holds about 4,166 bytes, or 4 packets of some
// 1,042 bytes; with a 200 ms round trip the response time is 600 ms, giving roughly 13.9 kbps per
// second. Unlike multiplicative growth, the elapsed time is not capped here.
DataRate AimdRateControl::AdditiveRateIncrease(Timestamp at_time, Timestamp last_time) const {
  const DataSize frame_size = current_bitrate_ * kFrameInterval;
  // Integer division rounded up, so a partly filled last packet counts as one.
  const int64_t packets_per_frame = (frame_size.bytes() + kPacketSizeBytes - 1) / kPacketSizeBytes;
  const DataSize avg_packet_size =
      packets_per_frame > 0 ? frame_size * (1.0 / static_cast<double>(packets_per_frame)) : DataSize::Zero();
  // Bytes over a duration is already bits per second.
  const TimeDelta response_time = 2 * rtt_ + TimeDelta::Millis(200);
  const DataRate increase_rate_per_second = std::max(avg_packet_size / response_time, DataRate::BitsPerSec(4000));
  const double time_period_seconds = (at_time - last_time).seconds<double>();
  // Without an earlier change there is no period to scale by; the caller's increase limit bounds
  // the result.
  if (!std::isfinite(time_period_seconds)) return DataRate::PlusInfinity();
  return increase_rate_per_second * time_period_seconds;
}

void AimdRateControl::ChangeState(const RateControlInput& input, Timestamp at_time) {
  switch (input.bw_state) {
    case BandwidthUsage::kBwNormal:
      // Decrease falls back to hold within the update that entered it, so a normal signal finds
      // only hold or increase here.
      if (rate_control_state_ == RateControlState::kRcHold) {
        // Restarts the clock so that time spent on hold is not credited as growth.
        time_last_bitrate_change_ = at_time;
        rate_control_state_ = RateControlState::kRcIncrease;
      }
      break;
    case BandwidthUsage::kBwOverusing:
      if (rate_control_state_ != RateControlState::kRcDecrease) rate_control_state_ = RateControlState::kRcDecrease;
      break;
    case BandwidthUsage::kBwUnderusing: rate_control_state_ = RateControlState::kRcHold; break;
  }
}

}  // namespace webrtc
