// One row of the loss-based estimator's state as the network controller
// holds it, for the timing diagnostics of the controller session: the keys
// and their values in the order they are written.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_network_control.h"

namespace webrtc {

struct StateField {
  const char* key;
  std::variant<bool, int64_t, double> value;
};

class GoogCcStatePrinter {
 public:
  // Absent or infinite rates and times are -1; without an enabled loss-based
  // estimator its flags are false, its counts and ratios 0 and the rest -1.
  static std::vector<StateField> Read(const GoogCcNetworkController& controller);
};

}  // namespace webrtc
