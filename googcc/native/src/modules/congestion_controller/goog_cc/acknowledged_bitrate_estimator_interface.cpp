/*
 * Chooses the concrete estimator behind the interface: the trials are parsed into settings, and
 * their enabled flag alone decides which type is built.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"

#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator_settings.h"

namespace webrtc {

std::unique_ptr<AcknowledgedBitrateEstimatorInterface> AcknowledgedBitrateEstimatorInterface::Create(
    const FieldTrialsView& field_trials) {
  RobustThroughputEstimatorSettings settings(field_trials);
  if (settings.enabled) return std::make_unique<RobustThroughputEstimator>(settings);
  // This branch passes on the trials themselves; the parsed settings are dropped on return.
  return std::make_unique<AcknowledgedBitrateEstimator>(field_trials);
}

}  // namespace webrtc
