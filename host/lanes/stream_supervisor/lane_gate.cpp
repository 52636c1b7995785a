#include "host/lanes/stream_supervisor/lane_gate.h"

#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/policy/adaptive/forced_key.h"

namespace tavric_host::stream_supervisor {

std::string_view reference_key_text(KeyframeReason reason) noexcept {
  switch (reason) {
    case KeyframeReason::PrimaryStartup:
    case KeyframeReason::SubscriberJoin: return "secondary-subscriber-join";
    case KeyframeReason::CarrierOutage: return "carrier-outage";
    case KeyframeReason::BaseLag: return "secondary-sub-lagged";
    case KeyframeReason::ChromaLag: return "chroma-lagged-resync";
    default: return "pump-start-resume";
  }
}

ReferenceLaneGate::ReferenceLaneGate()
    : ReferenceLaneGate(std::make_shared<capture_mac::chain::ForcedKeyRoute>(),
                        capture_mac::chain::primary_forced_keys()) {}

ReferenceLaneGate::ReferenceLaneGate(std::shared_ptr<adaptive::KeyframeHooks> keys,
                                     std::shared_ptr<chain_api::ForcedKeyCount> count)
    : keys_(std::move(keys)), count_(std::move(count)) {}

bool ReferenceLaneGate::request_keyframe(std::uint32_t sid, KeyframeReason reason) {
  adaptive::force_zc_keyframe_why(reference_key_text(reason), adaptive::KfTarget::stream(sid), keys_.get(), *count_);
  return true;
}

}  // namespace tavric_host::stream_supervisor
