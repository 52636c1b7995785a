// The environment switches of the native send ledger, each read once per
// process. The diagnostic ones are on when set to any value (empty too, or
// not valid text); the behaviour ones only when exactly "1".
//
//   if (native_rtp_feedback::replay_diag()) ...
//   { platform::env::Switch<bool>::ScopedOverride on(native_rtp_feedback::kReplayDiag, true); ... }
#pragma once

#include "host/policy/native_feedback_diag/native_feedback_diag.h"
#include "platform/env/env.h"

namespace tavric_host::native_rtp_feedback {

extern const platform::env::Switch<bool> kReplayDiag;        // TAVRIC_NATIVE_REPLAY_DIAG
extern const platform::env::Switch<bool> kLowProbeDiag;      // TAVRIC_NATIVE_LOW_PROBE_DIAG
extern const platform::env::Switch<bool> kStretchedSubset;   // TAVRIC_NATIVE_STRETCHED_SUBSET
extern const platform::env::Switch<bool> kProbeSafety;       // TAVRIC_NATIVE_PROBE_SAFETY
extern const platform::env::Switch<bool> kStaleResponse;     // TAVRIC_NATIVE_STALE_RESPONSE
extern const platform::env::Switch<bool> kLossProbeStartup;  // TAVRIC_NATIVE_LOSS_PROBE_STARTUP

inline bool replay_diag() { return kReplayDiag.get(); }
// TAVRIC_NATIVE_FEEDBACK_TIMING_DIAG is the presentation-feedback trace's
// switch too: one reading for both.
inline bool feedback_timing_diag() { return native_feedback_diag::enabled(); }
inline bool low_probe_diag() { return kLowProbeDiag.get(); }
inline bool stretched_subset() { return kStretchedSubset.get(); }
inline bool probe_safety() { return kProbeSafety.get(); }
inline bool stale_response() { return kStaleResponse.get(); }
inline bool loss_probe_startup() { return kLossProbeStartup.get(); }

}  // namespace tavric_host::native_rtp_feedback
