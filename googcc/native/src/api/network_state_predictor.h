// An optional strategy that may override the delay detector's verdict from
// its own view of the link. This system installs none.
#pragma once

#include <cstdint>

#include "googcc/native/src/api/transport/bandwidth_usage.h"

namespace webrtc {

class NetworkStatePredictor {
 public:
  virtual ~NetworkStatePredictor() = default;
  // Returns the predicted state given the detector's own `network_state`.
  virtual BandwidthUsage Update(int64_t send_time_ms, int64_t arrival_time_ms, BandwidthUsage network_state) = 0;
};

}  // namespace webrtc
