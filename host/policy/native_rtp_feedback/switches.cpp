/*
 * Defines the six switches, each pairing a variable name with the rule that turns its value into a
 * bool.
 */
#include "host/policy/native_rtp_feedback/switches.h"

namespace tavric_host::native_rtp_feedback {
namespace {

// Presence is all that counts, so a diagnostic set to "0" is on.
bool when_set(const platform::env::Value& v) { return v.is_set(); }
bool when_one(const platform::env::Value& v) { return v.text() == "1"; }

}  // namespace

// constinit rules out run-time construction, so static initialisers elsewhere can use a switch
// without depending on their order.
constinit const platform::env::Switch<bool> kReplayDiag("TAVRIC_NATIVE_REPLAY_DIAG", when_set);
constinit const platform::env::Switch<bool> kLowProbeDiag("TAVRIC_NATIVE_LOW_PROBE_DIAG", when_set);
constinit const platform::env::Switch<bool> kStretchedSubset("TAVRIC_NATIVE_STRETCHED_SUBSET", when_one);
constinit const platform::env::Switch<bool> kProbeSafety("TAVRIC_NATIVE_PROBE_SAFETY", when_one);
constinit const platform::env::Switch<bool> kStaleResponse("TAVRIC_NATIVE_STALE_RESPONSE", when_one);
constinit const platform::env::Switch<bool> kLossProbeStartup("TAVRIC_NATIVE_LOSS_PROBE_STARTUP", when_one);

}  // namespace tavric_host::native_rtp_feedback
