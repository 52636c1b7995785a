#include "host-control/actor/lifecycle.h"

#include "host-control/actor/cleanup_transfer.h"
#include "host-control/actor/control.h"
#include "host-control/actor/emit.h"
#include "host-control/fault/fault.h"
#include "platform/log/log.h"

namespace tavric_host_control::actor::lifecycle {

namespace {

namespace ph = model::stream::phase;
namespace n = notification;
using model::session::SessionPhase;
using model::session::SessionRecord;

const SessionRecord* find(const HostState& state, ids::SessionId id) {
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : &it->second;
}

std::vector<ids::StreamId> owned_rows(const HostState& state, ids::SessionId session) {
  std::vector<ids::StreamId> out;
  for (const auto& [sid, row] : state.streams) {
    if (row.owner == session) out.push_back(sid);
  }
  return out;
}

bool ending(const SessionRecord* record) { return !record || record->is_terminating(); }

std::uint8_t row_end_cause(const SessionEndCause& cause) {
  switch (cause.kind()) {
    case SessionEndCause::Kind::Authorization: return kEndAuthorizationEnded;
    case SessionEndCause::Kind::HostShutdown: return kEndHostShutdown;
    default: return kEndSessionEnded;
  }
}

}  // namespace

bool running_chain(const model::stream::StreamPhase& phase) noexcept {
  if (phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::ConfirmingRetarget>() ||
      phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    return true;
  }
  const auto* held = phase.get_if<ph::FailedHeld>();
  return held && held->hold == model::stream::Hold::Held;
}

std::uint32_t terminalize_slots(const HostState& state, ids::SessionId session) {
  if (ending(find(state, session))) return 0;
  const auto rows = owned_rows(state, session);
  std::uint32_t slots = 0;
  for (ids::StreamId sid : rows) {
    if (running_chain(state.streams.at(sid).phase)) ++slots;
  }
  slots += consequences::size_upper(state, static_cast<std::uint32_t>(rows.size())).lifecycle;
  const auto& control = state.control;
  const bool stable = control.stable_controller(session);
  if ((stable || control.desires(session)) && state.input_recovery.quarantined) ++slots;
  if (stable) slots += 2;
  if (control.desires(session)) ++slots;  // the transfer's timer, re-armed at its new epoch
  if (control.is_vacant() && elect_survivor(state, session)) slots += control::vacant_promotion_slots(state);
  return slots;
}

Prepared sized_terminalize(const HostState& state, ids::SessionId session, const SessionEndCause& cause,
                           bool root_originated) {
  return Prepared{Arm::of(ArmKind::LifecycleTerminalize, arm_data::Terminalize{session, cause, root_originated}),
                  {},
                  {0, terminalize_slots(state, session)}};
}

Prepared prepare_notification(const HostState& state, const n::BackendNotificationEnvelope& item) {
  if (const auto* transport = std::get_if<n::TransportBinding>(&item.binding)) {
    if (std::holds_alternative<n::TransportEnded>(item.event) ||
        std::holds_alternative<n::TransportObserverLost>(item.event)) {
      return sized_terminalize(state, transport->session, SessionEndCause::transport_ended(), false);
    }
  }
  const auto* task = std::get_if<n::SessionTaskBinding>(&item.binding);
  if (!task || !std::holds_alternative<n::SessionTaskExited>(item.event)) fault::unreachable("routed by prepare");
  const auto* record = find(state, task->session);
  if (!record || record->task != task->task) {
    return Prepared{Arm::of(ArmKind::LifecycleStaleRootExit, arm_data::StaleRootExit{task->session}), {}, {}};
  }
  const std::uint32_t slots = record->is_terminating() ? 0 : terminalize_slots(state, task->session);
  return Prepared{
      Arm::of(ArmKind::LifecycleRootJoined, arm_data::RootJoined{task->session, task->task}), {}, {0, slots}};
}

Prepared prepare_authorization_changed(const HostState& state, const LifecycleEnvelope& item) {
  const auto* changed = std::get_if<command::AuthorizationChanged>(&item.command);
  if (!changed) fault::unreachable("routed by prepare");
  const auto* record = find(state, changed->session);
  if (record && record->incarnation == changed->authorization_incarnation &&
      record->authorization_revision == changed->expected_revision) {
    return sized_terminalize(state, changed->session, SessionEndCause::authorization(changed->transition.reason),
                             false);
  }
  return Prepared{Arm::of(ArmKind::LifecycleStaleAuthorization), {}, {}};
}

TerminalizeDemand terminalize_demand(const HostState& state, ids::SessionId session, bool exclude_desired) {
  TerminalizeDemand demand;
  if (ending(find(state, session))) return demand;
  const auto rows = owned_rows(state, session);
  consequences::Prospect prospect;
  prospect.excluded_session = session;
  for (ids::StreamId sid : rows) {
    const auto& row = state.streams.at(sid);
    if (running_chain(row.phase)) ++prospect.base_effects;
    if (consequences::deliverable(row.phase)) prospect.departing.push_back(sid);
    prospect.unaimed.push_back(sid);
  }
  if (!rows.empty()) {
    prospect.fence_forced = true;
    prospect.rederive = true;
    prospect.workspace = true;
  }
  demand.identities = consequences::apply_demand(state, prospect);
  // Every leaving row's route is retired with an effect of its own.
  demand.identities.effect_ids += rows.size();
  const auto& control = state.control;
  const std::uint64_t q = state.input_recovery.quarantined ? 1 : 0;
  if (control.stable_controller(session)) {
    const std::uint64_t pairs = elect_survivor(state, session) ? 2 : 1;
    demand.identities.effect_ids += 2 + q;
    demand.operations = 1;
    demand.deadline_ids = 1;
    demand.route_revisions = pairs;
    demand.authority_epochs = pairs;
    demand.deadline = true;
  } else if (control.desires(session) && !exclude_desired) {
    // The new epoch's timer: a deadline and its effect.
    demand.identities.effect_ids += q + 1;
    demand.authority_epochs = 1;
    demand.deadline_ids = 1;
    demand.deadline = true;
  } else if (control.is_vacant() && elect_survivor(state, session)) {
    // The viewer left alone is promoted: its grant and the grant's deadline.
    demand.identities.effect_ids += 2 + q;
    demand.operations = 1;
    demand.deadline_ids = 1;
    demand.route_revisions = 1;
    demand.authority_epochs = 1;
    demand.deadline = true;
  }
  return demand;
}

bool admit_terminalize(const HostState& state, ids::SessionId session, ids::Timestamp now, bool exclude_desired,
                       outcome::Decision& decision) {
  const auto demand = terminalize_demand(state, session, exclude_desired);
  if (!demand.identities.admit(state, decision)) return false;
  const std::uint64_t revisions = demand.identities.route_revisions + demand.route_revisions;
  if (!state.next_operation.has_room(demand.operations) || !state.next_route_revision.has_room(revisions) ||
      !state.next_deadline_id.has_room(demand.deadline_ids) ||
      !state.next_authority_epoch.has_room(demand.authority_epochs)) {
    decision.exhausted("control transfer");
    return false;
  }
  if (demand.deadline && !consequences::admits_deadline(now)) {
    decision.exhausted("deadline Timestamp");
    return false;
  }
  return true;
}

void settle_outcome(const model::stream::SettledOutcome& settled, std::optional<outcome::WireReason> reason,
                    const std::vector<ids::StreamId>& streams, outcome::Decision& decision) {
  using K = model::stream::SettledKind;
  const bool ok = settled.kind == K::Succeeded || settled.kind == K::SwapAccepted;
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&settled.outcome.target)) {
    std::vector<ids::StreamId> sids;
    std::optional<outcome::WireReason> why;
    if (ok) {
      sids = streams;
    } else {
      why = settled.kind == K::QueuedDropped ? outcome::WireReason::NoSuchStream : reason;
    }
    // An answer echoes an operation only when the outcome kept it (a swap, an add). A Remove waiter or a
    // primary selection keeps none: its answer is framed under the request's own operation, never under an
    // empty one the viewer's control authority would take for a misrouted reply.
    if (settled.outcome.op) {
      decision.replies.emplace_back(*reply, outcome::StreamAck{*settled.outcome.op, ok, std::move(sids), why});
    } else {
      decision.replies.emplace_back(*reply, outcome::WorkspaceAck{ok, std::move(sids), why});
    }
    return;
  }
  outcome::ReceiptOutcome result{outcome::ReceiptOutcome::Kind::Completed, std::nullopt};
  if (!ok) result = {outcome::ReceiptOutcome::Kind::Refused, outcome::Refusal::SessionTerminal};
  decision.receipts.emplace_back(std::get<ids::ReceiptTarget>(settled.outcome.target), result);
}

std::optional<std::pair<ids::StreamId, ids::Generation>> terminalize_row(HostState& state, ids::StreamId sid,
                                                                         std::uint8_t end_cause,
                                                                         ReservedRegistrations& reserved,
                                                                         outcome::Decision& decision) {
  auto row = state.streams.find(sid);
  if (row == state.streams.end()) fault::fatal("listed above");
  const bool stop_needed = running_chain(row->second.phase);
  std::optional<ids::EffectId> stop_effect;
  if (stop_needed) {
    auto minted = state.next_effect_id.mint();
    if (!minted) {
      decision.exhausted("EffectId");
      return std::nullopt;
    }
    stop_effect = *minted;
  }
  const bool was_deliverable = consequences::deliverable(row->second.phase);
  const ids::Generation generation = row->second.generation;
  auto result = std::move(row->second.phase).terminal_policy(end_cause, stop_effect, std::nullopt);
  if (!result) {
    row->second.phase = std::move(result.error().phase);
    decision.note(outcome::NoteKind::UnderWay, "row already settling");
    return std::nullopt;
  }
  model::stream::Transition transition = std::move(*result);
  bool still_deliverable = false;
  if (transition.next) {
    row->second.phase = std::move(*transition.next);
    still_deliverable = consequences::deliverable(row->second.phase);
    const auto* claimed = row->second.phase.get_if<ph::StoppingClaimed>();
    const auto* released = row->second.phase.get_if<ph::StoppingReleased>();
    if (stop_needed && (claimed || released)) {
      const ids::ChainLease lease = claimed ? claimed->lease : released->lease;
      emit_lifecycle(decision, reserved, *stop_effect, effect::request::StopChain{sid, lease});
    }
  } else {
    state.remove_stream_row(sid);
  }
  if (transition.secondary_permit && state.secondary_in_use > 0) --state.secondary_in_use;
  auto& released = transition.released;
  for (const auto& settled : released.settled) {
    settle_outcome(settled, outcome::WireReason::SessionGone, {sid}, decision);
  }
  for (ids::DeadlineId deadline : released.cancelled_deadlines) {
    decision.directives.emplace_back(effect::directive::CancelDeadline{deadline});
  }
  decision.closed_episodes.insert(decision.closed_episodes.end(), released.retired_episodes.begin(),
                                  released.retired_episodes.end());
  if (was_deliverable && !still_deliverable) return std::make_pair(sid, generation);
  return std::nullopt;
}

void terminalize(HostState& state, ids::SessionId session, const SessionEndCause& cause, bool root_originated,
                 ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  auto it = state.sessions.find(session);
  if (it == state.sessions.end()) {
    decision.note(outcome::NoteKind::StaleInput, "terminal cause for an unknown incarnation");
    return;
  }
  if (it->second.is_terminating()) {
    decision.note(outcome::NoteKind::UnderWay, "session already Terminating");
    return;
  }
  if (!admit_terminalize(state, session, now, false, decision)) return;

  SessionRecord& record = it->second;
  const bool was_stable_controller = state.control.stable_controller(session);
  record.phase = SessionPhase::Terminating;
  record.root_joined = false;
  record.end_cause = cause;
  if (auto reply = std::exchange(record.admission_reply, std::nullopt)) {
    decision.replies.emplace_back(*reply, outcome::AdmissionRefused{outcome::Refusal::SessionTerminal});
  }
  record.in_flight_reconcile.reset();
  if (auto dirty = std::exchange(record.dirty_delivery, std::nullopt); dirty && dirty->slot) {
    reserved.return_optional(*dirty->slot);
  }
  if (auto pending = std::exchange(record.pending_subscription, std::nullopt)) {
    decision.directives.emplace_back(effect::directive::CancelDeadline{pending->deadline});
    if (pending->reply) {
      decision.replies.emplace_back(*pending->reply,
                                    outcome::StreamAck{pending->op, false, {}, outcome::WireReason::SessionGone});
    }
  }
  decision.runtime_commits.emplace_back(
      outcome::runtime_commit::TransitionSessionIngress{record.task, outcome::runtime_commit::IngressState::Revoked});
  decision.runtime_commits.emplace_back(outcome::runtime_commit::AdvanceEgressAdmission{session, {}, {}});
  record.egress_admission.clear();
  record.egress_withheld.clear();
  if (!root_originated) {
    const std::string cause_text = cause.diagnostic();
    TAVRIC_INFO("tavric_host_control::actor::lifecycle",
                "actor terminalized a session it did not own the end of; stopping its task",
                {"session", session.value()}, {"cause", std::string_view(cause_text)});
    decision.directives.emplace_back(effect::directive::StopSessionTask{record.task});
  }

  consequences::ConsequenceSet set;
  for (ids::StreamId sid : owned_rows(state, session)) {
    if (auto ended = terminalize_row(state, sid, row_end_cause(cause), reserved, decision)) {
      set.retired_routes.push_back(*ended);
    }
    if (decision.fatal) return;
  }

  auto& control = state.control;
  if (was_stable_controller) {
    auto survivor = elect_survivor(state, session);
    begin_cleanup_transfer(state, session, survivor ? Successor::Elected : Successor::None, survivor, reserved, now,
                           decision);
  } else if (control.desires(session)) {
    auto epoch = state.next_authority_epoch.mint();
    if (!epoch) {
      decision.exhausted("AuthorityEpoch");
      return;
    }
    control.authority_epoch = *epoch;
    control.desired.reset();
    // The running timer answers to the epoch just left behind.
    control::rearm_transfer_deadline(state, /*cancel_previous=*/true, reserved, now, decision);
  }
  if (decision.fatal) return;
  consequences::follow_retired_routes(set);
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  if (decision.fatal || !control.is_vacant()) return;
  // Nobody was in control and one live, visible viewer is left: it is the
  // only one who can be, so it is promoted as a claim would.
  if (auto lone = elect_survivor(state, session))
    control::begin_vacant_promotion(state, *lone, reserved, now, decision);
}

outcome::Decision commit(HostState& state, const Arm& arm, const effect::Completion* completion,
                         ReservedRegistrations& reserved, ids::Timestamp now) {
  outcome::Decision decision;
  switch (arm.kind) {
    case ArmKind::LifecycleTerminalize: {
      const auto& data = std::get<arm_data::Terminalize>(arm.data);
      terminalize(state, data.session, data.cause, data.root_originated, reserved, now, decision);
      break;
    }
    case ArmKind::LifecycleRootJoined: {
      const auto& data = std::get<arm_data::RootJoined>(arm.data);
      auto it = state.sessions.find(data.session);
      if (it == state.sessions.end()) {
        decision.note(outcome::NoteKind::StaleInput, "SessionTaskExited for an unknown incarnation");
        break;
      }
      if (!it->second.is_terminating()) {
        terminalize(state, data.session,
                    SessionEndCause::session_root(model::session::SessionRootEndReason::SupervisorLost), true, reserved,
                    now, decision);
      }
      it = state.sessions.find(data.session);
      if (it != state.sessions.end() && it->second.is_terminating()) {
        it->second.root_joined = true;
        it->second.lanes.clear();
        decision.runtime_commits.emplace_back(outcome::runtime_commit::RetireRootLanes{data.session, data.task});
      }
      break;
    }
    case ArmKind::LifecycleStaleRootExit:
      decision.note(outcome::NoteKind::StaleInput, "SessionTaskExited lease");
      break;
    case ArmKind::LifecycleStaleAuthorization:
      decision.note(outcome::NoteKind::StaleInput, "AuthorizationChanged revision mismatch");
      break;
    case ArmKind::LifecycleRevocationApplied: {
      const auto* done = completion ? std::get_if<effect::completion::InputRoutesApplied>(completion) : nullptr;
      if (!done) fault::unreachable("prepared with their completion variants");
      commit_revocation_applied(state, *done, reserved, now, decision);
      break;
    }
    case ArmKind::LifecycleNeutralized: {
      const auto* done = completion ? std::get_if<effect::completion::InputNeutralized>(completion) : nullptr;
      if (!done) fault::unreachable("prepared with their completion variants");
      commit_neutralized(state, *done, reserved, now, decision);
      break;
    }
    default: fault::unreachable("routed by prepare");
  }
  return decision;
}

std::vector<FinalizationBlocker> finalization_blockers(const HostState& state, ids::SessionId session) {
  using K = FinalizationBlocker::Kind;
  const auto* record = find(state, session);
  if (!record) return {{K::NoRecord, std::nullopt}};
  std::vector<FinalizationBlocker> out;
  if (!record->is_terminating()) {
    out.push_back({K::NotTerminating, std::nullopt});
  } else if (!record->root_joined) {
    out.push_back({K::RootNotJoined, std::nullopt});
  }
  for (const auto& [sid, row] : state.streams) {
    bool blocks = row.owner == session;
    if (const auto* swap = row.phase.get_if<ph::PendingSwap>()) blocks = blocks || swap->owner == session;
    if (const auto* retry = row.phase.get_if<ph::RetryingSwap>()) blocks = blocks || retry->owner == session;
    if (blocks) out.push_back({K::StreamWork, sid.value()});
  }
  const auto& control = state.control;
  if (control.is_transferring() && (control.retiring == session || control.desired == session)) {
    out.push_back({K::ControlCleanup, std::nullopt});
  }
  if (record->pending_subscription) out.push_back({K::SubscriptionPending, std::nullopt});
  if (record->in_flight_reconcile) out.push_back({K::DeliveryInFlight, std::nullopt});
  for (const auto& [operation, pending] : state.catalog_operations) {
    if (pending.session == session) out.push_back({K::SessionCurrentCatalog, operation.value()});
  }
  return out;
}

void finalize_sweep(HostState& state, outcome::Decision& decision) {
  std::vector<ids::SessionId> removable;
  for (const auto& [id, record] : state.sessions) {
    if (record.is_terminating() && record.root_joined && finalization_blockers(state, id).empty()) {
      removable.push_back(id);
    }
  }
  for (ids::SessionId id : removable) {
    auto node = state.sessions.extract(id);
    if (node.empty()) fault::fatal("no NoRecord blocker");
    decision.directives.emplace_back(effect::directive::ReleaseSessionSlot{node.mapped().slot});
    decision.directives.emplace_back(effect::directive::RemoveJoinedSession{node.mapped().task});
    consequences::publish_status(state, decision);
  }
}

}  // namespace tavric_host_control::actor::lifecycle
