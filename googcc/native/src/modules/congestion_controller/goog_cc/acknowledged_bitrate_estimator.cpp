/*
 * Passes feedback packets to the bitrate estimator in the order given. An end time stored by
 * SetAlrEndedTime stays pending until a packet sent strictly after it arrives, which may be in a
 * later feedback vector.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"

#include <utility>

namespace webrtc {

AcknowledgedBitrateEstimator::AcknowledgedBitrateEstimator(const FieldTrialsView& field_trials)
    : AcknowledgedBitrateEstimator(field_trials, std::make_unique<BitrateEstimator>(field_trials)) {}

// Takes ownership of the estimator, which must not be null because it is dereferenced unchecked.
AcknowledgedBitrateEstimator::AcknowledgedBitrateEstimator(const FieldTrialsView& /*field_trials*/,
                                                           std::unique_ptr<BitrateEstimator> estimator)
    : bitrate_estimator_(std::move(estimator)) {}

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(
    const std::vector<PacketResult>& packet_feedback_vector) {
  for (const auto& packet : packet_feedback_vector) {
    // The first packet sent after an application-limited period ends may
    // see a very different rate.
    if (alr_ended_time_ && packet.sent_packet.send_time > *alr_ended_time_) {
      bitrate_estimator_->ExpectFastRateChange();
      // Cleared so that one period's end is announced only once, and before that packet's own
      // Update.
      alr_ended_time_.reset();
    }
    const DataSize acknowledged = packet.sent_packet.size + packet.sent_packet.prior_unacked_data;
    bitrate_estimator_->Update(packet.receive_time, acknowledged, in_alr_);
  }
}

}  // namespace webrtc
