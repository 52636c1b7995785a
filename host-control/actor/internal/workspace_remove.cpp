#include "host-control/actor/internal/workspace_parts.h"

#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace::internal {

namespace {

enum class RemoveClass : std::uint8_t { Stopping, Joining, Unbounded };

std::optional<ids::EffectId> assigned_stop(const model::stream::StreamPhase& phase) {
  if (const auto* claimed = phase.get_if<ph::StoppingClaimed>()) return claimed->stop_effect;
  if (const auto* released = phase.get_if<ph::StoppingReleased>()) return released->stop_effect;
  return std::nullopt;
}

RemoveClass remove_class(const model::stream::StreamPhase& phase) {
  if (phase.is<ph::Active>() || phase.is<ph::Paused>() || phase.is<ph::ConfirmingRetarget>() ||
      phase.is<ph::Resuming>() || phase.is<ph::SecureResuming>()) {
    return RemoveClass::Stopping;
  }
  if (const auto* held = phase.get_if<ph::FailedHeld>(); held && held->hold == model::stream::Hold::Held) {
    return RemoveClass::Stopping;
  }
  if (phase.is<ph::StoppingClaimed>() || phase.is<ph::StoppingReleased>()) {
    return assigned_stop(phase) ? RemoveClass::Joining : RemoveClass::Stopping;
  }
  return RemoveClass::Unbounded;
}

model::stream::RemoveWaiters* waiters_of_row(model::stream::StreamPhase& phase) {
  if (auto* claimed = std::get_if<ph::StoppingClaimed>(&phase.value())) return &claimed->waiters;
  if (auto* released = std::get_if<ph::StoppingReleased>(&phase.value())) return &released->waiters;
  if (auto* cancelling = std::get_if<ph::CancellingStart>(&phase.value())) return &cancelling->waiters;
  return nullptr;
}

}  // namespace

outcome::Decision commit_remove(HostState& state, const cmd::SessionCommandEnvelope& envelope,
                                const cmd::RemoveStream& remove, ReservedRegistrations& reserved, ids::Timestamp now,
                                DomainReducers& domains) {
  outcome::Decision decision;
  const auto* reply = std::get_if<ids::ReplyTarget>(&envelope.outcome);
  if (reply == nullptr) {
    decision.violation("remove without a reply target");
    return decision;
  }
  const auto* session = find_session(state, envelope.session);
  if (session == nullptr || !session->is_live() || !state.control.stable_controller(envelope.session) ||
      !session->permissions.may_act) {
    refuse_ack(envelope.outcome, WireReason::NotAuthorized, std::nullopt, decision);
    return decision;
  }
  // Refused before any token is drawn: the primary is never the viewer's to remove.
  if (remove.sid == ids::kPrimaryStream) {
    refuse_ack(envelope.outcome, WireReason::PrimaryNotRemovable, std::nullopt, decision);
    return decision;
  }
  if (!state.workspace_enabled) {
    refuse_ack(envelope.outcome, WireReason::Unsupported, std::nullopt, decision);
    return decision;
  }
  auto& bucket = state.sessions.at(envelope.session).caps;
  if (bucket.level_at(now.value()) < 1.0) {
    refuse_ack(envelope.outcome, WireReason::RateLimited, std::nullopt, decision);
    return decision;
  }
  auto row = state.streams.find(remove.sid);
  if (row == state.streams.end()) {
    bucket.draw(now.value());
    refuse_ack(envelope.outcome, WireReason::NoSuchStream, std::nullopt, decision);
    return decision;
  }

  auto& phase = row->second.phase;
  const RemoveClass kind = remove_class(phase);
  const bool bounded = kind != RemoveClass::Unbounded;
  const bool stops = kind == RemoveClass::Stopping;
  if (phase.explicit_remove_would_transition()) {
    auto identity = consequences::apply_demand(
        state, consequences::Prospect::for_row_change(row->second, false, false, row->second.generation,
                                                      state.secure_desktop_active));
    if (bounded && !consequences::admits_deadline(now, kRemoveBoundMicros)) {
      decision.exhausted("deadline Timestamp");
      return decision;
    }
    if (bounded && !state.next_deadline_id.has_room(1)) {
      decision.exhausted("DeadlineId");
      return decision;
    }
    const std::uint64_t own = (stops ? 1U : 0U) + (bounded ? 1U : 0U);
    if (!state.next_effect_id.has_room(own + identity.effect_ids)) {
      refuse_ack(envelope.outcome, WireReason::OverBudget, std::nullopt, decision);
      return decision;
    }
    if (!identity.admit(state, decision)) return decision;
  }
  bucket.draw(now.value());
  std::optional<ids::EffectId> stop;
  if (stops) {
    auto minted = state.next_effect_id.mint();
    if (!minted) {
      refuse_ack(envelope.outcome, WireReason::OverBudget, std::nullopt, decision);
      return decision;
    }
    stop = *minted;
  }

  const ids::StreamId sid = row->first;
  const std::uint64_t key = reply->value();
  const bool was_not_live = !stream_events::row_live(phase);
  auto result = std::move(phase).terminal_policy(model::stream::kEndExplicitRemove, stop,
                                                 model::stream::RemoveWaiter{envelope.outcome, key});
  if (!result) {
    row->second.phase = std::move(result.error().phase);
    refuse_ack(envelope.outcome, WireReason::Busy, std::nullopt, decision);
    return decision;
  }
  const auto installed = stream_events::apply_row_transition(state, sid, was_not_live, std::move(result.value()), {sid},
                                                             decision, domains);
  auto kept = state.streams.find(sid);
  if (stop) {
    if (kept == state.streams.end()) fault::fatal("ordinary accepted Remove is stopping");
    const auto lease = kept->second.phase.current_lease();
    if (!lease) fault::fatal("ordinary accepted Remove is stopping");
    emit_lifecycle(decision, reserved, *stop, effect::request::StopChain{sid, *lease});
  }
  if (bounded) {
    if (kept == state.streams.end()) fault::fatal("bounded Remove retains row");
    auto* waiters = waiters_of_row(kept->second.phase);
    const auto stop_effect = assigned_stop(kept->second.phase);
    if (waiters == nullptr || !stop_effect) fault::fatal("bounded Remove retains row");
    if (waiters->contains_key(key)) {
      const auto deadline = state.next_deadline_id.mint();
      if (!deadline) fault::fatal("preflighted Remove deadline");
      const auto schedule = state.next_effect_id.mint();
      if (!schedule) fault::fatal("preflighted Remove deadline effect");
      waiters->bind_bound(key, *deadline);
      emit(decision, *schedule, reserved.take_optional(),
           effect::request::ScheduleDeadline{*deadline, ids::Timestamp{now.value() + kRemoveBoundMicros},
                                             effect::owner::RemoveBound{sid, kept->second.generation, *stop_effect}});
    }
  }
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  consequences::follow_retired_routes(set);
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

outcome::Decision commit_remove_bound(HostState& state, const c::DeadlineElapsed& done) {
  outcome::Decision decision;
  const auto* owner = std::get_if<effect::owner::RemoveBound>(&done.owner);
  if (owner == nullptr) fault::fatal("prepared Remove deadline");
  auto row = state.streams.find(owner->sid);
  if (row == state.streams.end() || row->second.generation != owner->generation ||
      assigned_stop(row->second.phase) != owner->effect) {
    decision.note(outcome::NoteKind::StaleInput, "RemoveBound deadline");
    return decision;
  }
  auto* waiters = waiters_of_row(row->second.phase);
  auto waiter = waiters ? waiters->expire_bound(done.deadline) : std::nullopt;
  if (!waiter) {
    decision.note(outcome::NoteKind::StaleInput, "RemoveBound deadline");
    return decision;
  }
  lifecycle::settle_outcome(
      {model::stream::OwedOutcome{waiter->target, std::nullopt}, model::stream::SettledKind::Failed},
      WireReason::TeardownFailed, {}, decision);
  return decision;
}

}  // namespace tavric_host_control::actor::workspace::internal

namespace tavric_host_control::actor::workspace {

using namespace internal;  // the workspace's own helpers

effect::EffectSlotRequest prepare_remove(const HostState& state, ids::StreamId sid) {
  const std::uint32_t live = consequences::live_sessions(state);
  auto row = state.streams.find(sid);
  if (row == state.streams.end() || sid == ids::kPrimaryStream) return {0, 2 + live};
  switch (remove_class(row->second.phase)) {
    case RemoveClass::Stopping: return {1, 3 + live};
    case RemoveClass::Joining: return {1, 2 + live};
    case RemoveClass::Unbounded: return {0, 2 + live};
  }
  return {0, 2 + live};
}

}  // namespace tavric_host_control::actor::workspace
