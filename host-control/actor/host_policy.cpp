#include "host-control/actor/host_policy.h"

#include <utility>
#include <vector>

#include "host-control/actor/consequences.h"
#include "host-control/actor/emit.h"
#include "host-control/actor/lifecycle.h"
#include "host-control/fault/fault.h"

namespace tavric_host_control::actor::host_policy {

namespace {

namespace ph = model::stream::phase;
namespace c = effect::completion;

void answer_all(const std::vector<ids::ReplyTarget>& waiters, const outcome::StopFinished& finished,
                outcome::Decision& decision) {
  for (ids::ReplyTarget waiter : waiters) decision.replies.emplace_back(waiter, finished);
}

// The identifiers ending the targets may take, apart from the stop's own.
consequences::IdentityDemand targets_demand(const HostState& state, const std::vector<ids::StreamId>& targets) {
  consequences::Prospect prospect;
  for (ids::StreamId sid : targets) {
    const auto& row = state.streams.at(sid);
    if (lifecycle::running_chain(row.phase)) ++prospect.base_effects;
    if (consequences::deliverable(row.phase)) prospect.departing.push_back(sid);
    prospect.unaimed.push_back(sid);
  }
  prospect.fence_forced = true;
  prospect.rederive = true;
  prospect.workspace = true;
  auto demand = consequences::apply_demand(state, prospect);
  // Every leaving row's input route is retired with an effect of its own.
  demand.effect_ids += targets.size();
  return demand;
}

// Every identifier the stop may take has room; else the decision is fatal.
bool admit_stop(const HostState& state, const std::vector<ids::StreamId>& targets, ids::Timestamp now,
                outcome::Decision& decision) {
  if (!state.next_operation.has_room(1) || !state.next_stop_epoch.has_room(1)) {
    decision.exhausted("StopEpoch");
    return false;
  }
  if (targets.empty()) return true;
  if (!consequences::admits_deadline(now, targets.size() * kStopDeadlinePerRowMicros)) {
    decision.exhausted("deadline Timestamp");
    return false;
  }
  if (!state.next_deadline_id.has_room(1)) {
    decision.exhausted("DeadlineId");
    return false;
  }
  auto demand = targets_demand(state, targets);
  demand.effect_ids += 1;  // the deadline's schedule
  return demand.admit(state, decision);
}

}  // namespace

std::vector<ids::StreamId> stop_targets(const HostState& state) {
  std::vector<ids::StreamId> out;
  for (const auto& [sid, row] : state.streams) {
    if (sid != ids::kPrimaryStream) out.push_back(sid);
  }
  return out;
}

Prepared prepare_stop(const HostState& state, const LifecycleEnvelope&) {
  auto with = [](std::uint32_t lifecycle) { return Prepared{Arm::of(ArmKind::HostPolicyStop), {}, {0, lifecycle}}; };
  if (state.stop.is_stopping()) return with(0);
  const auto targets = stop_targets(state);
  std::uint32_t running = 0;
  for (ids::StreamId sid : targets) {
    if (lifecycle::running_chain(state.streams.at(sid).phase)) ++running;
  }
  // The deadline's schedule, each chain stop, then the consequences.
  return with(1 + running + consequences::size_upper(state, static_cast<std::uint32_t>(targets.size())).lifecycle);
}

outcome::Decision commit_stop(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved,
                              ids::Timestamp now) {
  outcome::Decision decision;
  const auto* reply = item.outcome ? std::get_if<ids::ReplyTarget>(&*item.outcome) : nullptr;
  if (reply == nullptr) {
    decision.note(outcome::NoteKind::Bookkeeping, "Stop without a reply target");
    // A receipt would otherwise wait for an answer that never comes.
    if (const auto* receipt = item.outcome ? std::get_if<ids::ReceiptTarget>(&*item.outcome) : nullptr) {
      decision.receipts.emplace_back(
          *receipt, outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused, outcome::Refusal::OutcomeMismatch});
    }
    return decision;
  }

  if (auto& stopping = state.stop.stopping) {
    if (stopping->waiters.join(*reply)) {
      // Answered now, but truthfully: the rows still stopping are remaining.
      const std::vector<ids::StreamId> remaining(stopping->pending.begin(), stopping->pending.end());
      decision.replies.emplace_back(
          *reply, outcome::StopFinished{stopping->operation, stopping->total - remaining.size(), remaining});
      decision.note(outcome::NoteKind::UnderWay, "Stop waiter cap exceeded past the handle reservation");
    }
    return decision;
  }

  const auto targets = stop_targets(state);
  if (!admit_stop(state, targets, now, decision)) return decision;
  const auto operation = state.next_operation.mint();
  const auto epoch = state.next_stop_epoch.mint();
  if (!operation || !epoch) fault::fatal("admitted above over unchanged state (D-88.2)");
  sweep_queued_selection(state, decision);

  if (targets.empty()) {
    state.stop.epoch = *epoch;
    decision.replies.emplace_back(*reply, outcome::StopFinished{*operation, 0, {}});
    consequences::publish_status(state, decision);
    return decision;
  }

  const auto deadline = state.next_deadline_id.mint();
  const auto schedule = state.next_effect_id.mint();
  if (!deadline || !schedule) fault::fatal("admitted above over unchanged state (D-88.2)");
  consequences::ConsequenceSet set;
  std::set<ids::StreamId> pending;
  for (ids::StreamId sid : targets) {
    if (auto ended = lifecycle::terminalize_row(state, sid, lifecycle::kEndHostStop, reserved, decision)) {
      set.retired_routes.push_back(*ended);
    }
    if (decision.fatal) return decision;
    if (state.streams.contains(sid)) pending.insert(sid);
  }
  model::policy::StopWaiters waiters;
  if (waiters.join(*reply)) fault::fatal("fresh waiter set");

  const std::uint64_t total = targets.size();
  if (pending.empty()) {
    state.stop.epoch = *epoch;
    const auto joined = waiters.take();
    if (joined.empty()) fault::fatal("joined above");
    answer_all(joined, outcome::StopFinished{*operation, total, {}}, decision);
  } else {
    const ids::Timestamp due{now.value() + total * kStopDeadlinePerRowMicros};
    emit_lifecycle(decision, reserved, *schedule,
                   effect::request::ScheduleDeadline{*deadline, due, effect::owner::HostStop{*operation, *epoch}});
    state.stop.epoch = *epoch;
    state.stop.stopping =
        model::policy::Stopping{std::move(waiters), *operation, *epoch, std::move(pending), total, *deadline};
  }
  // Published after the policy changed, so the status says the host is stopping.
  consequences::follow_retired_routes(set);
  set.publish_status = true;
  consequences::apply(state, set, reserved, decision);
  return decision;
}

void note_row_settled(HostState& state, ids::StreamId sid, outcome::Decision& decision) {
  auto& stopping = state.stop.stopping;
  if (!stopping || stopping->pending.erase(sid) == 0 || !stopping->pending.empty()) return;
  auto done = state.stop.finish();
  decision.directives.emplace_back(effect::directive::CancelDeadline{done->deadline});
  answer_all(done->waiters.take(), outcome::StopFinished{done->operation, done->total, {}}, decision);
}

outcome::Decision commit_stop_deadline(HostState& state, const effect::Completion& completion) {
  const auto* elapsed = std::get_if<c::DeadlineElapsed>(&completion);
  const auto* owner = elapsed ? std::get_if<effect::owner::HostStop>(&elapsed->owner) : nullptr;
  if (owner == nullptr) fault::fatal("prepared with DeadlineElapsed");
  outcome::Decision decision;
  const auto& stopping = state.stop.stopping;
  if (!stopping || stopping->operation != owner->operation || stopping->stop_epoch != owner->stop_epoch ||
      stopping->deadline != elapsed->deadline) {
    decision.note(outcome::NoteKind::StaleInput, "HostStop deadline");
    return decision;
  }
  auto done = state.stop.finish();
  const std::vector<ids::StreamId> remaining(done->pending.begin(), done->pending.end());
  const std::uint64_t stopped = done->total - remaining.size();
  answer_all(done->waiters.take(), outcome::StopFinished{done->operation, stopped, remaining}, decision);
  // The status said the host was stopping; it no longer is.
  consequences::publish_status(state, decision);
  return decision;
}

void sweep_queued_selection(HostState& state, outcome::Decision& decision) {
  auto row = state.streams.find(ids::kPrimaryStream);
  if (row == state.streams.end()) return;
  std::optional<model::stream::PendingPrimarySelection>* queued = nullptr;
  if (auto* starting = std::get_if<ph::PrimaryStarting>(&row->second.phase.value())) queued = &starting->selection;
  if (auto* confirming = std::get_if<ph::PrimaryConfirming>(&row->second.phase.value())) {
    queued = &confirming->selection;
  }
  if (queued == nullptr || !*queued) return;
  auto selection = std::exchange(*queued, std::nullopt);
  if (!selection->receipt) return;
  if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&selection->receipt->target)) {
    decision.receipts.emplace_back(*receipt, outcome::ReceiptOutcome{outcome::ReceiptOutcome::Kind::Refused,
                                                                     outcome::Refusal::ControlTransferPending});
    return;
  }
  lifecycle::settle_outcome({*selection->receipt, model::stream::SettledKind::Failed},
                            outcome::WireReason::StoppedByHost, {}, decision);
}

}  // namespace tavric_host_control::actor::host_policy
