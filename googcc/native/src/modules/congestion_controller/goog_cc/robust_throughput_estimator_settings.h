// Settings of the robust acknowledged-throughput estimator, from the trial
// "WebRTC-Bwe-RobustThroughputEstimatorSettings". Out-of-range values are
// corrected (with a warning) so the estimator always runs with a sane window.
#pragma once

#include <memory>
#include <string_view>

#include "googcc/native/src/api/units/time_delta.h"

namespace webrtc {

class FieldTrialsView;
class StructParametersParser;

struct RobustThroughputEstimatorSettings {
  static constexpr std::string_view kKey = "WebRTC-Bwe-RobustThroughputEstimatorSettings";

  RobustThroughputEstimatorSettings() = default;
  explicit RobustThroughputEstimatorSettings(const FieldTrialsView& field_trials);

  bool enabled = true;
  // Packets kept regardless of window_duration.
  unsigned window_packets = 20;
  // Hard cap on the packets kept.
  unsigned max_window_packets = 500;
  // Span allowed beyond window_packets.
  TimeDelta window_duration = TimeDelta::Seconds(1);
  // Hard cap on the span kept.
  TimeDelta max_window_duration = TimeDelta::Seconds(5);
  // Packets needed before there is an estimate.
  unsigned required_packets = 10;
  // Weight of each packet's prior unacknowledged data, 0..1.
  double unacked_weight = 1.0;

  std::unique_ptr<StructParametersParser> Parser();
};

}  // namespace webrtc
