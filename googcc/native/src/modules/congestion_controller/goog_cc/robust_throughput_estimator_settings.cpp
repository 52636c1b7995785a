/*
 * Fills the estimator settings from a field trial string and then repairs them. The constructor
 * parses through the bindings made by Parser(), which overwrite the member defaults, and checks
 * the fields in turn. A value outside its range is replaced by a fixed fallback, not moved to the
 * nearest bound. Limits that depend on each other are reconciled only after both have passed their
 * own range check.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator_settings.h"

#include <algorithm>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/experiments/struct_parameters_parser.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {

// The parser holds pointers to this object's fields, so it must not be used after the settings are
// gone or moved elsewhere.
std::unique_ptr<StructParametersParser> RobustThroughputEstimatorSettings::Parser() {
  return StructParametersParser::Create("enabled", &enabled,                          //
                                        "window_packets", &window_packets,            //
                                        "max_window_packets", &max_window_packets,    //
                                        "window_duration", &window_duration,          //
                                        "max_window_duration", &max_window_duration,  //
                                        "required_packets", &required_packets,        //
                                        "unacked_weight", &unacked_weight);
}

RobustThroughputEstimatorSettings::RobustThroughputEstimatorSettings(const FieldTrialsView& field_trials) {
  Parser()->Parse(field_trials.Lookup(kKey));
  // Both bounds are themselves accepted: 10 and 1000 stay, while 5 becomes 20.
  if (window_packets < 10 || 1000 < window_packets) {
    GOOGCC_LOG(LS_WARNING) << "Window size must be between 10 and 1000 packets";
    window_packets = 20;
  }
  if (max_window_packets < 10 || 1000 < max_window_packets) {
    GOOGCC_LOG(LS_WARNING) << "Max window size must be between 10 and 1000 packets";
    max_window_packets = 500;
  }
  // Raises the cap rather than lowering the window: window_packets 600 with the default cap of 500
  // gives a cap of 600.
  max_window_packets = std::max(max_window_packets, window_packets);
  if (required_packets < 10 || 1000 < required_packets) {
    GOOGCC_LOG(LS_WARNING) << "Required number of initial packets must be between 10 and 1000 packets";
    required_packets = 10;
  }
  // Trimming by duration can cut the window down to window_packets, so a higher requirement could
  // leave the estimator without a result.
  required_packets = std::min(required_packets, window_packets);
  if (window_duration < TimeDelta::Millis(100) || TimeDelta::Millis(3000) < window_duration) {
    GOOGCC_LOG(LS_WARNING) << "Window duration must be between 100 and 3000 ms";
    // This fallback differs from the 1 s member default, which applies when the trial does not set
    // the field.
    window_duration = TimeDelta::Millis(750);
  }
  if (max_window_duration < TimeDelta::Seconds(1) || TimeDelta::Seconds(15) < max_window_duration) {
    GOOGCC_LOG(LS_WARNING) << "Max window duration must be between 1 and 15 s";
    max_window_duration = TimeDelta::Seconds(5);
  }
  // The soft span may not exceed the hard one: 3 s with a maximum of 2 s becomes 2 s.
  window_duration = std::min(window_duration, max_window_duration);
  if (unacked_weight < 0.0 || 1.0 < unacked_weight) {
    GOOGCC_LOG(LS_WARNING) << "Weight for prior unacked size must be between 0 and 1.";
    unacked_weight = 1.0;
  }
}

}  // namespace webrtc
