#include "host-control/actor/stream_events.h"

#include <string>
#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/host_policy.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/pipeline.h"
#include "host-control/actor/primary.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::stream_events {

namespace {

namespace c = effect::completion;
namespace n = notification;
namespace ph = model::stream::phase;
namespace pr = model::stream::prior;
using model::stream::EvidenceDemand;

// A resume that lands while the secure overlay is up would show what the
// overlay hides: it waits until the overlay ends.
bool resume_withheld(const HostState& state, const model::stream::StreamPhase& phase,
                     const n::BackendNotification& event) {
  if (!state.secure_desktop_active || !std::holds_alternative<n::ChainProducing>(event)) return false;
  if (phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) return true;
  if (const auto* swap = phase.get_if<ph::PendingSwap>()) {
    return std::holds_alternative<pr::Resuming>(swap->prior) || std::holds_alternative<pr::SecureResuming>(swap->prior);
  }
  return false;
}

// The phase operation an event calls for; none (with the note made) when
// the envelope lacks what the operation needs.
std::optional<model::stream::PhaseResult> apply_event(model::stream::StreamPhase phase, const HostState& state,
                                                      const n::BackendNotificationEnvelope& item,
                                                      outcome::Decision& decision,
                                                      std::optional<model::stream::StreamPhase>& untouched) {
  const ids::ChainLease lease = std::get<n::ChainBinding>(item.binding).lease;
  const auto& event = item.event;
  if (const auto* pause = std::get_if<n::ChainPauseStateChanged>(&event)) {
    return std::move(phase).activity_changed(lease, pause->activity, item.episode);
  }
  if (const auto* keyframe = std::get_if<n::ChainKeyframeObserved>(&event)) {
    if (!item.episode) {
      decision.note(outcome::NoteKind::StaleInput, "episodeless keyframe");
      untouched.emplace(std::move(phase));
      return std::nullopt;
    }
    return std::move(phase).keyframe_observed(lease, keyframe->provenance, *item.episode);
  }
  if (std::holds_alternative<n::ChainProducing>(event)) {
    if (!item.episode) {
      decision.note(outcome::NoteKind::StaleInput, "episodeless producing");
      untouched.emplace(std::move(phase));
      return std::nullopt;
    }
    return std::move(phase).producing(lease, *item.episode);
  }
  if (std::holds_alternative<n::ChainPausedProducing>(event)) {
    return std::move(phase).paused_producing(lease, state.secure_desktop_active);
  }
  if (const auto* terminated = std::get_if<n::ChainTerminated>(&event)) {
    return std::move(phase).chain_terminated(lease, terminated->reason);
  }
  if (std::holds_alternative<n::NotificationSourceLost>(event)) {
    return std::move(phase).chain_terminated(
        lease, model::stream::FailureReason::of(model::stream::FailureReason::Kind::ObserverLost));
  }
  fault::unreachable("routed by prepare");
}

// The confirm deadline the row waits on: its own while confirming a
// retarget, or the one its carried prior still holds during a swap.
std::optional<ids::DeadlineId> confirm_deadline_of(const model::stream::StreamPhase& phase) {
  if (const auto* confirming = phase.get_if<ph::ConfirmingRetarget>()) return confirming->deadline;
  const model::stream::CarriedPrior* prior = nullptr;
  if (const auto* swap = phase.get_if<ph::PendingSwap>()) prior = &swap->prior;
  if (const auto* settling = phase.get_if<ph::SettlingSwap>()) prior = &settling->prior;
  if (prior == nullptr) return std::nullopt;
  if (const auto* confirming = std::get_if<pr::Confirming>(prior)) return confirming->deadline;
  return std::nullopt;
}

// A completion or a deadline changes no row's delivery before its phase
// operation runs; the counters the publications take must still have room.
bool admit_empty_preview(const HostState& state, outcome::Decision& decision) {
  return consequences::apply_demand(state, consequences::Prospect{}).admit(state, decision);
}

// The consequences every arm but an internal notification runs after its
// install: routes of a row that stopped being live retire, delivery is
// derived again, the fence advances and both snapshots are published.
void apply_row_consequences(HostState& state, const AppliedRow& installed, ReservedRegistrations& reserved,
                            outcome::Decision& decision) {
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  set.rederive_delivery = true;
  set.advance_fence = true;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
}

// How sid 0 detaches once its stop lands, by the cause the stop carried.
model::stream::DetachRecord primary_detach_record(std::uint8_t end_cause) {
  if (end_cause == kEndAdoptionMismatch) {
    return model::stream::FailureReason::of(model::stream::FailureReason::Kind::AdoptionMismatch);
  }
  if (end_cause == kEndPrimaryCaptureChange) return model::stream::DetachRequested{};
  return model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed, "stopped");
}

std::optional<std::uint8_t> stopping_end_cause(const model::stream::StreamPhase& phase) {
  if (const auto* claimed = phase.get_if<ph::StoppingClaimed>()) return claimed->end_cause;
  if (const auto* released = phase.get_if<ph::StoppingReleased>()) return released->end_cause;
  return std::nullopt;
}

bool swap_in_flight(const model::stream::StreamPhase& phase) noexcept {
  return phase.is<ph::PendingSwap>() || phase.is<ph::RetryingSwap>();
}

// The settle a swap told to end while its retarget ran carries, if any.
const model::stream::Settle* settle_of(const model::stream::StreamPhase& phase) noexcept {
  if (const auto* swap = phase.get_if<ph::SettlingSwap>()) return &swap->settle;
  if (const auto* retry = phase.get_if<ph::SettlingRetry>()) return &retry->settle;
  return nullptr;
}

// The row whose swap this retarget carries: one of the swap phases, under
// the completion's own operation. Any other report is stale.
const model::stream::StreamRecord* retargeted_row(const HostState& state, const c::RetargetFinished& done) {
  const auto row = state.streams.find(done.sid);
  if (row == state.streams.end()) return nullptr;
  const auto& phase = row->second.phase;
  if (!swap_in_flight(phase) && settle_of(phase) == nullptr) return nullptr;
  if (phase.operation() != done.operation) return nullptr;
  return &row->second;
}

bool accepted(const c::RetargetFinished& done) noexcept {
  return done.disposition == model::stream::RetargetDisposition::AcceptedMayHaveMoved;
}

// A stopping phase entered from a settling swap: its chain now runs under
// the lease the retarget rebound it to.
void rebind_stopping(model::stream::StreamPhase& phase, ids::ChainLease lease) {
  if (auto* claimed = std::get_if<ph::StoppingClaimed>(&phase.value())) claimed->lease = lease;
  if (auto* released = std::get_if<ph::StoppingReleased>(&phase.value())) released->lease = lease;
}

Prepared prepare_retarget(const HostState& state, const c::RetargetFinished& done) {
  auto with = [](effect::EffectSlotRequest slots) { return Prepared{Arm::of(ArmKind::StreamRetarget), {}, slots}; };
  const auto* row = retargeted_row(state, done);
  if (row == nullptr) return with({});
  const auto& phase = row->phase;
  const bool secondary = done.sid != ids::kPrimaryStream;
  if (phase.is<ph::RetryingSwap>()) return with({accepted(done) ? 1U : 0U, 0});
  if (phase.is<ph::PendingSwap>()) {
    if (!accepted(done)) return with({});
    // A live row stops being delivered while the new source is confirmed,
    // whatever its chain was doing: sessions receiving it reconcile.
    const std::uint32_t lifecycle = row_live(phase) ? consequences::size_upper(state, 1).lifecycle : 0;
    return with({secondary ? 1U : 0U, lifecycle});
  }
  const auto* settle = settle_of(phase);
  return with({0, std::holds_alternative<model::stream::SettleEnded>(*settle) ? 1U : 0U});
}

}  // namespace

bool row_live(const model::stream::StreamPhase& phase) noexcept {
  if (phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    return true;
  }
  if (const auto* swap = phase.get_if<ph::PendingSwap>()) {
    return !std::holds_alternative<pr::Confirming>(swap->prior) &&
           !std::holds_alternative<pr::ConfirmExpired>(swap->prior);
  }
  return false;
}

Prepared prepare_chain_notification(const HostState& state, const n::BackendNotificationEnvelope& item) {
  auto with = [](EvidenceDemand demand, effect::EffectSlotRequest slots = {}) {
    return Prepared{Arm::of(ArmKind::StreamChain, arm_data::Demand{demand}), {}, slots};
  };
  const auto* chain = std::get_if<n::ChainBinding>(&item.binding);
  if (chain == nullptr) return with(EvidenceDemand::Stale);
  const auto row = state.streams.find(chain->sid);
  if (row == state.streams.end()) return with(EvidenceDemand::Stale);
  EvidenceDemand demand = row->second.phase.chain_evidence_demand(row->second.generation, chain->generation,
                                                                  chain->lease, item.event, item.episode);
  if (const auto* paused = std::get_if<n::ChainPausedProducing>(&item.event);
      paused != nullptr && paused->secure_epoch != state.secure_epoch) {
    return with(EvidenceDemand::Stale);
  }
  if (resume_withheld(state, row->second.phase, item.event)) {
    return with(demand == EvidenceDemand::Stale ? EvidenceDemand::Stale : EvidenceDemand::Internal);
  }
  if (demand != EvidenceDemand::Consequence) return with(demand);
  const auto sized = consequences::size_upper(state, 1);
  return with(demand, {0, sized.lifecycle});
}

AppliedRow apply_row_transition(HostState& state, ids::StreamId sid, bool was_not_live,
                                model::stream::Transition transition, const std::vector<ids::StreamId>& success_sids,
                                outcome::Decision& decision, DomainReducers& domains) {
  auto row = state.streams.find(sid);
  if (row == state.streams.end()) fault::fatal("caller held the row");
  // The phase operation moved the old phase out member by member; its lease,
  // a plain number, still reads as it was.
  const std::optional<ids::ChainLease> held = row->second.phase.current_lease();
  if (transition.secondary_permit) {
    if (state.secondary_in_use > 0) --state.secondary_in_use;
    transition.secondary_permit = false;
  }
  auto selection = std::exchange(transition.released.selection, std::nullopt);
  auto next = consume_released_without_permit(std::move(transition), outcome::WireReason::CaptureFailed, success_sids,
                                              decision, domains);
  AppliedRow installed{sid, ids::Generation{0}, false};
  bool lets_chain_go = held.has_value();
  if (next) {
    row->second.phase = std::move(*next);
    installed.generation = row->second.generation;
    installed.lost_live = !was_not_live && !row_live(row->second.phase);
    lets_chain_go = lets_chain_go && !row->second.phase.current_lease();
  } else {
    state.remove_stream_row(sid);
    installed.lost_live = !was_not_live;
  }
  // A row that holds no chain any more is done with the one it held: the
  // supervisor retires it, its slot and its mailbox once its worker is gone.
  // A retarget that rebinds the row keeps a lease and lets nothing go.
  if (lets_chain_go) decision.directives.emplace_back(effect::directive::ReleaseChain{*held});
  // A selection the primary gave up is settled against the phase it took:
  // a detached primary takes it, and the next maintenance starts its chain.
  if (selection) primary::settle_selection(state, std::move(selection), nullptr, decision);
  return installed;
}

outcome::Decision commit_chain_notification(HostState& state, const n::BackendNotificationEnvelope& item,
                                            EvidenceDemand demand, ReservedRegistrations& reserved,
                                            DomainReducers& domains) {
  outcome::Decision decision;
  const auto* chain = std::get_if<n::ChainBinding>(&item.binding);
  auto row = chain ? state.streams.find(chain->sid) : state.streams.end();
  if (row == state.streams.end()) {
    decision.note(outcome::NoteKind::StaleInput, "chain notification sid");
    return decision;
  }
  if (demand == EvidenceDemand::Stale) {
    decision.note(outcome::NoteKind::StaleInput, "chain evidence not current");
    return decision;
  }
  if (resume_withheld(state, row->second.phase, item.event)) {
    decision.note(outcome::NoteKind::StaleInput, "resume withheld by secure overlay");
    return decision;
  }

  // Every identifier the consequences may take is checked before anything changes.
  if (demand == EvidenceDemand::Consequence) {
    const auto prospect = row->second.phase.evidence_prospect(item.event);
    auto identity = consequences::apply_demand(
        state, consequences::Prospect::for_row_change(row->second, prospect.live, prospect.running,
                                                      row->second.generation, state.secure_desktop_active));
    if (!identity.admit(state, decision)) return decision;
  } else if (demand == EvidenceDemand::ProjectionOnly) {
    consequences::Prospect projection;
    projection.workspace = true;
    if (!consequences::apply_demand(state, projection).admit(state, decision)) return decision;
  }

  const ids::StreamId sid = row->first;
  const bool was_not_live = !row_live(row->second.phase);
  std::optional<model::stream::StreamPhase> untouched;
  auto result = apply_event(std::move(row->second.phase), state, item, decision, untouched);
  if (!result) {
    row->second.phase = std::move(*untouched);
    return decision;
  }
  if (!*result) {
    row->second.phase = std::move(result->error().phase);
    decision.note(outcome::NoteKind::StaleInput, std::holds_alternative<n::ChainPausedProducing>(item.event)
                                                     ? "paused producing WrongPhase"
                                                     : "chain notification");
    return decision;
  }
  const AppliedRow installed =
      apply_row_transition(state, sid, was_not_live, std::move(result->value()), {}, decision, domains);
  if (demand == EvidenceDemand::Internal) return decision;

  if (sid == ids::kPrimaryStream) {
    auto& primary = state.primary();
    if (auto* detached = std::get_if<ph::PrimaryDetached>(&primary.phase.value())) {
      const auto* failure =
          detached->last_failure ? std::get_if<model::stream::FailureReason>(&*detached->last_failure) : nullptr;
      // The display chosen automatically went away: back to the host's
      // automatic choice, which starts on its own while viewers want it.
      if (failure && failure->kind == model::stream::FailureReason::Kind::AutomaticDisplayRemoved &&
          detached->desired.automatic) {
        detached->desired = model::stream::SourceClaim::unspecified();
        primary.source = model::stream::SourceSel::display(0);
        primary.label = "Main display";
      }
      if (failure && primary::demand_holds(state)) {
        primary::raise_demand(state);
        primary::begin_bootstrap_opportunistic(state, reserved, decision);
      }
    }
  }
  if (demand == EvidenceDemand::Consequence) {
    apply_row_consequences(state, installed, reserved, decision);
    return decision;
  }
  consequences::ConsequenceSet set;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

Prepared prepare_completion(const HostState& state, const effect::Completion& item) {
  if (std::holds_alternative<c::ChainStopped>(item)) return Prepared{Arm::of(ArmKind::StreamStopped), {}, {}};
  if (const auto* finished = std::get_if<c::RetargetFinished>(&item)) return prepare_retarget(state, *finished);
  fault::unreachable("prepared with their completion variants");
}

Prepared prepare_confirm_deadline(const HostState& state, const c::DeadlineElapsed& done) {
  bool owned = false;
  if (const auto* owner = std::get_if<effect::owner::RetargetConfirm>(&done.owner)) {
    const auto row = state.streams.find(owner->sid);
    owned = row != state.streams.end() && row->second.generation == owner->generation &&
            confirm_deadline_of(row->second.phase) == done.deadline;
  }
  return Prepared{Arm::of(ArmKind::StreamConfirmDeadline, arm_data::Owned{owned}), {}, {}};
}

outcome::Decision commit_retarget_finished(HostState& state, const c::RetargetFinished& done,
                                           ReservedRegistrations& reserved, ids::Timestamp now,
                                           DomainReducers& domains) {
  outcome::Decision decision;
  auto row = state.streams.find(done.sid);
  if (row == state.streams.end()) {
    decision.note(outcome::NoteKind::StaleInput, "RetargetFinished sid");
    return decision;
  }
  const ids::StreamId sid = row->first;
  const bool secondary = sid != ids::kPrimaryStream;
  const model::stream::StreamPhase& phase = row->second.phase;
  // A stale report (another operation, no swap) mints nothing: the phase refuses it below.
  const bool current = retargeted_row(state, done) != nullptr;
  const bool plan_due = current && accepted(done) && swap_in_flight(phase);
  const bool direct = plan_due && secondary;
  const auto* settle = current ? settle_of(phase) : nullptr;
  const bool stop_due = settle != nullptr && std::holds_alternative<model::stream::SettleEnded>(*settle);

  // Every identifier this turn may take is checked before anything changes.
  model::stream::EvidenceProspect preview = phase.current_prospect();
  if (plan_due && phase.is<ph::PendingSwap>()) preview = {false, false};  // not delivered while it confirms
  auto identity = consequences::apply_demand(
      state, consequences::Prospect::for_row_change(row->second, preview.live, preview.running, row->second.generation,
                                                    state.secure_desktop_active));
  identity.effect_ids += (direct ? 1U : 0U) + (stop_due ? 1U : 0U);
  if (!identity.admit(state, decision)) return decision;
  if (direct && !state.next_deadline_id.has_room(1)) {
    decision.exhausted("DeadlineId");
    return decision;
  }
  if (direct && !consequences::admits_deadline(now, kConfirmDeadlineMicros)) {
    decision.exhausted("deadline Timestamp");
    return decision;
  }

  std::optional<model::stream::ConfirmPlan> plan;
  std::optional<ids::DeadlineId> deadline;
  if (direct) {
    deadline = *state.next_deadline_id.mint();
    plan = model::stream::confirm::Direct{done.episode, *deadline, done.rebound_lease, done.provenance};
  } else if (plan_due) {
    plan = model::stream::confirm::Carried{done.initial_activity, done.episode, done.rebound_lease, done.provenance};
  }
  std::optional<ids::EffectId> stop;
  if (stop_due) stop = *state.next_effect_id.mint();

  // What the swap recorded, needed once the phase has been consumed.
  std::optional<ids::SessionId> swap_owner;
  std::string requested;
  if (const auto* swap = phase.get_if<ph::PendingSwap>()) {
    swap_owner = swap->owner;
    requested = swap->requested;
  } else if (const auto* retry = phase.get_if<ph::RetryingSwap>()) {
    swap_owner = retry->owner;
    requested = retry->requested;
  }

  const bool was_not_live = !row_live(phase);
  auto result = std::move(row->second.phase)
                    .retarget_finished(done.operation, accepted(done), plan,
                                       model::stream::FailureReason::of(
                                           model::stream::FailureReason::Kind::CaptureFailed, "confirm timeout"),
                                       stop);
  if (!result) {
    row->second.phase = std::move(result.error().phase);
    decision.note(outcome::NoteKind::StaleInput, "RetargetFinished");
    return decision;
  }
  const AppliedRow installed =
      apply_row_transition(state, sid, was_not_live, std::move(result.value()), {sid}, decision, domains);
  auto& record = state.streams.at(sid);
  if (record.phase.is<ph::ConfirmingRetarget>() || record.phase.is<ph::PrimaryConfirming>()) {
    record.generation = done.to_generation;
    record.source = done.rebound_source;
    record.label = std::move(requested);
    if (secondary) {
      const auto session = swap_owner ? state.sessions.find(*swap_owner) : state.sessions.end();
      record.owner = session != state.sessions.end() && session->second.is_live() ? swap_owner : std::nullopt;
    }
    if (deadline) {
      const ids::EffectId schedule = *state.next_effect_id.mint();
      emit(decision, schedule, reserved.take_optional(),
           effect::request::ScheduleDeadline{*deadline, ids::Timestamp{now.value() + kConfirmDeadlineMicros},
                                             effect::owner::RetargetConfirm{sid, done.to_generation}});
    }
  }
  if (stop) {
    // Accepted, the chain was rebound: it is that lease that must stop.
    if (accepted(done)) rebind_stopping(record.phase, done.rebound_lease);
    const auto lease = record.phase.current_lease();
    if (!lease) fault::fatal("a settling swap stops holding its chain");
    emit_lifecycle(decision, reserved, *stop, effect::request::StopChain{sid, *lease});
  }
  apply_row_consequences(state, installed, reserved, decision);
  return decision;
}

outcome::Decision commit_chain_stopped(HostState& state, const c::ChainStopped& done, ReservedRegistrations& reserved,
                                       DomainReducers& domains) {
  outcome::Decision decision;
  auto row = state.streams.find(done.sid);
  if (row == state.streams.end()) {
    decision.note(outcome::NoteKind::StaleInput, "ChainStopped sid");
    return decision;
  }
  // A stop of an earlier chain of this row says nothing about the current one.
  if (row->second.phase.current_lease() != done.lease) {
    decision.note(outcome::NoteKind::StaleInput, "ChainStopped lease");
    return decision;
  }
  if (!admit_empty_preview(state, decision)) return decision;

  const ids::StreamId sid = row->first;
  const std::optional<std::uint8_t> end_cause = stopping_end_cause(row->second.phase);
  std::optional<model::stream::DetachRecord> detach;
  if (sid == ids::kPrimaryStream) detach = primary_detach_record(end_cause.value_or(0));
  const bool was_not_live = !row_live(row->second.phase);
  auto result = std::move(row->second.phase).chain_stopped(done.effect, std::move(detach));
  if (!result) {
    row->second.phase = std::move(result.error().phase);
    decision.note(outcome::NoteKind::StaleInput, "ChainStopped");
    return decision;
  }
  const AppliedRow installed =
      apply_row_transition(state, sid, was_not_live, std::move(result.value()), {sid}, decision, domains);
  host_policy::note_row_settled(state, sid, decision);
  if (sid == ids::kPrimaryStream) {
    // A primary detached by a mismatched adoption does not restart by itself.
    if (end_cause != kEndAdoptionMismatch && primary::demand_holds(state)) primary::raise_demand(state);
    primary::begin_bootstrap_opportunistic(state, reserved, decision);
  }
  apply_row_consequences(state, installed, reserved, decision);
  return decision;
}

outcome::Decision commit_confirm_deadline(HostState& state, const c::DeadlineElapsed& done, bool owned,
                                          ReservedRegistrations& reserved, DomainReducers& domains) {
  outcome::Decision decision;
  if (!owned) {
    decision.note(outcome::NoteKind::StaleInput, "RetargetConfirm owner");
    return decision;
  }
  const auto& owner = std::get<effect::owner::RetargetConfirm>(done.owner);
  auto row = state.streams.find(owner.sid);
  if (row == state.streams.end()) {
    decision.note(outcome::NoteKind::StaleInput, "RetargetConfirm sid");
    return decision;
  }
  if (!admit_empty_preview(state, decision)) return decision;

  const ids::StreamId sid = row->first;
  const bool was_not_live = !row_live(row->second.phase);
  auto result = std::move(row->second.phase)
                    .confirm_deadline_elapsed(
                        done.deadline, model::stream::FailureReason::of(
                                           model::stream::FailureReason::Kind::CaptureFailed, "confirm timeout"));
  if (!result) {
    row->second.phase = std::move(result.error().phase);
    decision.note(outcome::NoteKind::StaleInput, "RetargetConfirm");
    return decision;
  }
  const AppliedRow installed =
      apply_row_transition(state, sid, was_not_live, std::move(result.value()), {}, decision, domains);
  apply_row_consequences(state, installed, reserved, decision);
  return decision;
}

}  // namespace tavric_host_control::actor::stream_events
