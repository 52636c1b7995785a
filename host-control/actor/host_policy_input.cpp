// The input authority's quarantine and its recovery.
#include <variant>

#include "host-control/actor/emit.h"
#include "host-control/actor/host_policy.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::host_policy {

outcome::Decision commit_input_fact(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved) {
  const auto* fact = std::get_if<command::InputAuthorityQuarantined>(&item.command);
  if (fact == nullptr) fault::fatal("routed by prepare");
  outcome::Decision decision;
  if (fact->authority_epoch != state.control.authority_epoch) {
    decision.note(outcome::NoteKind::StaleInput, "stale input quarantine epoch");
    return decision;
  }
  auto& recovery = state.input_recovery;
  const bool under_this_epoch = recovery.quarantined && recovery.authority_epoch == fact->authority_epoch;
  if (!(under_this_epoch && recovery.recovery) && !state.next_effect_id.has_room(1)) {
    decision.exhausted("EffectId");
    return decision;
  }
  // A second report under the same epoch keeps the first cause.
  if (!under_this_epoch) {
    recovery = model::host::InputRecovery{true, fact->authority_epoch, fact->cause, std::nullopt};
  }
  mint_input_recovery(state, reserved, decision);
  return decision;
}

void mint_input_recovery(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  auto& recovery = state.input_recovery;
  if (!recovery.quarantined || recovery.recovery || recovery.authority_epoch != state.control.authority_epoch) return;
  const auto effect_id = state.next_effect_id.mint();
  if (!effect_id) {
    decision.exhausted("EffectId");
    return;
  }
  recovery.recovery = *effect_id;
  emit_lifecycle(decision, reserved, *effect_id, effect::request::RecoverInputAuthority{recovery.authority_epoch});
}

outcome::Decision commit_input_recovered(HostState& state, const effect::Completion& completion) {
  const auto* done = std::get_if<effect::completion::InputAuthorityRecovered>(&completion);
  if (done == nullptr) fault::fatal("classified input recovery completion");
  outcome::Decision decision;
  auto& recovery = state.input_recovery;
  if (!recovery.quarantined || recovery.recovery != done->effect || recovery.authority_epoch != done->authority_epoch) {
    decision.note(outcome::NoteKind::StaleInput, "stale input recovery owner");
    return decision;
  }
  recovery = model::host::InputRecovery::healthy();
  // The runtime accepts the recovery's commit only through this settlement.
  decision.settlements.push_back(outcome::Settlement{done->effect, outcome::settlement::InputRecovered{}});
  return decision;
}

}  // namespace tavric_host_control::actor::host_policy
