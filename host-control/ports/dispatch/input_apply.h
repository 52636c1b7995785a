// The half of input that carries out the actor's input decisions: the input
// owner's handle in production, the synthetic world without one. Every
// operation answers through the completer it is given; none blocks.
#pragma once

#include <memory>

#include "platform/runtime/task.h"

#include "host-control/effect/effect.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host::role_adapter {

namespace pd = tavric_host_control::ports::dispatch;

class InputApplyHalf {
 public:
  virtual ~InputApplyHalf() = default;
  // Resolves true once the outgoing controller's held input is released.
  virtual platform::runtime::Task<bool> release_for_handoff(tavric_host_control::ids::AuthorityEpoch epoch) = 0;
  virtual void apply_routes(pd::ReconcileInputRoutesRequest request,
                            pd::TaskCompleter<pd::InputRoutesOutcome> completer) = 0;
  virtual void neutralized(pd::NeutralizeRequest request,
                           tavric_host_control::effect::InputNeutralizationDisposition disposition,
                           pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) = 0;
  virtual void recovered(tavric_host_control::ids::AuthorityEpoch epoch,
                         std::shared_ptr<tavric_host_control::handles::InputRecoveryCommitCheck> commit,
                         pd::TaskCompleter<pd::InputRecoveryOutcome> completer) = 0;
  virtual void retire_route(pd::RetireRouteRequest route,
                            pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) = 0;
};

}  // namespace tavric_host::role_adapter
