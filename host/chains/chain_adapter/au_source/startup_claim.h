// A native viewer's start-up key claim: the session gate's prepared key
// (a chain record's `PreparedKeyframe`) as the pump's `NativeStartupClaim`,
// whose Actor view is the claim's `PreparedKeyframeView`.
//
//   parts.startup_keys.claim_of = native_startup_claim;   // the gate's SubscriberJoin key, wrapped
//   auto claim = native_startup_claim(gate->prepare_keyframe(KeyframeReason::SubscriberJoin));
//
// A prepared key that is not a chain record's (or none) gives no claim, and
// the pump then asks its ordinary start-up key.
#pragma once

#include <memory>

#include "host/lanes/lane_pump/native_pump/pump_state.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"

namespace tavric_host::chain_adapter::au_source {

std::unique_ptr<lane_pump::native_pump::StartupClaim> native_startup_claim(std::unique_ptr<feedback::PreparedKey> key);

}  // namespace tavric_host::chain_adapter::au_source
