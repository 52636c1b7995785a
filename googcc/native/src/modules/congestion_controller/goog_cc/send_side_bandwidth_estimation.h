// The controller's current target rate and everything that may move or cap
// it: the configured limits, the receiver's and the delay-based estimates,
// the classic fraction-lost controller, the loss-based estimator, a
// round-trip-time back-off and the adoption of a finished screen probe.
// Single-threaded, owned by the network controller.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/loss_based_bwe_v2.h"

namespace webrtc {

// Backs the target off while the round trip, corrected by the time since the
// last RTT update, stays above a limit ("WebRTC-Bwe-MaxRttLimit").
class RttBasedBackoff {
 public:
  // A null config keeps the defaults: 3 s limit, factor 0.8, 1 s interval and 5 kbps floor.
  explicit RttBasedBackoff(const FieldTrialsView* key_value_config);

  void UpdatePropagationRtt(Timestamp at_time, TimeDelta propagation_rtt);
  // Called for each sent packet; the send time is what lets the corrected RTT grow while feedback
  // is missing.
  void OnSentPacket(Timestamp send_time) { last_packet_sent_ = send_time; }
  bool IsRttAboveLimit() const { return CorrectedRtt() > rtt_limit_; }
  TimeDelta CorrectedRtt() const;

  // These four settings are filled in by the constructor and read directly by
  // SendSideBandwidthEstimation::UpdateEstimate, which carries out the cut. This class only
  // measures.
  TimeDelta rtt_limit_ = TimeDelta::PlusInfinity();
  double drop_fraction_ = 0.8;
  TimeDelta drop_interval_ = TimeDelta::Seconds(1);
  DataRate bandwidth_floor_ = DataRate::KilobitsPerSec(5);

 private:
  // Plus infinity means no update so far and adds no elapsed time. Minus infinity would make the
  // corrected RTT infinite and start the back-off at once.
  Timestamp last_propagation_rtt_update_ = Timestamp::PlusInfinity();
  TimeDelta last_propagation_rtt_ = TimeDelta::Zero();
  Timestamp last_packet_sent_ = Timestamp::MinusInfinity();
};

// Setters and feedback calls take the current time as an argument and no clock is read, so callers
// must pass times from one common time base.
class SendSideBandwidthEstimation {
 public:
  SendSideBandwidthEstimation(const FieldTrialsView* key_value_config, RtcEventLog* event_log);

  void OnRouteChange();
  void SetBitrates(std::optional<DataRate> send_bitrate, DataRate min_bitrate, DataRate max_bitrate, Timestamp at_time);
  void SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate);
  // Jumps to the given rate within the configured limits, dropping the delay-based limit and the
  // history of recent targets.
  void SetSendBitrate(DataRate bitrate, Timestamp at_time);
  // For this and the delay-based estimate, zero lifts the limit; it does not stop sending.
  void UpdateReceiverEstimate(Timestamp at_time, DataRate bandwidth);
  void UpdateDelayBasedEstimate(Timestamp at_time, DataRate bitrate);
  void SetAcknowledgedRate(std::optional<DataRate> acknowledged_rate, Timestamp at_time);
  // `packets_lost` is the receiver's cumulative count and may be negative.
  void UpdatePacketsLost(int64_t packets_lost, int64_t number_of_packets, Timestamp at_time);
  void UpdateRtt(TimeDelta rtt, Timestamp at_time);
  void UpdatePropagationRtt(Timestamp at_time, TimeDelta propagation_rtt);
  void OnSentPacket(const SentPacket& sent_packet);
  void UpdateLossBasedEstimator(const TransportPacketsFeedback& report, BandwidthUsage delay_detector_state,
                                std::optional<DataRate> probe_bitrate, bool in_alr);
  // Also called internally after a complete loss report and after feedback to the loss-based
  // estimator.
  void UpdateEstimate(Timestamp at_time);
  // Moves the target to a finished screen probe at once when every limit and
  // the loss-based estimator agree; false changes nothing.
  bool AdoptScreenProbe(DataRate probe_rate, DataRate delay_based_estimate, DataRate last_published_target,
                        Timestamp at_time);

  // The rate to send at. It can be lower than current_target(), which by default does not include
  // the receiver's limit.
  DataRate target_rate() const;
  LossBasedState loss_based_state() const { return loss_based_state_; }
  uint32_t GetMinBitrate() const { return static_cast<uint32_t>(min_bitrate_configured_.bps()); }
  bool IsRttAboveLimit() const { return rtt_backoff_.IsRttAboveLimit(); }

  // Read by the controller's state report and by tests.
  DataRate current_target() const { return current_target_; }
  // In 1/256 units: 64 means 25% loss.
  uint8_t fraction_loss() const { return last_fraction_loss_; }
  TimeDelta round_trip_time() const { return last_round_trip_time_; }
  DataRate receiver_limit() const { return receiver_limit_; }
  DataRate delay_based_limit() const { return delay_based_limit_; }
  DataRate max_bitrate_configured() const { return max_bitrate_configured_; }
  float low_loss_threshold() const { return low_loss_threshold_; }
  float high_loss_threshold() const { return high_loss_threshold_; }
  DataRate bitrate_threshold() const { return bitrate_threshold_; }
  const std::deque<std::pair<Timestamp, DataRate>>& min_bitrate_history() const { return min_bitrate_history_; }
  // OnRouteChange may replace the estimator, so the reference must not be kept across that call.
  const LossBasedBweV2& loss_based_bandwidth_estimator_v2() const { return *loss_based_bandwidth_estimator_v2_; }

 private:
  bool LossBasedBandwidthEstimatorV2Enabled() const { return loss_based_bandwidth_estimator_v2_->IsEnabled(); }
  bool LossBasedBandwidthEstimatorV2ReadyForUse() const { return loss_based_bandwidth_estimator_v2_->IsReady(); }
  void UpdateUmaStatsPacketsLost(Timestamp at_time, int64_t packets_lost);
  void UpdateMinHistory(Timestamp at_time);
  void ApplyTargetLimits(Timestamp at_time);
  void UpdateTargetBitrate(DataRate new_bitrate, Timestamp at_time);
  DataRate GetUpperLimit() const;
  void MaybeLogLowBitrateWarning(DataRate bitrate, Timestamp at_time);
  void MaybeLogLossBasedEvent(Timestamp at_time);

  // Not owned. It is read again when a route change rebuilds the estimator, so it must outlive
  // this object.
  const FieldTrialsView* key_value_config_;
  // Not owned and may be null, in which case no events are written.
  RtcEventLog* event_log_;
  RttBasedBackoff rtt_backoff_;
  std::unique_ptr<LossBasedBweV2> loss_based_bandwidth_estimator_v2_;

  // Oldest entry first, with strictly rising rates; the front is the base for the next classic
  // increase.
  std::deque<std::pair<Timestamp, DataRate>> min_bitrate_history_;
  // Both counters hold the reports gathered so far, and are zeroed once at least 20 packets are
  // covered.
  int32_t lost_packets_since_last_loss_update_ = 0;
  int32_t expected_packets_since_last_loss_update_ = 0;
  std::optional<DataRate> acknowledged_rate_;
  DataRate current_target_ = DataRate::Zero();
  DataRate last_logged_target_ = DataRate::Zero();
  DataRate min_bitrate_configured_ = DataRate::BitsPerSec(5'000);
  DataRate max_bitrate_configured_ = DataRate::BitsPerSec(1'000'000'000);
  Timestamp last_low_bitrate_log_ = Timestamp::MinusInfinity();
  // Set by a classic loss decrease and cleared by the next complete loss fraction, so one report
  // is not punished twice.
  bool has_decreased_since_last_fraction_loss_ = false;
  // Time of the latest loss report of any size; the next field moves only when enough packets were
  // gathered for a new fraction.
  Timestamp last_loss_feedback_ = Timestamp::MinusInfinity();
  Timestamp last_loss_packet_report_ = Timestamp::MinusInfinity();
  uint8_t last_fraction_loss_ = 0;
  uint8_t last_logged_fraction_loss_ = 0;
  TimeDelta last_round_trip_time_ = TimeDelta::Zero();
  DataRate receiver_limit_ = DataRate::PlusInfinity();
  DataRate delay_based_limit_ = DataRate::PlusInfinity();
  // Shared by the RTT back-off and the classic loss decrease, so a cut by one also delays the
  // other.
  Timestamp time_last_decrease_ = Timestamp::MinusInfinity();
  // Minus infinity until the first loss report; while it is, the start phase goes on.
  Timestamp first_report_time_ = Timestamp::MinusInfinity();
  int initially_lost_packets_ = 0;
  DataRate bitrate_at_2_seconds_ = DataRate::Zero();
  int uma_update_state_ = 0;
  // Becomes nonzero once the initial RTT is recorded; a route change allows another sample.
  int uma_rtt_state_ = 0;
  // One flag per ramp-up metric, so each is recorded once in the lifetime of the object.
  bool rampup_uma_stats_updated_[3] = {false, false, false};
  Timestamp last_rtc_event_log_ = Timestamp::MinusInfinity();
  float low_loss_threshold_ = 0.02F;
  float high_loss_threshold_ = 0.1F;
  // At zero the loss fraction alone decides. A positive value lets targets below it rise whatever
  // the loss and keeps the classic decrease to targets above it.
  DataRate bitrate_threshold_ = DataRate::Zero();
  // Refreshed only when UpdateEstimate takes its result from the loss-based estimator; otherwise
  // it keeps the last state.
  LossBasedState loss_based_state_ = LossBasedState::kDelayBasedEstimate;
  bool disable_receiver_limit_caps_only_ = false;
};

}  // namespace webrtc
