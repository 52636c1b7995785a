#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"

#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator_settings.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {

std::unique_ptr<AcknowledgedBitrateEstimatorInterface> AcknowledgedBitrateEstimatorInterface::Create(
    const FieldTrialsView& field_trials) {
  RobustThroughputEstimatorSettings settings(field_trials);
  if (!settings.enabled) {
    GOOGCC_LOG(LS_WARNING) << "Robust throughput estimator cannot be disabled; using it anyway";
  }
  return std::make_unique<RobustThroughputEstimator>(settings);
}

}  // namespace webrtc
