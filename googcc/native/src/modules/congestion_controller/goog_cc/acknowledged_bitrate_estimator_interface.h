// Estimators of the throughput the receiver acknowledges, fed with every
// transport feedback report.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

class FieldTrialsView;

class AcknowledgedBitrateEstimatorInterface {
 public:
  // The robust estimator unless its settings switch it off, then the
  // windowed AcknowledgedBitrateEstimator.
  static std::unique_ptr<AcknowledgedBitrateEstimatorInterface> Create(const FieldTrialsView& field_trials);

  virtual ~AcknowledgedBitrateEstimatorInterface() = default;

  // `packet_feedback_vector` is sorted by receive time.
  virtual void IncomingPacketFeedbackVector(const std::vector<PacketResult>& packet_feedback_vector) = 0;
  virtual std::optional<DataRate> bitrate() const = 0;
  virtual std::optional<DataRate> PeekRate() const = 0;
  virtual void SetAlr(bool in_alr) = 0;
  virtual void SetAlrEndedTime(Timestamp alr_ended_time) = 0;
};

}  // namespace webrtc
