/*
 * Keeps one target bitrate and recomputes it as limits, loss reports and packet feedback come in.
 * A new receiver or delay-based limit is stored and then applied to the current target, which can
 * cut it or lift it to the configured minimum but not make it grow further. Growth from feedback
 * comes from UpdateEstimate, which tries its rules in a fixed order: round-trip back-off, start
 * phase, loss-based estimator, classic loss thresholds. Except for the reset on a route change,
 * the target is written in UpdateTargetBitrate alone, so clamping and event logging cannot be
 * bypassed.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/send_side_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/logging.h"
#include "googcc/native/src/rtc_base/metrics.h"

namespace webrtc {
namespace {

// The lowest target of this window past is the base of an increase.
constexpr TimeDelta kMinHistoryWindow = TimeDelta::Micros(999'001);
constexpr TimeDelta kLossReportTimeout = TimeDelta::Seconds(6);
// Added to the last round-trip time to space classic loss decreases, so that the effect of one cut
// can show up in reports before the next.
constexpr TimeDelta kBweDecreaseInterval = TimeDelta::Millis(300);
constexpr TimeDelta kStartPhase = TimeDelta::Millis(2000);
constexpr TimeDelta kBweConvergenceTime = TimeDelta::Millis(20000);
// Loss fractions from fewer packets are too coarse: with 5 packets a single loss would already
// read as 20%.
constexpr int kLimitNumPackets = 20;
constexpr DataRate kDefaultMaxBitrate = DataRate::BitsPerSec(1'000'000'000);
constexpr TimeDelta kLowBitrateLogPeriod = TimeDelta::Millis(10000);
constexpr TimeDelta kRtcEventLogPeriod = TimeDelta::Millis(5000);
constexpr float kDefaultLowLossThreshold = 0.02F;
constexpr float kDefaultHighLossThreshold = 0.1F;
constexpr DataRate kMinBitrate = DataRate::BitsPerSec(5'000);

struct UmaRampUpMetric {
  const char* metric_name;
  int bitrate_kbps;
};

// Entry i is paired with rampup_uma_stats_updated_[i], so a new entry here needs a longer array in
// the class.
constexpr UmaRampUpMetric kUmaRampupMetrics[] = {{"WebRTC.BWE.RampUpTimeTo500kbpsInMs", 500},
                                                 {"WebRTC.BWE.RampUpTimeTo1000kbpsInMs", 1000},
                                                 {"WebRTC.BWE.RampUpTimeTo2000kbpsInMs", 2000}};

void AddCount(const char* name, int sample, int min, int max, int buckets) {
  metrics::HistogramAdd(metrics::HistogramFactoryGetCounts(name, min, max, buckets), sample);
}

// "Enabled-<low>,<high>,<kbps>"; anything short of three accepted values
// leaves the defaults.
bool ReadBweLossExperimentParameters(const FieldTrialsView* key_value_config, float* low_loss_threshold,
                                     float* high_loss_threshold, uint32_t* bitrate_threshold_kbps) {
  // Returning here or on the next check leaves the output arguments untouched, so the caller's own
  // defaults stay in force.
  if (key_value_config == nullptr) return false;
  const std::string experiment = key_value_config->Lookup("WebRTC-BweLossExperiment");
  if (!experiment.starts_with("Enabled")) return false;
  unsigned kbps = 0;
  // sscanf stores values as it matches them, so a string that breaks off after the first number
  // has already overwritten the low threshold. That is why the failure path writes all three
  // outputs again.
  if (std::sscanf(experiment.c_str(), "Enabled-%f,%f,%u", low_loss_threshold, high_loss_threshold, &kbps) == 3) {
    *bitrate_threshold_kbps = kbps;
    // NaN fails these comparisons too. The kbps bound keeps the rate in bps within a signed 32-bit
    // integer: 2'147'482 kbps is 2'147'482'000 bps.
    if (*low_loss_threshold > 0.0F && *low_loss_threshold <= 1.0F && *high_loss_threshold > 0.0F &&
        *high_loss_threshold <= 1.0F && *low_loss_threshold <= *high_loss_threshold && kbps < 2'147'483U) {
      return true;
    }
  }
  GOOGCC_LOG(LS_WARNING) << "Failed to parse parameters for BweLossExperiment experiment from field trial string. "
                            "Using default.";
  *low_loss_threshold = kDefaultLowLossThreshold;
  *high_loss_threshold = kDefaultHighLossThreshold;
  *bitrate_threshold_kbps = 0;
  return false;
}

}  // namespace

RttBasedBackoff::RttBasedBackoff(const FieldTrialsView* key_value_config) {
  FieldTrialFlag disabled("Disabled");
  FieldTrialParameter<TimeDelta> configured_limit("limit", TimeDelta::Seconds(3));
  FieldTrialParameter<double> drop_fraction("fraction", 0.8);
  FieldTrialParameter<TimeDelta> drop_interval("interval", TimeDelta::Seconds(1));
  FieldTrialParameter<DataRate> bandwidth_floor("floor", DataRate::KilobitsPerSec(5));
  if (key_value_config != nullptr) {
    ParseFieldTrial({&disabled, &configured_limit, &drop_fraction, &drop_interval, &bandwidth_floor},
                    key_value_config->Lookup("WebRTC-Bwe-MaxRttLimit"));
  }
  // No round trip can exceed an infinite limit, so this switches the back-off off without a
  // separate flag.
  rtt_limit_ = disabled.Get() ? TimeDelta::PlusInfinity() : configured_limit.Get();
  drop_fraction_ = drop_fraction.Get();
  drop_interval_ = drop_interval.Get();
  bandwidth_floor_ = bandwidth_floor.Get();
}

void RttBasedBackoff::UpdatePropagationRtt(Timestamp at_time, TimeDelta propagation_rtt) {
  last_propagation_rtt_update_ = at_time;
  last_propagation_rtt_ = propagation_rtt;
}

// Adds to the last RTT the time from its update to the latest send, so the value keeps growing
// while packets go out and no feedback returns. With an RTT of 200 ms updated at 1 s and a packet
// sent at 4 s the result is 3.2 s, above the default limit of 3 s. Time without sending adds
// nothing.
TimeDelta RttBasedBackoff::CorrectedRtt() const {
  if (last_packet_sent_.IsPlusInfinity() || last_propagation_rtt_update_.IsMinusInfinity() ||
      last_propagation_rtt_.IsPlusInfinity()) {
    return TimeDelta::PlusInfinity();
  }
  TimeDelta elapsed = TimeDelta::Zero();
  // Before the first RTT update or the first sent packet there is no interval to measure, and
  // elapsed stays zero. A packet sent before the update would give a negative interval, hence the
  // clamp.
  if (!last_propagation_rtt_update_.IsPlusInfinity() && !last_packet_sent_.IsMinusInfinity()) {
    elapsed = std::max(TimeDelta::Zero(), last_packet_sent_ - last_propagation_rtt_update_);
  }
  return last_propagation_rtt_ + elapsed;
}

SendSideBandwidthEstimation::SendSideBandwidthEstimation(const FieldTrialsView* key_value_config,
                                                         RtcEventLog* event_log)
    : key_value_config_(key_value_config),
      event_log_(event_log),
      rtt_backoff_(key_value_config),
      loss_based_bandwidth_estimator_v2_(std::make_unique<LossBasedBweV2>(key_value_config)) {
  uint32_t bitrate_threshold_kbps = 0;
  // On failure bitrate_threshold_ keeps its zero, and the loss thresholds hold their defaults.
  if (ReadBweLossExperimentParameters(key_value_config, &low_loss_threshold_, &high_loss_threshold_,
                                      &bitrate_threshold_kbps)) {
    GOOGCC_LOG(LS_INFO) << "Enabled BweLossExperiment with parameters " << low_loss_threshold_ << ", "
                        << high_loss_threshold_ << ", " << bitrate_threshold_kbps;
    bitrate_threshold_ = DataRate::KilobitsPerSec(bitrate_threshold_kbps);
  }
  FieldTrialFlag disable_receiver_limit_caps_only("Disabled");
  if (key_value_config != nullptr) {
    ParseFieldTrial({&disable_receiver_limit_caps_only}, key_value_config->Lookup("WebRTC-Bwe-ReceiverLimitCapsOnly"));
  }
  // When set, the receiver's limit joins GetUpperLimit and lowers the stored target itself;
  // otherwise it only caps the value that target_rate() returns.
  disable_receiver_limit_caps_only_ = disable_receiver_limit_caps_only.Get();
  if (LossBasedBandwidthEstimatorV2Enabled()) {
    loss_based_bandwidth_estimator_v2_->SetMinMaxBitrate(min_bitrate_configured_, max_bitrate_configured_);
  }
}

// Forgets what was learned about the old path. The configured limits fall back to their defaults
// as well, so the caller has to set them again. The RTT back-off, the loss thresholds and the
// ramp-up flags are kept.
void SendSideBandwidthEstimation::OnRouteChange() {
  lost_packets_since_last_loss_update_ = 0;
  expected_packets_since_last_loss_update_ = 0;
  current_target_ = DataRate::Zero();
  min_bitrate_configured_ = kMinBitrate;
  max_bitrate_configured_ = kDefaultMaxBitrate;
  last_low_bitrate_log_ = Timestamp::MinusInfinity();
  has_decreased_since_last_fraction_loss_ = false;
  last_loss_feedback_ = Timestamp::MinusInfinity();
  last_loss_packet_report_ = Timestamp::MinusInfinity();
  last_fraction_loss_ = 0;
  last_logged_fraction_loss_ = 0;
  last_round_trip_time_ = TimeDelta::Zero();
  receiver_limit_ = DataRate::PlusInfinity();
  delay_based_limit_ = DataRate::PlusInfinity();
  time_last_decrease_ = Timestamp::MinusInfinity();
  first_report_time_ = Timestamp::MinusInfinity();
  initially_lost_packets_ = 0;
  bitrate_at_2_seconds_ = DataRate::Zero();
  uma_update_state_ = 0;
  uma_rtt_state_ = 0;
  last_rtc_event_log_ = Timestamp::MinusInfinity();
  // An estimator that takes no part in the start phase keeps its state across the route change.
  if (LossBasedBandwidthEstimatorV2Enabled() && loss_based_bandwidth_estimator_v2_->UseInStartPhase()) {
    loss_based_bandwidth_estimator_v2_ = std::make_unique<LossBasedBweV2>(key_value_config_);
  }
}

void SendSideBandwidthEstimation::SetBitrates(std::optional<DataRate> send_bitrate, DataRate min_bitrate,
                                              DataRate max_bitrate, Timestamp at_time) {
  // Limits come first because the new rate is clamped to them. Going from a maximum of 1 Mbps to 3
  // Mbps with a start rate of 2 Mbps, the opposite order would cut the rate to 1 Mbps.
  SetMinMaxBitrate(min_bitrate, max_bitrate);
  if (send_bitrate) SetSendBitrate(*send_bitrate, at_time);
}

void SendSideBandwidthEstimation::SetSendBitrate(DataRate bitrate, Timestamp at_time) {
  // A remaining delay-based limit would clamp the requested rate through GetUpperLimit.
  delay_based_limit_ = DataRate::PlusInfinity();
  UpdateTargetBitrate(bitrate, at_time);
  // Targets from before the jump must not serve as the base of the next increase.
  min_bitrate_history_.clear();
}

void SendSideBandwidthEstimation::SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate) {
  // The minimum never goes below 5 kbps, and it wins over a smaller maximum: 300 kbps and 200 kbps
  // give 300 for both. The current target is not clamped here; the new limits act on it at the
  // next UpdateTargetBitrate.
  min_bitrate_configured_ = std::max(min_bitrate, kMinBitrate);
  // A zero or infinite maximum means none was given, and the 1 Gbps default applies.
  if (max_bitrate > DataRate::Zero() && max_bitrate.IsFinite()) {
    max_bitrate_configured_ = std::max(min_bitrate_configured_, max_bitrate);
  } else {
    max_bitrate_configured_ = kDefaultMaxBitrate;
  }
  loss_based_bandwidth_estimator_v2_->SetMinMaxBitrate(min_bitrate_configured_, max_bitrate_configured_);
}

// Capping on reading leaves current_target_ above the receiver's limit, so the full rate is back
// as soon as that limit is lifted. The configured minimum is applied last and outranks the
// receiver: a limit of 3 kbps with a minimum of 5 kbps returns 5.
DataRate SendSideBandwidthEstimation::target_rate() const {
  DataRate target = current_target_;
  if (!disable_receiver_limit_caps_only_) target = std::min(target, receiver_limit_);
  return std::max(min_bitrate_configured_, target);
}

void SendSideBandwidthEstimation::UpdateReceiverEstimate(Timestamp at_time, DataRate bandwidth) {
  // A zero estimate means the receiver sets no limit.
  receiver_limit_ = bandwidth.IsZero() ? DataRate::PlusInfinity() : bandwidth;
  ApplyTargetLimits(at_time);
}

void SendSideBandwidthEstimation::UpdateDelayBasedEstimate(Timestamp at_time, DataRate bitrate) {
  delay_based_limit_ = bitrate.IsZero() ? DataRate::PlusInfinity() : bitrate;
  ApplyTargetLimits(at_time);
}

void SendSideBandwidthEstimation::SetAcknowledgedRate(std::optional<DataRate> acknowledged_rate,
                                                      Timestamp /*at_time*/) {
  acknowledged_rate_ = acknowledged_rate;
  // An absent rate clears the stored one but is not passed on, so the estimator is not told about
  // it.
  if (acknowledged_rate && LossBasedBandwidthEstimatorV2Enabled()) {
    loss_based_bandwidth_estimator_v2_->SetAcknowledgedBitrate(*acknowledged_rate);
  }
}

void SendSideBandwidthEstimation::UpdateLossBasedEstimator(const TransportPacketsFeedback& report,
                                                           BandwidthUsage /*delay_detector_state*/,
                                                           std::optional<DataRate> /*probe_bitrate*/, bool in_alr) {
  if (LossBasedBandwidthEstimatorV2Enabled()) {
    // The estimator has to take in this report first, because UpdateEstimate reads its result. The
    // delay-based limit handed over is infinite while no such estimate exists.
    loss_based_bandwidth_estimator_v2_->UpdateBandwidthEstimate(report.packet_feedbacks, delay_based_limit_, in_alr);
    UpdateEstimate(report.feedback_time);
  }
}

// Gathers reports until they cover at least 20 packets, then derives one loss fraction in 1/256
// units. Reports of 12 packets with 1 lost and 13 with 2 lost give 3 * 256 / 25 = 30, about 12%.
// The first of them returns early, without a new estimate or statistics.
void SendSideBandwidthEstimation::UpdatePacketsLost(int64_t packets_lost, int64_t number_of_packets,
                                                    Timestamp at_time) {
  last_loss_feedback_ = at_time;
  // Starts the two-second start phase and the clock of the metrics.
  if (first_report_time_.IsInfinite()) first_report_time_ = at_time;

  if (number_of_packets > 0) {
    const int64_t expected = number_of_packets + expected_packets_since_last_loss_update_;
    if (expected < kLimitNumPackets) {
      expected_packets_since_last_loss_update_ = static_cast<int32_t>(expected);
      lost_packets_since_last_loss_update_ += static_cast<int32_t>(packets_lost);
      return;
    }
    // Each complete loss fraction permits at most one decrease.
    has_decreased_since_last_fraction_loss_ = false;
    // Negative counts can outweigh the losses in a batch, so the sum is clamped to zero. Total
    // loss would be 256 and is capped at 255 to fit in 8 bits.
    const int64_t lost_q8 = std::max<int64_t>(lost_packets_since_last_loss_update_ + packets_lost, 0) * 256;
    last_fraction_loss_ = static_cast<uint8_t>(std::min<int64_t>(lost_q8 / expected, 255));
    lost_packets_since_last_loss_update_ = 0;
    expected_packets_since_last_loss_update_ = 0;
    // Has to be set before UpdateEstimate, which ignores loss statistics older than six seconds.
    last_loss_packet_report_ = at_time;
    UpdateEstimate(at_time);
  }
  UpdateUmaStatsPacketsLost(at_time, packets_lost);
}

void SendSideBandwidthEstimation::UpdateUmaStatsPacketsLost(Timestamp at_time, int64_t packets_lost) {
  // Rounds to the nearest kbps, so 499'500 bps already counts as having reached 500.
  const DataRate bitrate_kbps = DataRate::KilobitsPerSec((current_target_.bps() + 500) / 1000);
  for (size_t i = 0; i < std::size(kUmaRampupMetrics); ++i) {
    if (!rampup_uma_stats_updated_[i] && bitrate_kbps.kbps() >= kUmaRampupMetrics[i].bitrate_kbps) {
      AddCount(kUmaRampupMetrics[i].metric_name, static_cast<int>((at_time - first_report_time_).ms()), 1, 100000, 50);
      rampup_uma_stats_updated_[i] = true;
    }
  }
  if (first_report_time_.IsInfinite() || at_time - first_report_time_ < kStartPhase) {
    initially_lost_packets_ += static_cast<int>(packets_lost);
    return;
  }
  // Moves from 0 to 1 at the first call after two seconds, recording the early losses and rate,
  // and from 1 to 2 after twenty seconds, recording how far the rate fell since. A rate that rose
  // is recorded as 0.
  if (uma_update_state_ == 0) {
    uma_update_state_ = 1;
    bitrate_at_2_seconds_ = bitrate_kbps;
    AddCount("WebRTC.BWE.InitiallyLostPackets", initially_lost_packets_, 0, 100, 50);
    AddCount("WebRTC.BWE.InitialBandwidthEstimate", static_cast<int>(bitrate_at_2_seconds_.kbps()), 0, 2000, 50);
  } else if (uma_update_state_ == 1 && at_time - first_report_time_ >= kBweConvergenceTime) {
    uma_update_state_ = 2;
    const int64_t diff = std::max<int64_t>(bitrate_at_2_seconds_.kbps() - bitrate_kbps.kbps(), 0);
    AddCount("WebRTC.BWE.InitialVsConvergedDiff", static_cast<int>(diff), 0, 2000, 50);
  }
}

void SendSideBandwidthEstimation::UpdateRtt(TimeDelta rtt, Timestamp at_time) {
  // Zero or negative samples keep the previous RTT, which spaces the loss decreases.
  if (rtt > TimeDelta::Zero()) last_round_trip_time_ = rtt;
  if (!first_report_time_.IsInfinite() && (at_time.IsPlusInfinity() || at_time - first_report_time_ >= kStartPhase) &&
      uma_rtt_state_ == 0) {
    uma_rtt_state_ = 2;
    AddCount("WebRTC.BWE.InitialRtt", static_cast<int>(rtt.ms()), 0, 2000, 50);
  }
}

void SendSideBandwidthEstimation::UpdatePropagationRtt(Timestamp at_time, TimeDelta propagation_rtt) {
  rtt_backoff_.UpdatePropagationRtt(at_time, propagation_rtt);
}

void SendSideBandwidthEstimation::OnSentPacket(const SentPacket& sent_packet) {
  rtt_backoff_.OnSentPacket(sent_packet.send_time);
}

// The first rule that settles the target returns, so a lower one cannot overrule it in the same
// call. The last rule also runs when nothing changes, so that the current limits are applied
// again.
void SendSideBandwidthEstimation::UpdateEstimate(Timestamp at_time) {
  if (rtt_backoff_.CorrectedRtt() > rtt_backoff_.rtt_limit_) {
    DataRate new_bitrate = current_target_;
    // At most one cut per interval. With the defaults, 1000 kbps becomes 800 and, a second later,
    // 640, but never less than the 5 kbps floor. In between, the target is held.
    const bool recently_decreased =
        time_last_decrease_.IsFinite() && at_time - time_last_decrease_ < rtt_backoff_.drop_interval_;
    if (!recently_decreased && current_target_ > rtt_backoff_.bandwidth_floor_) {
      time_last_decrease_ = at_time;
      new_bitrate = std::max(rtt_backoff_.bandwidth_floor_, current_target_ * rtt_backoff_.drop_fraction_);
    }
    UpdateTargetBitrate(new_bitrate, at_time);
    return;
  }

  // Until loss is reported, follow the receiver and delay-based estimates up.
  const bool in_start_phase =
      first_report_time_.IsInfinite() || (!at_time.IsPlusInfinity() && at_time - first_report_time_ < kStartPhase);
  // Any reported loss ends this fast climb early, as does a loss-based estimator that is ready to
  // take over.
  if (last_fraction_loss_ == 0 && in_start_phase && !loss_based_bandwidth_estimator_v2_->ReadyToUseInStartPhase()) {
    DataRate new_bitrate = current_target_;
    if (receiver_limit_.IsFinite()) new_bitrate = std::max(receiver_limit_, new_bitrate);
    if (delay_based_limit_.IsFinite()) new_bitrate = std::max(delay_based_limit_, new_bitrate);
    if (new_bitrate != current_target_) {
      // The history restarts with the target from before the jump, which becomes the lowest value
      // of the window.
      min_bitrate_history_.clear();
      min_bitrate_history_.emplace_back(at_time, current_target_);
      UpdateTargetBitrate(new_bitrate, at_time);
      return;
    }
  }
  // Adds the current target, so the history cannot be empty when its front is read below.
  UpdateMinHistory(at_time);

  if (LossBasedBandwidthEstimatorV2ReadyForUse()) {
    const LossBasedResult result = loss_based_bandwidth_estimator_v2_->GetLossBasedResult();
    loss_based_state_ = result.state;
    UpdateTargetBitrate(result.bandwidth_estimate, at_time);
    return;
  }

  DataRate new_bitrate = current_target_;
  // Tests for infinite times come before the subtraction.
  const bool fresh_report = last_loss_packet_report_.IsFinite() && !at_time.IsPlusInfinity() &&
                            at_time - last_loss_packet_report_ < kLossReportTimeout;
  const float loss = static_cast<float>(last_fraction_loss_) / 256.0F;
  if (!fresh_report) {
    // No recent loss statistics: the target stays.
  } else if (current_target_ < bitrate_threshold_ || loss <= low_loss_threshold_) {
    // The front of the history is the lowest target of the last second.
    const DataRate lowest = min_bitrate_history_.front().second;
    // Raises the lowest recent target by 8% plus 1 kbps: 500'000 bps gives 541'000. Starting from
    // that minimum and not from the current target keeps several calls within a second from
    // compounding.
    new_bitrate =
        lowest.IsFinite()
            ? DataRate::BitsPerSec(static_cast<int64_t>(std::floor(1.08 * static_cast<double>(lowest.bps()) + 0.5)))
            : lowest;
    new_bitrate += DataRate::BitsPerSec(1000);
  } else if (current_target_ > bitrate_threshold_ && loss > high_loss_threshold_ &&
             !has_decreased_since_last_fraction_loss_ &&
             (time_last_decrease_.IsMinusInfinity() ||
              at_time - time_last_decrease_ >= last_round_trip_time_ + kBweDecreaseInterval)) {
    time_last_decrease_ = at_time;
    // Cuts by half the loss fraction: at 64/256, or 25%, 1'000'000 bps becomes 1'000'000 * 448 /
    // 512 = 875'000. Loss between the two thresholds leaves the target alone.
    new_bitrate = DataRate::BitsPerSec(current_target_.bps() * (512 - last_fraction_loss_) / 512);
    has_decreased_since_last_fraction_loss_ = true;
  }
  UpdateTargetBitrate(new_bitrate, at_time);
}

// Maintains a sliding-window minimum. Rates rise strictly from front to back, so the front is the
// lowest: with 800 and 900 stored and a target of 850, the 900 is dropped and 850 appended.
void SendSideBandwidthEstimation::UpdateMinHistory(Timestamp at_time) {
  while (!min_bitrate_history_.empty() &&
         (min_bitrate_history_.front().first.IsMinusInfinity() || at_time.IsPlusInfinity() ||
          at_time - min_bitrate_history_.front().first >= kMinHistoryWindow)) {
    min_bitrate_history_.pop_front();
  }
  // An equal rate is replaced too, because the newer entry stays in the window longer.
  while (!min_bitrate_history_.empty() && current_target_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.emplace_back(at_time, current_target_);
}

bool SendSideBandwidthEstimation::AdoptScreenProbe(DataRate probe_rate, DataRate delay_based_estimate,
                                                   DataRate last_published_target, Timestamp at_time) {
  // The rate that would really be used: a 3 Mbps probe with a delay-based estimate of 2.5 Mbps
  // yields 2.5.
  const DataRate candidate = std::min({probe_rate, delay_based_estimate, max_bitrate_configured_, receiver_limit_});
  const LossBasedBweV2& loss_based = *loss_based_bandwidth_estimator_v2_;
  // All conditions are checked before anything is modified, so a refusal leaves the state as it
  // was. A probe above the configured maximum is refused outright, although the candidate itself
  // is capped.
  if (!loss_based.IsReady() || IsRttAboveLimit() || probe_rate > max_bitrate_configured_ ||
      candidate <= last_published_target || candidate < target_rate() ||
      !(loss_based.GetLossBasedResult().bandwidth_estimate < candidate) || !loss_based.CanAdoptProbe(candidate)) {
    return false;
  }
  // SetSendBitrate lifts the delay-based limit, so the estimate has to be put back afterwards. It
  // does not cut the new target, since the candidate is no higher than the estimate.
  SetSendBitrate(candidate, at_time);
  UpdateDelayBasedEstimate(at_time, delay_based_estimate);
  // The estimator held a lower value, and without this the next UpdateEstimate could pull the
  // target back down to it.
  loss_based_bandwidth_estimator_v2_->SetBandwidthEstimate(candidate);
  return true;
}

DataRate SendSideBandwidthEstimation::GetUpperLimit() const {
  DataRate upper_limit = delay_based_limit_;
  if (disable_receiver_limit_caps_only_) upper_limit = std::min(upper_limit, receiver_limit_);
  return std::min(upper_limit, max_bitrate_configured_);
}

void SendSideBandwidthEstimation::MaybeLogLowBitrateWarning(DataRate bitrate, Timestamp at_time) {
  if (last_low_bitrate_log_.IsInfinite() || at_time.IsPlusInfinity() ||
      at_time - last_low_bitrate_log_ > kLowBitrateLogPeriod) {
    GOOGCC_LOG(LS_WARNING) << "Estimated available bandwidth " << ToString(bitrate)
                           << " is below configured min bitrate " << ToString(min_bitrate_configured_) << ".";
  }
  last_low_bitrate_log_ = at_time;
}

// Logs when the target or the loss fraction changed, and otherwise once more than five seconds
// have passed. The remembered values advance even without an event log.
void SendSideBandwidthEstimation::MaybeLogLossBasedEvent(Timestamp at_time) {
  const bool unchanged = current_target_ == last_logged_target_ && last_fraction_loss_ == last_logged_fraction_loss_;
  const bool recent = !at_time.IsPlusInfinity() && last_rtc_event_log_.IsFinite() &&
                      at_time - last_rtc_event_log_ <= kRtcEventLogPeriod;
  if (unchanged && recent) return;
  if (event_log_ != nullptr) {
    event_log_->Log(std::make_unique<RtcEventBweUpdateLossBased>(
        static_cast<int32_t>(std::min<int64_t>(current_target_.bps(), INT32_MAX)), last_fraction_loss_,
        expected_packets_since_last_loss_update_));
  }
  last_logged_fraction_loss_ = last_fraction_loss_;
  last_logged_target_ = current_target_;
  last_rtc_event_log_ = at_time;
}

// The upper limit is applied before the minimum, so the minimum wins when they conflict: an upper
// limit of 200 kbps and a minimum of 300 give 300.
void SendSideBandwidthEstimation::UpdateTargetBitrate(DataRate new_bitrate, Timestamp at_time) {
  new_bitrate = std::min(new_bitrate, GetUpperLimit());
  if (new_bitrate < min_bitrate_configured_) {
    MaybeLogLowBitrateWarning(new_bitrate, at_time);
    new_bitrate = min_bitrate_configured_;
  }
  current_target_ = new_bitrate;
  MaybeLogLossBasedEvent(at_time);
}

void SendSideBandwidthEstimation::ApplyTargetLimits(Timestamp at_time) {
  UpdateTargetBitrate(current_target_, at_time);
}

}  // namespace webrtc
