// The input apply half of a host that applies no remote input (no input
// owner is composed): there is nothing to route, hold or release, so every
// decision is answered at once as carried out. Route tables that name
// aimable streams are answered too; holding them would leave every control
// transfer that depends on them to its deadline, and the next viewer's
// session with it. Nothing is recorded: the host may run for weeks.
//
//   RoleAdapter adapter = compose_without_input_owner();   // what such a host runs
#pragma once

#include "host/viewer_control/role_adapter/role_adapter.h"

namespace tavric_host::role_adapter {

class AbsentInput final : public InputApplyHalf {
 public:
  platform::runtime::Task<bool> release_for_handoff(tavric_host_control::ids::AuthorityEpoch epoch) override;
  void apply_routes(pd::ReconcileInputRoutesRequest request,
                    pd::TaskCompleter<pd::InputRoutesOutcome> completer) override;
  void neutralized(pd::NeutralizeRequest request,
                   tavric_host_control::effect::InputNeutralizationDisposition disposition,
                   pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) override;
  void recovered(tavric_host_control::ids::AuthorityEpoch epoch,
                 std::shared_ptr<tavric_host_control::handles::InputRecoveryCommitCheck> commit,
                 pd::TaskCompleter<pd::InputRecoveryOutcome> completer) override;
  void retire_route(pd::RetireRouteRequest route,
                    pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) override;
};

// The role adapter of a host without an input owner: `AbsentInput` behind
// it, and no gamepad manager to hand pads over.
RoleAdapter compose_without_input_owner();

}  // namespace tavric_host::role_adapter
