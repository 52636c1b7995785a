// What the delay-based estimator hands its rate controller per update.
#pragma once

#include <optional>

#include "googcc/native/src/api/transport/bandwidth_usage.h"
#include "googcc/native/src/api/units/data_rate.h"

namespace webrtc {

enum class RateControlState { kRcHold = 0, kRcIncrease = 1, kRcDecrease = 2 };

struct RateControlInput {
  RateControlInput(BandwidthUsage bw_state, const std::optional<DataRate>& estimated_throughput)
      : bw_state(bw_state), estimated_throughput(estimated_throughput) {}

  BandwidthUsage bw_state;
  std::optional<DataRate> estimated_throughput;
};

}  // namespace webrtc
