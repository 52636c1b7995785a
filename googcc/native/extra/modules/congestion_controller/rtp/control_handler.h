// The filter between the network controller's target rate and the encoder:
// pauses the encoder (target 0) while the network is unavailable or the
// pacer's queue would take more than two seconds to drain, and reports a
// target only when it changed.
#pragma once

#include <cstdint>
#include <optional>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/time_delta.h"

namespace webrtc {

class CongestionControlHandler {
 public:
  static constexpr int64_t kMaxPacerQueueMs = 2000;

  CongestionControlHandler() = default;
  CongestionControlHandler(const CongestionControlHandler&) = delete;
  CongestionControlHandler& operator=(const CongestionControlHandler&) = delete;

  void SetTargetRate(TargetTransferRate new_target_rate);
  void SetNetworkAvailability(bool network_available);
  void SetPacerQueue(TimeDelta expected_queue_time);
  std::optional<TargetTransferRate> GetUpdate();

 private:
  std::optional<TargetTransferRate> last_incoming_;
  std::optional<TargetTransferRate> last_reported_;
  bool network_available_ = true;
  bool encoder_paused_in_last_report_ = false;
  int64_t pacer_expected_queue_ms_ = 0;
};

}  // namespace webrtc
