#include "host-control/actor/reducers.h"

#include "host-control/actor/admission.h"
#include "host-control/actor/cleanup_transfer.h"
#include "host-control/actor/consequences.h"
#include "host-control/actor/control.h"
#include "host-control/actor/delivery.h"
#include "host-control/actor/failures.h"
#include "host-control/actor/host_policy.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/primary.h"
#include "host-control/actor/primary_capture.h"
#include "host-control/actor/stream_events.h"
#include "host-control/actor/workspace.h"
#include "host-control/fault/fault.h"
#include "host-control/invariants/checks/decision_check.h"

namespace tavric_host_control::actor {

namespace {

// A command that reaches no domain's commit is refused, never left unanswered.
void refuse_unbuilt(const command::SessionCommandEnvelope& envelope, outcome::Decision& decision) {
  decision.note(outcome::NoteKind::Bookkeeping, "domain not available");
  if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&envelope.outcome)) {
    decision.receipts.emplace_back(
        *receipt, outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, outcome::Refusal::NotAuthorized});
    return;
  }
  const auto reply = std::get<ids::ReplyTarget>(envelope.outcome);
  auto identity = command::reply_identity(envelope.command);
  if (identity && identity->reply_class != command::ReplyClass::AddOrRemove) {
    decision.replies.emplace_back(reply, outcome::StreamAck{identity->op, false, {}, outcome::WireReason::Unsupported});
  } else {
    decision.replies.emplace_back(reply, outcome::WorkspaceAck{false, {}, outcome::WireReason::Unsupported});
  }
}

}  // namespace

Prepared HostReducers::prepare_session(const HostState& state, const command::SessionCommandEnvelope& envelope) {
  return control::prepare_session(state, envelope);
}
Prepared HostReducers::prepare_admit(const HostState& state, const LifecycleEnvelope& item) {
  return admission::prepare_admit(state, item);
}
Prepared HostReducers::prepare_authorization_changed(const HostState& state, const LifecycleEnvelope& item) {
  return lifecycle::prepare_authorization_changed(state, item);
}
Prepared HostReducers::sized_terminalize(const HostState& state, ids::SessionId session,
                                         const model::session::SessionEndCause& cause, bool root_originated) {
  return lifecycle::sized_terminalize(state, session, cause, root_originated);
}
Prepared HostReducers::prepare_stop(const HostState& state, const LifecycleEnvelope& item) {
  return host_policy::prepare_stop(state, item);
}
Prepared HostReducers::prepare_secure(const HostState& state, const LifecycleEnvelope& item) {
  return host_policy::prepare_secure(state, item);
}
Prepared HostReducers::prepare_catalog_ready(const HostState& state, const effect::completion::CatalogReady& done) {
  return workspace::prepare_catalog_ready(state, done);
}
Prepared HostReducers::prepare_secondary_start(const HostState& state, const effect::Completion& completion) {
  return workspace::prepare_secondary_start(state, completion);
}
Prepared HostReducers::prepare_stream_completion(const HostState& state, const effect::Completion& completion) {
  return stream_events::prepare_completion(state, completion);
}
Prepared HostReducers::prepare_reconcile(const HostState& state, const effect::Completion& completion) {
  return delivery::prepare_reconcile(state, completion);
}
Prepared HostReducers::prepare_grant_applied(const HostState& state,
                                             const effect::completion::InputRoutesApplied& done) {
  return admission::prepare_grant_applied(state, done);
}
Prepared HostReducers::prepare_neutralized(const HostState& state, const effect::completion::InputNeutralized& done) {
  return lifecycle::prepare_neutralized(state, done);
}
Prepared HostReducers::prepare_transfer_timeout(const HostState& state,
                                                const effect::completion::DeadlineElapsed& done) {
  return control::prepare_transfer_timeout(state, done);
}
Prepared HostReducers::prepare_sub_deadline(const HostState& state, const effect::completion::DeadlineElapsed& done) {
  return delivery::prepare_sub_deadline(state, done);
}
Prepared HostReducers::prepare_confirm_deadline(const HostState& state,
                                                const effect::completion::DeadlineElapsed& done) {
  return stream_events::prepare_confirm_deadline(state, done);
}
Prepared HostReducers::prepare_failure(const HostState& state, const effect::completion::EffectFailed& done) {
  return failures::prepare(state, done, *this);
}
Prepared HostReducers::prepare_chain_notification(const HostState& state,
                                                  const notification::BackendNotificationEnvelope& item) {
  return stream_events::prepare_chain_notification(state, item);
}
Prepared HostReducers::prepare_lane_terminal(const HostState& state,
                                             const notification::BackendNotificationEnvelope& item) {
  return delivery::prepare_lane_terminal(state, item);
}
Prepared HostReducers::prepare_lifecycle_notification(const HostState& state,
                                                      const notification::BackendNotificationEnvelope& item) {
  return lifecycle::prepare_notification(state, item);
}

effect::EffectSlotRequest HostReducers::consequences_size_upper(const HostState& state, std::size_t rows) {
  return consequences::size_upper(state, static_cast<std::uint32_t>(rows));
}
bool HostReducers::primary_capture_stop_due(const HostState& state) { return primary_capture::stop_due(state); }
bool HostReducers::primary_demand_holds(const HostState& state) { return primary::demand_holds(state); }
std::uint32_t HostReducers::control_rest_slots(const HostState& state) { return lifecycle::rest_slots(state); }
std::optional<ids::SessionId> HostReducers::grant_target(const HostState& state,
                                                         const effect::completion::InputRoutesApplied& done) {
  return admission::grant_target(state, done);
}

outcome::Decision HostReducers::commit(HostState& state, DomainPlan&& plan, ReservedRegistrations& reserved,
                                       ids::Timestamp now) {
  const ArmKind kind = plan.arm.kind;
  auto* session = std::get_if<command::SessionCommandEnvelope>(&plan.payload);
  auto* lifecycle_item = std::get_if<LifecycleEnvelope>(&plan.payload);
  auto* completion = std::get_if<effect::Completion>(&plan.payload);
  auto* note = std::get_if<notification::BackendNotificationEnvelope>(&plan.payload);
  switch (plan.domain) {
    case Domain::Control:
      if (kind == ArmKind::ControlTransferTimeout) {
        outcome::Decision decision;
        const auto& activating = std::get<arm_data::Activating>(plan.arm.data).activating;
        control::commit_transfer_timeout(state, std::get<effect::completion::DeadlineElapsed>(*completion), activating,
                                         reserved, now, decision);
        return decision;
      }
      return control::commit_command(state, kind, *session, reserved, now);
    case Domain::Admission:
      if (kind == ArmKind::AdmissionAdmit) return admission::commit_admit(state, *lifecycle_item, reserved, now);
      if (kind == ArmKind::AdmissionDefective) return admission::commit_defective(*lifecycle_item);
      return admission::commit_grant_applied(state, std::get<effect::completion::InputRoutesApplied>(*completion),
                                             reserved, now);
    case Domain::PrimaryCapture:
      if (kind == ArmKind::PrimaryMaintenance) return primary_capture::commit_maintenance(state, reserved);
      if (session) {
        return primary_capture::commit_set_capture(state, *session,
                                                   std::get<command::SetPrimaryCapture>(session->command), reserved);
      }
      break;
    case Domain::Failures:
      if (const auto* failed = completion ? std::get_if<effect::completion::EffectFailed>(completion) : nullptr) {
        return failures::commit(state, *failed, reserved, now, *this);
      }
      fault::unreachable("prepared as EffectFailed");
    case Domain::PrimarySelect:
    case Domain::Workspace: return workspace::commit(state, plan, reserved, now, *this);
    case Domain::Lifecycle: return lifecycle::commit(state, plan.arm, completion, reserved, now);
    case Domain::Primary: return primary::commit(state, kind, completion, note, reserved);
    case Domain::StreamEvents:
      if (note != nullptr && kind == ArmKind::StreamChain) {
        return stream_events::commit_chain_notification(state, *note, std::get<arm_data::Demand>(plan.arm.data).demand,
                                                        reserved, *this);
      }
      if (completion != nullptr && kind == ArmKind::StreamRetarget) {
        return stream_events::commit_retarget_finished(
            state, std::get<effect::completion::RetargetFinished>(*completion), reserved, now, *this);
      }
      if (completion != nullptr && kind == ArmKind::StreamStopped) {
        return stream_events::commit_chain_stopped(state, std::get<effect::completion::ChainStopped>(*completion),
                                                   reserved, *this);
      }
      if (completion != nullptr && kind == ArmKind::StreamConfirmDeadline) {
        return stream_events::commit_confirm_deadline(state, std::get<effect::completion::DeadlineElapsed>(*completion),
                                                      std::get<arm_data::Owned>(plan.arm.data).owned, reserved, *this);
      }
      break;
    case Domain::Delivery:
      if (session) return delivery::commit_command(state, kind, *session, reserved, now);
      if (completion) return delivery::commit_completion(state, kind, *completion, reserved, now);
      return delivery::commit_lane_terminal(state, *note, std::get<arm_data::LaneDemand>(plan.arm.data).demand,
                                            reserved, now, *this);
    case Domain::HostPolicy:
      if (kind == ArmKind::HostPolicyStop && lifecycle_item) {
        return host_policy::commit_stop(state, *lifecycle_item, reserved, now);
      }
      if (kind == ArmKind::HostPolicyStopDeadline && completion) {
        return host_policy::commit_stop_deadline(state, *completion);
      }
      if (kind == ArmKind::HostPolicySecure && lifecycle_item) {
        return host_policy::commit_secure(state, *lifecycle_item, reserved);
      }
      if (kind == ArmKind::HostPolicySecureEpisode && completion) {
        return host_policy::commit_secure_episode(state, *completion, reserved);
      }
      if (kind == ArmKind::HostPolicyInputFact && lifecycle_item) {
        return host_policy::commit_input_fact(state, *lifecycle_item, reserved);
      }
      if (kind == ArmKind::HostPolicyInputRecovered && completion) {
        return host_policy::commit_input_recovered(state, *completion);
      }
      // The shutdown changes nothing here: the runtime carries it out.
      if (kind == ArmKind::HostPolicyShutdown) return outcome::Decision{};
      break;
    default: break;
  }
  // An arm its domain does not commit (the note plans among them).
  outcome::Decision decision;
  if (session) {
    refuse_unbuilt(*session, decision);
  } else {
    decision.note(outcome::NoteKind::Bookkeeping, "domain not available");
  }
  return decision;
}

void HostReducers::mint_input_recovery(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision) {
  host_policy::mint_input_recovery(state, reserved, decision);
}

void HostReducers::finalize_sweep(HostState& state, outcome::Decision& decision) {
  lifecycle::finalize_sweep(state, decision);
}

std::optional<SoleNativeStartup> HostReducers::sole_native_startup(const HostState& state) {
  auto sole = primary::sole_native_startup(state);
  if (!sole) return std::nullopt;
  return SoleNativeStartup{sole->session,
                           command::NativeCaptureStartup{sole->startup.reservation, sole->startup.initial_bps}};
}

std::vector<invariants::Violation> HostReducers::debug_check_decision_after_commit(const HostState& state,
                                                                                   const outcome::Decision& decision) {
  std::vector<invariants::Violation> out = invariants::debug_check_decision_after_commit(state, decision);
  out.reserve(out.size() + decision.violations.size());
  for (std::string_view violation : decision.violations) out.push_back({0, std::string(violation), {}});
  return out;
}

void HostReducers::settle_outcome(const model::stream::SettledOutcome& settled,
                                  std::optional<outcome::WireReason> failure_reason,
                                  const std::vector<ids::StreamId>& success_sids, outcome::Decision& decision) {
  lifecycle::settle_outcome(settled, failure_reason, success_sids, decision);
}

}  // namespace tavric_host_control::actor
