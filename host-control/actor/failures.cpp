#include "host-control/actor/failures.h"

#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/delivery.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/stream_events.h"
#include "host-control/actor/workspace.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::failures {

namespace {

namespace b = effect::binding;
namespace c = effect::completion;
namespace ph = model::stream::phase;
using effect::EffectFailureReason;
using model::session::SessionEndCause;
using outcome::NoteKind;

c::ChainStartFailed as_start_failure(const c::EffectFailed& done, const b::ChainStart& start) {
  return c::ChainStartFailed{done.effect,
                             start.sid,
                             start.generation,
                             start.operation,
                             start.stop_epoch,
                             start.secure_epoch,
                             model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed,
                                                              std::string(failure_note(done.reason)))};
}

// The arm the pipeline would give the completion the failure stands for.
Prepared nested_prepare(const HostState& state, const effect::Completion& completion, DomainReducers& domains) {
  if (const auto* failed = std::get_if<c::ChainStartFailed>(&completion)) {
    if (failed->sid == ids::kPrimaryStream) return Prepared{Arm::of(ArmKind::PrimaryBootstrapFailed), {}, {}};
    return domains.prepare_secondary_start(state, completion);
  }
  const auto& elapsed = std::get<c::DeadlineElapsed>(completion);
  if (std::holds_alternative<effect::owner::RemoveBound>(elapsed.owner)) {
    return Prepared{Arm::of(ArmKind::WorkspaceRemoveDeadline), {}, {}};
  }
  if (std::holds_alternative<effect::owner::HostStop>(elapsed.owner)) {
    return Prepared{Arm::of(ArmKind::HostPolicyStopDeadline), {}, {}};
  }
  if (std::holds_alternative<effect::owner::ControlTransfer>(elapsed.owner)) {
    return domains.prepare_transfer_timeout(state, elapsed);
  }
  if (std::holds_alternative<effect::owner::Subscription>(elapsed.owner)) {
    return domains.prepare_sub_deadline(state, elapsed);
  }
  return domains.prepare_confirm_deadline(state, elapsed);
}

// The completion a failed start or a failed deadline stands for, if it is one.
std::optional<effect::Completion> stands_for(const c::EffectFailed& done) {
  if (const auto* start = std::get_if<b::ChainStart>(&done.binding)) {
    return effect::Completion{as_start_failure(done, *start)};
  }
  if (const auto* deadline = std::get_if<b::Deadline>(&done.binding)) {
    // A deadline that could not be armed behaves as one that elapsed now.
    return effect::Completion{c::DeadlineElapsed{done.effect, deadline->deadline, deadline->owner}};
  }
  return std::nullopt;
}

const model::stream::StreamRecord* retargeting_row(const HostState& state, const b::ChainRetarget& retarget) {
  const auto row = state.streams.find(retarget.sid);
  if (row == state.streams.end()) return nullptr;
  const auto& phase = row->second.phase;
  if (!phase.is<ph::PendingSwap>() && !phase.is<ph::RetryingSwap>()) return nullptr;
  if (phase.current_lease() != retarget.lease || phase.operation() != retarget.operation) return nullptr;
  return &row->second;
}

// The grant stage whose route apply this failure is, while control is transferring.
const model::host::GrantStage* failed_grant(const HostState& state, ids::EffectId effect,
                                            const b::InputRoutes& routes) {
  const auto& control = state.control;
  if (!control.is_transferring() || control.transfer != routes.transfer) return nullptr;
  const auto* grant = std::get_if<model::host::GrantStage>(&control.stage);
  return grant != nullptr && grant->effect == effect ? grant : nullptr;
}

// The transfer's destination when it is still activating: the grant was its
// admission's last step, and it ends with the grant.
std::optional<ids::SessionId> activating_destination(const HostState& state) {
  const auto& desired = state.control.desired;
  if (!desired) return std::nullopt;
  const auto found = state.sessions.find(*desired);
  if (found == state.sessions.end() || found->second.phase != model::session::SessionPhase::Activating) {
    return std::nullopt;
  }
  return desired;
}

const SessionEndCause kControlEnded = SessionEndCause::session_root(model::session::SessionRootEndReason::ControlEnded);

// A grant whose routes could not be applied: the transfer starts over as a
// revocation without destination, so that the fence agrees with the
// installed routes again; an activating destination ends.
void commit_input_routes(HostState& state, const c::EffectFailed& done, const b::InputRoutes& routes,
                         ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  auto& control = state.control;
  if (control.is_transferring() && control.transfer == routes.transfer) {
    if (const auto* revoking = std::get_if<model::host::RevocationStage>(&control.stage);
        revoking != nullptr && revoking->effect == done.effect) {
      // Nothing is left to fall back to: the routes installed are unknown.
      decision.fail(outcome::FatalReason::invariant_violation("input authority effect failed"));
      return;
    }
  }
  if (failed_grant(state, done.effect, routes) == nullptr) {
    decision.note(NoteKind::StaleInput, "EffectFailed route apply");
    return;
  }
  lifecycle::TerminalizeDemand demand;
  if (control.desired) demand = lifecycle::terminalize_demand(state, *control.desired, false);
  const std::uint64_t revisions = demand.identities.route_revisions + demand.route_revisions + 1;
  if (!state.next_authority_epoch.has_room(demand.authority_epochs + 1) ||
      !state.next_route_revision.has_room(revisions) ||
      !state.next_effect_id.has_room(demand.identities.effect_ids + 1)) {
    decision.exhausted("route revision");
    return;
  }
  if (!demand.identities.admit(state, decision)) return;
  if (!state.next_operation.has_room(demand.operations) || !state.next_deadline_id.has_room(demand.deadline_ids)) {
    decision.exhausted("EffectId");
    return;
  }
  if (demand.deadline && !consequences::admits_deadline(now)) {
    decision.exhausted("deadline Timestamp");
    return;
  }
  const auto ending = activating_destination(state);
  const auto epoch = state.next_authority_epoch.mint();
  const auto revision = state.next_route_revision.mint();
  const auto effect_id = state.next_effect_id.mint();
  if (!epoch || !revision || !effect_id) {
    fault::unreachable("admitted above over unchanged state (D-88.2)");
  }
  // Asking again at rest would meet the same refusal: the viewer gets
  // control again only the ordinary ways (a claim, a visibility change).
  control.passed_over = control.desired;
  control.desired.reset();
  control.authority_epoch = *epoch;
  control.stage = model::host::RevocationStage{*effect_id, *revision, control.retiring.has_value()};
  auto snapshot = consequences::advance_fence(state, *revision, *epoch, std::nullopt, decision);
  emit_lifecycle(decision, reserved, *effect_id,
                 effect::request::ReconcileInputRoutes{false, control.transfer, std::nullopt, *revision, *epoch,
                                                       consequences::sids_of(snapshot.aimable)});
  if (ending) lifecycle::terminalize(state, *ending, kControlEnded, false, reserved, now, decision);
}

void commit_neutralize(const HostState& state, const c::EffectFailed& done, const b::Neutralize& neutralize,
                       outcome::Decision& decision) {
  const auto& control = state.control;
  const auto* stage = std::get_if<model::host::NeutralizeStage>(&control.stage);
  if (control.is_transferring() && control.transfer == neutralize.transfer && stage != nullptr &&
      stage->effect == done.effect) {
    // The former controller's held input may still be down: no stage can follow.
    decision.fail(outcome::FatalReason::invariant_violation("input authority effect failed"));
    return;
  }
  decision.note(NoteKind::StaleInput, "EffectFailed neutralize");
}

void commit_egress(HostState& state, const c::EffectFailed& done, const b::Egress& egress,
                   ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision) {
  const auto found = state.sessions.find(egress.session);
  if (found == state.sessions.end() || found->second.is_terminating() ||
      !delivery::reconcile_in_flight(state, egress.session, egress.task, done.effect, egress.generation)) {
    decision.note(NoteKind::StaleInput, "EffectFailed egress owner");
    return;
  }
  delivery::end_failed_reconcile(state, egress.session, egress.generation, reserved, now, decision);
}

void commit_catalog(HostState& state, const b::Catalog& catalog, outcome::Decision& decision) {
  auto found = state.catalog_operations.find(catalog.operation);
  if (found == state.catalog_operations.end()) {
    decision.note(NoteKind::StaleInput, "EffectFailed catalog");
    return;
  }
  const auto outcome = found->second.outcome;
  state.catalog_operations.erase(found);
  if (!outcome) return;
  if (std::holds_alternative<ids::ReplyTarget>(*outcome)) {
    workspace::refuse_ack(*outcome, outcome::WireReason::Internal, std::nullopt, decision);
  } else {
    workspace::refuse_catalog(*outcome, outcome::Refusal::SessionTerminal, decision);
  }
}

void commit_retarget(HostState& state, const c::EffectFailed& done, const b::ChainRetarget& retarget,
                     ReservedRegistrations& reserved, outcome::Decision& decision, DomainReducers& domains) {
  const auto* row = retargeting_row(state, retarget);
  if (row == nullptr) {
    decision.note(NoteKind::StaleInput, "EffectFailed retarget");
    return;
  }
  const bool stays = no_move(done.reason);
  const auto prospect = row->phase.retarget_effect_failed_prospect(stays);
  const auto identity = consequences::apply_demand(
      state, consequences::Prospect::for_row_change(*row, prospect.live, prospect.running, row->generation,
                                                    state.secure_desktop_active));
  if (!identity.admit(state, decision)) return;
  std::optional<ids::EffectId> stop;
  if (!stays) {
    auto minted = state.next_effect_id.mint();
    if (!minted) {
      decision.exhausted("EffectId");
      return;
    }
    stop = *minted;
  }
  auto& record = state.streams.at(retarget.sid);
  const bool was_not_live = !stream_events::row_live(record.phase);
  auto result = std::move(record.phase).retarget_effect_failed(retarget.lease, retarget.operation, stays, stop);
  if (!result) {
    record.phase = std::move(result.error().phase);
    decision.note(NoteKind::StaleInput, "EffectFailed retarget identity");
    return;
  }
  const auto installed = stream_events::apply_row_transition(state, retarget.sid, was_not_live,
                                                             std::move(result.value()), {}, decision, domains);
  if (stop) {
    const auto kept = state.streams.find(retarget.sid);
    if (kept != state.streams.end() &&
        (kept->second.phase.is<ph::StoppingClaimed>() || kept->second.phase.is<ph::StoppingReleased>())) {
      const auto lease = kept->second.phase.current_lease();
      if (!lease) fault::fatal("present above");
      emit_lifecycle(decision, reserved, *stop, effect::request::StopChain{retarget.sid, *lease});
    }
  }
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  set.rederive_delivery = true;
  set.advance_fence = true;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

void commit_stop(HostState& state, const c::EffectFailed& done, const b::ChainStop& stop, outcome::Decision& decision) {
  auto row = state.streams.find(stop.sid);
  if (row == state.streams.end()) {
    decision.note(NoteKind::StaleInput, "EffectFailed stop sid");
    return;
  }
  auto& phase = row->second.phase;
  model::stream::RemoveWaiters* waiters = nullptr;
  if (auto* claimed = std::get_if<ph::StoppingClaimed>(&phase.value());
      claimed && claimed->stop_effect == done.effect && claimed->lease == stop.lease) {
    waiters = &claimed->waiters;
  }
  if (auto* released = std::get_if<ph::StoppingReleased>(&phase.value());
      released && released->stop_effect == done.effect && released->lease == stop.lease) {
    waiters = &released->waiters;
  }
  if (waiters == nullptr) {
    decision.note(NoteKind::StaleInput, "EffectFailed stop");
    return;
  }
  // The chain may still run: the row keeps it, and nobody is told it stopped.
  std::vector<ids::DeadlineId> cancelled;
  for (const auto& waiter : waiters->drain(cancelled)) {
    lifecycle::settle_outcome(
        {model::stream::OwedOutcome{waiter.target, std::nullopt}, model::stream::SettledKind::Failed},
        outcome::WireReason::TeardownFailed, {}, decision);
  }
  for (ids::DeadlineId deadline : cancelled) {
    decision.directives.emplace_back(effect::directive::CancelDeadline{deadline});
  }
  decision.note(NoteKind::Bookkeeping, "EffectFailed(StopChain): custody retained, attempt Failed");
}

}  // namespace

std::string_view failure_note(EffectFailureReason reason) noexcept {
  switch (reason) {
    case EffectFailureReason::TaskPanicked: return "task panicked";
    case EffectFailureReason::InputAuthoritySuperseded: return "input recovery superseded";
    case EffectFailureReason::SessionAuthorityRevoked: return "session authority revoked";
    case EffectFailureReason::DispatchAuthorityStale: return "dispatch authority stale";
    case EffectFailureReason::DeadlineUnavailable: return "deadline unavailable";
    case EffectFailureReason::PortContractViolation: return "port contract violation";
    case EffectFailureReason::DispatchPreparationInvalid: return "dispatch preparation invalid (internal)";
    case EffectFailureReason::RuntimeIdentityExhausted: return "runtime identity exhausted";
  }
  return "unknown failure";
}

bool no_move(EffectFailureReason reason) noexcept { return (static_cast<std::uint8_t>(reason) & 2U) != 0; }

void merge(outcome::Decision& into, outcome::Decision&& nested) {
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(into.replies, nested.replies);
  append(into.receipts, nested.receipts);
  append(into.runtime_commits, nested.runtime_commits);
  append(into.effects, nested.effects);
  append(into.directives, nested.directives);
  append(into.publications, nested.publications);
  append(into.diagnostics, nested.diagnostics);
  // Episodes the nested commit retired and what it found broken are not dropped either.
  append(into.closed_episodes, nested.closed_episodes);
  append(into.violations, nested.violations);
  if (nested.fatal) into.fatal = nested.fatal;
}

Prepared prepare(const HostState& state, const c::EffectFailed& done, DomainReducers& domains) {
  auto with = [](effect::EffectSlotRequest slots, EgressGrowth growth = {}) {
    return Prepared{Arm::of(ArmKind::Failure, arm_data::Activating{}), std::move(growth), slots};
  };
  if (auto completion = stands_for(done)) {
    auto nested = nested_prepare(state, *completion, domains);
    return with(nested.slots, std::move(nested.egress_growth));
  }
  if (const auto* retarget = std::get_if<b::ChainRetarget>(&done.binding)) {
    const auto* row = retargeting_row(state, *retarget);
    if (row == nullptr || no_move(done.reason)) return with({});
    std::uint32_t lifecycle = 1;
    if (const auto* swap = row->phase.get_if<ph::PendingSwap>();
        swap && std::holds_alternative<model::stream::prior::Ready>(swap->prior)) {
      lifecycle += consequences::size_upper(state, 1).lifecycle;
    }
    return with({0, lifecycle});
  }
  if (const auto* egress = std::get_if<b::Egress>(&done.binding)) {
    if (!delivery::reconcile_in_flight(state, egress->session, egress->task, done.effect, egress->generation)) {
      return with({});
    }
    return with({0, lifecycle::terminalize_slots(state, egress->session)});
  }
  if (const auto* routes = std::get_if<b::InputRoutes>(&done.binding)) {
    if (failed_grant(state, done.effect, *routes) == nullptr) return with({});
    // The revocation's route reconcile, and the activating destination's end.
    const auto activating = activating_destination(state);
    std::uint32_t lifecycle = 1;
    if (activating) {
      lifecycle += lifecycle::terminalize_slots(state, *activating);
    } else if (state.input_recovery.quarantined) {
      lifecycle += 1;
    }
    return Prepared{Arm::of(ArmKind::Failure, arm_data::Activating{activating}), {}, {0, lifecycle}};
  }
  return with({});
}

outcome::Decision commit(HostState& state, const c::EffectFailed& done, ReservedRegistrations& reserved,
                         ids::Timestamp now, DomainReducers& domains) {
  outcome::Decision decision;
  if (auto completion = stands_for(done)) {
    Prepared nested = nested_prepare(state, *completion, domains);
    DomainPlan plan{domain_of(nested.arm.kind), nested.arm, *completion};
    merge(decision, domains.commit(state, std::move(plan), reserved, now));
    return decision;
  }
  std::visit(
      [&](const auto& binding) {
        using B = std::decay_t<decltype(binding)>;
        if constexpr (std::is_same_v<B, b::Catalog>) {
          commit_catalog(state, binding, decision);
        } else if constexpr (std::is_same_v<B, b::ChainRetarget>) {
          commit_retarget(state, done, binding, reserved, decision, domains);
        } else if constexpr (std::is_same_v<B, b::ChainStop>) {
          commit_stop(state, done, binding, decision);
        } else if constexpr (std::is_same_v<B, b::Recover>) {
          if (done.reason == EffectFailureReason::InputAuthoritySuperseded) {
            decision.note(NoteKind::StaleInput, "input recovery superseded");
          } else {
            decision.note(NoteKind::Bookkeeping, "EffectFailed: input recovery fact retained");
          }
        } else if constexpr (std::is_same_v<B, b::InputRetire> || std::is_same_v<B, b::Quality> ||
                             std::is_same_v<B, b::SecureEpoch> || std::is_same_v<B, b::Keyframe>) {
          decision.note(NoteKind::Bookkeeping, "EffectFailed: input/quality custody retained (Phase C)");
        } else if constexpr (std::is_same_v<B, b::Egress>) {
          commit_egress(state, done, binding, reserved, now, decision);
        } else if constexpr (std::is_same_v<B, b::InputRoutes>) {
          commit_input_routes(state, done, binding, reserved, now, decision);
        } else if constexpr (std::is_same_v<B, b::Neutralize>) {
          commit_neutralize(state, done, binding, decision);
        } else {
          // A start or a deadline was committed above as what it stands for.
          fault::unreachable("routed by stands_for");
        }
      },
      done.binding);
  return decision;
}

}  // namespace tavric_host_control::actor::failures
