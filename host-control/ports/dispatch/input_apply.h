// The half of input that carries out the actor's input decisions: the input
// owner's handle in production, the synthetic world without one. Every
// operation answers through the completer it is given; none blocks.
#pragma once

#include <memory>

#include "platform/runtime/task.h"

#include "host-control/effect/effect.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host_control::ports::dispatch {

class InputApplyHalf {
 public:
  virtual ~InputApplyHalf() = default;
  // Resolves true once the outgoing controller's held input is released.
  virtual platform::runtime::Task<bool> release_for_handoff(ids::AuthorityEpoch epoch) = 0;
  virtual void apply_routes(ReconcileInputRoutesRequest request, TaskCompleter<InputRoutesOutcome> completer) = 0;
  virtual void neutralized(NeutralizeRequest request, effect::InputNeutralizationDisposition disposition,
                           TaskCompleter<InputNeutralizationOutcome> completer) = 0;
  virtual void recovered(ids::AuthorityEpoch epoch, std::shared_ptr<handles::InputRecoveryCommitCheck> commit,
                         TaskCompleter<InputRecoveryOutcome> completer) = 0;
  virtual void retire_route(RetireRouteRequest route, TaskCompleter<InputRouteRetirementOutcome> completer) = 0;
};

}  // namespace tavric_host_control::ports::dispatch
