/*
 * Runs packets through group deltas and the trendline detector, and feedback reports through those
 * plus the throughput and rate estimators. A report's received packets are put in arrival order
 * and fed to the detector one at a time. The detector's final state and the acknowledged rate then
 * decide whether the rate controller is updated. Calling the per-packet step directly moves only
 * the detector and leaves the rate alone.
 */
#include "googcc/native/testing/delay_based_pipeline.h"

#include <algorithm>

namespace tavric_googcc::testing {

using webrtc::BandwidthUsage;
using webrtc::DataRate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

DelayBasedPipeline::DelayBasedPipeline(const webrtc::FieldTrialsView& field_trials, DataRate start_rate)
    : inter_arrival_(kSendTimeGroupLength),
      trendline_(field_trials, nullptr),
      aimd_(field_trials, /*send_side=*/true),
      throughput_(webrtc::RobustThroughputEstimatorSettings(field_trials)) {
  aimd_.SetStartBitrate(start_rate);
}

void DelayBasedPipeline::OnPacket(Timestamp send_time, Timestamp arrival_time, Timestamp system_time, size_t size) {
  TimeDelta send_delta = TimeDelta::Zero();
  TimeDelta recv_delta = TimeDelta::Zero();
  int size_delta = 0;
  const bool calculated =
      inter_arrival_.ComputeDeltas(send_time, arrival_time, system_time, size, &send_delta, &recv_delta, &size_delta);
  // Runs for every packet, not just those that complete a group; the last argument tells the
  // detector whether the deltas are a real measurement.
  trendline_.Update(recv_delta.ms<double>(), send_delta.ms<double>(), send_time.ms(), arrival_time.ms(), size,
                    calculated);
  if (calculated && record_) detector_steps_.push_back({send_time, arrival_time, trendline_.State()});
}

DataRate DelayBasedPipeline::OnFeedback(const webrtc::TransportPacketsFeedback& report) {
  // The member vector is cleared rather than rebuilt so its allocation is reused from report to
  // report.
  sorted_.clear();
  for (const auto& result : report.packet_feedbacks) {
    if (result.IsReceived()) sorted_.push_back(result);
  }
  std::sort(sorted_.begin(), sorted_.end(), webrtc::ReceiveTimeOrder());
  // A report holding only losses, or nothing, changes no estimator and adds no rate step.
  if (sorted_.empty()) return aimd_.LatestEstimate();

  for (const auto& result : sorted_) {
    OnPacket(result.sent_packet.send_time, result.receive_time, report.feedback_time,
             static_cast<size_t>(result.sent_packet.size.bytes()));
  }
  throughput_.IncomingPacketFeedbackVector(sorted_);

  const std::optional<DataRate> acked = throughput_.bitrate();
  const BandwidthUsage state = trendline_.State();
  // Read before the update so the recorded step can show the change.
  const DataRate before = aimd_.LatestEstimate();
  // Normal and underuse always update. During overuse an update waits until enough time has
  // passed, using the acknowledged rate for that check when there is one. A held-back update is
  // still recorded, with equal rates before and after.
  const bool update = state != BandwidthUsage::kBwOverusing ||
                      (acked && aimd_.TimeToReduceFurther(report.feedback_time, *acked)) ||
                      (!acked && aimd_.InitialTimeToReduceFurther(report.feedback_time));
  if (update) aimd_.Update(webrtc::RateControlInput(state, acked), report.feedback_time);
  if (record_) rate_steps_.push_back({report.feedback_time, state, acked, before, aimd_.LatestEstimate()});
  return aimd_.LatestEstimate();
}

}  // namespace tavric_googcc::testing
