// The primary chain's idle picture-loss trials as a native peer's RTP
// controller reaches them: one `IdlePliSession` per peer, its claims the
// controller's PLI keys, its presentation the peer's ledger.
//
//   keys.idle_trials = capture_idle_trials(chains->primary_chain());  // none while the switch is off
//   auto trials = keys.idle_trials(ledger);                                       // one per peer
#pragma once

#include <memory>

#include "host/capture/capture_mac/idle_pli/idle_pli.h"
#include "host/lanes/lane_pump/native_pump/idle_trials.h"

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::chain_adapter {

// The trials of `primary` with `settings`; none unless the delta trial is on.
lane_pump::native_pump::IdleTrialsFactory capture_idle_trials(std::shared_ptr<capture_mac::chain::CaptureChain> primary,
                                                              capture_mac::idle_pli::Settings settings);
// The same with the switches the process read.
lane_pump::native_pump::IdleTrialsFactory capture_idle_trials(
    std::shared_ptr<capture_mac::chain::CaptureChain> primary);

}  // namespace tavric_host::chain_adapter
