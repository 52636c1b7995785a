#include "host-control/actor/internal/workspace_parts.h"

#include <utility>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/actor/stream_events.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::workspace::internal {

namespace {

struct StartResult {
  ids::StreamId sid;
  ids::OperationToken operation;
  std::optional<ids::ChainLease> lease;  // none: the start failed
};
StartResult start_result_of(const effect::Completion& completion) {
  if (const auto* started = std::get_if<c::ChainStarted>(&completion)) {
    return {started->sid, started->operation, started->lease};
  }
  if (const auto* failed = std::get_if<c::ChainStartFailed>(&completion)) {
    return {failed->sid, failed->operation, std::nullopt};
  }
  fault::unreachable("routed as a secondary start result");
}

}  // namespace

outcome::Decision commit_secondary_start(HostState& state, const effect::Completion& completion,
                                         ReservedRegistrations& reserved, DomainReducers& domains) {
  outcome::Decision decision;
  const StartResult result = start_result_of(completion);
  auto row = state.streams.find(result.sid);
  if (row == state.streams.end()) {
    decision.violation("secondary start completion");
    return decision;
  }
  auto& phase = row->second.phase;
  const bool pending = phase.is<ph::PendingStart>();
  if (!pending && !phase.is<ph::CancellingStart>()) {
    decision.violation("secondary start phase");
    return decision;
  }
  if (phase.operation() != result.operation) {
    decision.violation("secondary start operation");
    return decision;
  }
  const bool queued = pending && phase.get_if<ph::PendingStart>()->queued.has_value();

  const bool started = result.lease.has_value();
  const bool deliverable_after = started && pending;
  auto identity = consequences::apply_demand(
      state, consequences::Prospect::for_row_change(row->second, deliverable_after, deliverable_after,
                                                    row->second.generation, state.secure_desktop_active));
  const bool stop_due = started && !pending;
  const bool retarget_due = started && queued;
  identity.effect_ids += (stop_due ? 1U : 0U) + (retarget_due ? 1U : 0U);
  if (retarget_due && !generation_advances(row->second.generation)) {
    decision.exhausted("Generation");
    return decision;
  }
  // What the queued swap asked for, needed once the phase has been consumed.
  std::optional<model::stream::QueuedRetarget> queued_swap;
  if (retarget_due) queued_swap = phase.get_if<ph::PendingStart>()->queued;
  if (!identity.admit(state, decision)) return decision;

  // The viewer that asked is gone: its answer is due now, whatever the start did.
  if (pending) {
    auto& start = std::get<ph::PendingStart>(phase.value());
    const auto* owner = row->second.owner ? find_session(state, *row->second.owner) : nullptr;
    if ((owner == nullptr || !owner->is_live()) && start.outcome) {
      lifecycle::settle_outcome({*std::exchange(start.outcome, std::nullopt), model::stream::SettledKind::Failed},
                                WireReason::SessionGone, {}, decision);
    }
  }

  std::optional<ids::EffectId> stop;
  if (stop_due) stop = *state.next_effect_id.mint();
  const bool was_not_live = !stream_events::row_live(phase);
  auto transition =
      started ? std::move(phase).chain_started(*result.lease, stop) : std::move(phase).chain_start_failed();
  if (!transition) {
    row->second.phase = std::move(transition.error().phase);
    decision.violation("secondary start transition");
    return decision;
  }
  const ids::StreamId sid = row->first;
  const auto installed = stream_events::apply_row_transition(state, sid, was_not_live, std::move(transition.value()),
                                                             {sid}, decision, domains);
  if (stop) {
    const auto lease = state.streams.at(sid).phase.current_lease();
    if (!lease) fault::fatal("a cancelled start stops holding its chain");
    emit_lifecycle(decision, reserved, *stop, effect::request::StopChain{sid, *lease});
  }
  // The swap queued behind the start goes out now that there is a chain to retarget.
  if (queued_swap && state.streams.contains(sid) && state.streams.at(sid).phase.is<ph::PendingSwap>()) {
    const auto& row_now = state.streams.at(sid);
    const SourceSel to = queued_swap->target && queued_swap->target->sel ? *queued_swap->target->sel : row_now.source;
    emit_retarget(state, sid, *state.next_effect_id.mint(), to, queued_swap->requested, queued_swap->owner, reserved,
                  decision);
  }
  consequences::ConsequenceSet set;
  if (installed.lost_live) set.retired_routes.emplace_back(installed.sid, installed.generation);
  set.rederive_delivery = deliverable_after || installed.lost_live;
  set.advance_fence = set.rederive_delivery;
  set.publish_workspace = true;
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

}  // namespace tavric_host_control::actor::workspace::internal

namespace tavric_host_control::actor::workspace {

using namespace internal;  // the workspace's own helpers

Prepared prepare_secondary_start(const HostState& state, const effect::Completion& completion) {
  const StartResult result = start_result_of(completion);
  auto with = [](effect::EffectSlotRequest slots) {
    return Prepared{Arm::of(ArmKind::WorkspaceSecondaryStart), {}, slots};
  };
  auto row = state.streams.find(result.sid);
  if (row == state.streams.end() || row->second.phase.operation() != result.operation || !result.lease) {
    return with({});
  }
  const auto& phase = row->second.phase;
  if (const auto* pending = phase.get_if<ph::PendingStart>()) {
    return with({pending->queued ? 1U : 0U, consequences::live_sessions(state) + 2});
  }
  if (phase.is<ph::CancellingStart>()) return with({0, 1});
  return with({});
}

}  // namespace tavric_host_control::actor::workspace
