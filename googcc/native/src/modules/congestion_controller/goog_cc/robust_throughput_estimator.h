// Acknowledged throughput from transport feedback: a window of recently
// received packets, ordered by receive time, reports the lower of the rate at
// which they were sent and the rate at which they arrived. The largest
// receive gap counts only as long as the second largest, so a single stall
// does not halve the estimate.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator_settings.h"

namespace webrtc {

class RobustThroughputEstimator final : public AcknowledgedBitrateEstimatorInterface {
 public:
  explicit RobustThroughputEstimator(const RobustThroughputEstimatorSettings& settings);

  void IncomingPacketFeedbackVector(const std::vector<PacketResult>& packet_feedback_vector) override;
  std::optional<DataRate> bitrate() const override;
  std::optional<DataRate> PeekRate() const override { return bitrate(); }
  void SetAlr(bool /*in_alr*/) override {}
  void SetAlrEndedTime(Timestamp /*alr_ended_time*/) override {}

  size_t window_size_for_test() const { return window_.size(); }

 private:
  bool FirstPacketOutsideWindow() const;

  const RobustThroughputEstimatorSettings settings_;
  std::deque<PacketResult> window_;
  Timestamp latest_discarded_send_time_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc
