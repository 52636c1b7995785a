// The acknowledged-throughput estimator used when the robust one is switched
// off: every acknowledged packet (with the data that was unacknowledged
// before it) goes through the windowed BitrateEstimator.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/bitrate_estimator.h"

namespace webrtc {

class AcknowledgedBitrateEstimator final : public AcknowledgedBitrateEstimatorInterface {
 public:
  explicit AcknowledgedBitrateEstimator(const FieldTrialsView& field_trials);
  AcknowledgedBitrateEstimator(const FieldTrialsView& field_trials, std::unique_ptr<BitrateEstimator> estimator);

  void IncomingPacketFeedbackVector(const std::vector<PacketResult>& packet_feedback_vector) override;
  std::optional<DataRate> bitrate() const override { return bitrate_estimator_->bitrate(); }
  std::optional<DataRate> PeekRate() const override { return bitrate_estimator_->PeekRate(); }
  void SetAlr(bool in_alr) override { in_alr_ = in_alr; }
  void SetAlrEndedTime(Timestamp alr_ended_time) override { alr_ended_time_ = alr_ended_time; }

 private:
  std::optional<Timestamp> alr_ended_time_;
  bool in_alr_ = false;
  std::unique_ptr<BitrateEstimator> bitrate_estimator_;
};

}  // namespace webrtc
