#include "host/viewer_control/role_adapter/absent_input.h"

#include <memory>
#include <utility>

#include "host/viewer_control/role_adapter/handoff.h"

namespace tavric_host::role_adapter {

namespace hc = tavric_host_control;

platform::runtime::Task<bool> AbsentInput::release_for_handoff(hc::ids::AuthorityEpoch) { co_return true; }

void AbsentInput::apply_routes(pd::ReconcileInputRoutesRequest request,
                               pd::TaskCompleter<pd::InputRoutesOutcome> completer) {
  std::move(completer).send(pd::InputRoutesOutcome{request.revision, request.authority_epoch});
}

void AbsentInput::neutralized(pd::NeutralizeRequest request, hc::effect::InputNeutralizationDisposition disposition,
                              pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) {
  std::move(completer).send(
      pd::InputNeutralizationOutcome{request.session, request.transfer, request.authority_epoch, disposition});
}

void AbsentInput::recovered(hc::ids::AuthorityEpoch epoch,
                            std::shared_ptr<hc::handles::InputRecoveryCommitCheck> commit,
                            pd::TaskCompleter<pd::InputRecoveryOutcome> completer) {
  std::move(completer).send(pd::InputRecoveryOutcome{epoch, false});
  commit.reset();  // the recovery flag is let go once answered
}

void AbsentInput::retire_route(pd::RetireRouteRequest route,
                               pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) {
  std::move(completer).send(pd::InputRouteRetirementOutcome{route.route.sid, route.route.generation,
                                                            hc::effect::RetirementDisposition::Released});
}

RoleAdapter compose_without_input_owner() {
  return RoleAdapter::compose(std::make_shared<PadlessHandoff>(), std::make_shared<AbsentInput>(), false);
}

}  // namespace tavric_host::role_adapter
