// The pump's native recovery attempts: the viewer's key request starts one.
// The pump tells it of each admitted unit, of a key's first packet and of
// its complete write, and polls it every turn; its errors end the pump.
#include "host/lanes/lane_pump/native_pump/local_pump.h"

namespace tavric_host::lane_pump::native_pump {

void LocalPump::arm_recoveries() {
  if (!presentation_ || deps_.packetization.codec == native_payload::NativeCodec::Av1) return;
  recoveries_ = RecoveryAttempts(std::exchange(deps_.recovery_watch, std::nullopt), std::move(deps_.arm_recovery),
                                 &**presentation_);
}

void LocalPump::client_key_request() {
  // The viewer cannot show a delta until the key comes: none queued ahead of
  // it is worth the wire time.
  ingress_.skip_to_recovery_key();
  if (!recoveries_.enabled()) {
    request_key(KeyReason::NativeClientRequest);
    return;
  }
  ++counters_.key_requests;
  (void)recoveries_.request_observed(KeyReason::NativeClientRequest, rt::now());
}

}  // namespace tavric_host::lane_pump::native_pump
