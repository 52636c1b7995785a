// The delay-based estimation chain as tests and benchmarks drive it:
// inter-arrival grouping -> trendline detector -> AIMD rate control, with the
// robust throughput estimator supplying the acknowledged rate. Every packet
// of a feedback report goes through the detector in receive-time order; the
// rate controller then sees the detector's state once per report. Like the
// controller, it backs off again only once the previous decrease has had
// time to show (AimdRateControl::TimeToReduceFurther).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/transport/bandwidth_usage.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/inter_arrival_delta.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/trendline_estimator.h"
#include "googcc/native/src/modules/remote_bitrate_estimator/aimd_rate_control.h"

namespace tavric_googcc::testing {

class DelayBasedPipeline {
 public:
  // Send-time grouping of the delay-based estimator.
  static constexpr webrtc::TimeDelta kSendTimeGroupLength = webrtc::TimeDelta::Millis(5);

  // One detector update (one packet that completed a group).
  struct DetectorStep {
    webrtc::Timestamp send_time;
    webrtc::Timestamp arrival_time;
    webrtc::BandwidthUsage state;
  };
  // One rate-controller update (one feedback report).
  struct RateStep {
    webrtc::Timestamp at_time;
    webrtc::BandwidthUsage state;
    std::optional<webrtc::DataRate> throughput;
    webrtc::DataRate rate_before;
    webrtc::DataRate rate_after;
  };

  DelayBasedPipeline(const webrtc::FieldTrialsView& field_trials, webrtc::DataRate start_rate);

  // Feeds one report; returns the delay-based rate after it.
  webrtc::DataRate OnFeedback(const webrtc::TransportPacketsFeedback& report);
  // Feeds one packet to the detector only.
  void OnPacket(webrtc::Timestamp send_time, webrtc::Timestamp arrival_time, webrtc::Timestamp system_time,
                size_t size);

  webrtc::BandwidthUsage detector_state() const { return trendline_.State(); }
  webrtc::DataRate rate() const { return aimd_.LatestEstimate(); }
  const webrtc::AimdRateControl& aimd() const { return aimd_; }
  const webrtc::TrendlineEstimator& trendline() const { return trendline_; }
  const webrtc::RobustThroughputEstimator& throughput() const { return throughput_; }

  // Histories are kept only when asked for (benchmarks do not).
  void set_record(bool record) { record_ = record; }
  const std::vector<DetectorStep>& detector_steps() const { return detector_steps_; }
  const std::vector<RateStep>& rate_steps() const { return rate_steps_; }

 private:
  webrtc::InterArrivalDelta inter_arrival_;
  webrtc::TrendlineEstimator trendline_;
  webrtc::AimdRateControl aimd_;
  webrtc::RobustThroughputEstimator throughput_;
  bool record_ = true;
  std::vector<DetectorStep> detector_steps_;
  std::vector<RateStep> rate_steps_;
  std::vector<webrtc::PacketResult> sorted_;
};

}  // namespace tavric_googcc::testing
