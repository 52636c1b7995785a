// The second half of an effect's life: the actor's wait on every task, the
// non-blocking joins that turn port answers into completions, the posting
// into the completion channel, and the decision model's verdicts applied
// back. Everything runs on the actor task; nothing here waits.
#include <algorithm>
#include <array>
#include <string>

#include "host-control/fault/fault.h"
#include "host-control/supervisor/supervisor.h"

namespace tavric_host_control::supervisor {

namespace {

// Joins several lambdas into one visitor for std::visit. A lambda that names its type wins over a
// generic auto& one, so the visitors below name the special tasks and let auto& take the remaining
// plain handles.
template <class... F>
struct PumpVisit : F... {
  using F::operator()...;
};
template <class... F>
PumpVisit(F...) -> PumpVisit<F...>;

namespace cm = effect::completion;
namespace eb = effect::binding;

// Compared with EffectRecord::family, so these must equal the numbers stored there when a record
// is made. With a wrong number consume_result would refuse a valid settlement or miss a source to
// retire.
constexpr std::size_t kPumpStartChain = 1;
constexpr std::size_t kPumpRetargetChain = 2;
constexpr std::size_t kPumpRecoverInput = 8;

cm::EffectFailed failed(ids::EffectId id, const EffectRecord& record, effect::EffectFailureReason reason) {
  return cm::EffectFailed{id, record.binding, reason};
}

// The completion for a port's answer, checked against what the effect asked:
// an answer for another lease, revision or epoch breaks the port's contract.
struct Former {
  ids::EffectId id;
  // Held by reference, so a Former must not outlive the record; join_handle and join_chain_start
  // use one for a single call.
  const EffectRecord& record;

  effect::Completion violation() const {
    return failed(id, record, effect::EffectFailureReason::PortContractViolation);
  }
  template <typename B>
  const B* binding() const {
    return std::get_if<B>(&record.binding);
  }

  effect::Completion operator()(pd::CatalogOutcome& outcome) const {
    const auto* b = binding<eb::Catalog>();
    if (b == nullptr) return violation();
    return cm::CatalogReady{id, b->operation, std::move(outcome.catalog)};
  }
  // A lease is compared only if the record has one: with lease 7 recorded, an answer for lease 8
  // is a violation. Operation, stop epoch and secure epoch come from the binding, so the
  // completion names the values that were bound at the request.
  effect::Completion operator()(pd::ChainStartOutcome& outcome) const {
    const auto* b = binding<eb::ChainStart>();
    if (b == nullptr) return violation();
    if (auto* started = std::get_if<pd::ChainStarted>(&outcome)) {
      if (record.lease && started->lease != *record.lease) return violation();
      return cm::ChainStarted{
          id,           b->sid,        b->generation,   started->lease,  started->actual, started->initial_activity,
          b->operation, b->stop_epoch, b->secure_epoch, started->episode};
    }
    return cm::ChainStartFailed{id,
                                b->sid,
                                b->generation,
                                b->operation,
                                b->stop_epoch,
                                b->secure_epoch,
                                std::get<pd::ChainStartFailed>(outcome).reason};
  }
  // Only the target generation is compared. Lease, source and disposition are passed on as the
  // port gave them, because a retarget may or may not have moved the chain.
  effect::Completion operator()(pd::RetargetOutcome& outcome) const {
    const auto* b = binding<eb::ChainRetarget>();
    if (b == nullptr || outcome.to_generation != b->to_generation) return violation();
    return cm::RetargetFinished{id,
                                b->sid,
                                outcome.disposition,
                                outcome.rebound_lease,
                                outcome.rebound_source,
                                outcome.provenance,
                                outcome.to_generation,
                                b->operation,
                                b->stop_epoch,
                                b->secure_epoch,
                                outcome.episode,
                                outcome.initial_activity};
  }
  effect::Completion operator()(pd::ChainStopOutcome& outcome) const {
    const auto* b = binding<eb::ChainStop>();
    if (b == nullptr || outcome.lease != b->lease) return violation();
    return cm::ChainStopped{id, b->sid, outcome.lease};
  }
  effect::Completion operator()(pd::EgressReconcileOutcome& outcome) const {
    const auto* b = binding<eb::Egress>();
    if (b == nullptr) return violation();
    if (auto* applied = std::get_if<pd::EgressApplied>(&outcome)) {
      return cm::ForwardersReconciled{id, b->session, b->generation, std::move(applied->lanes)};
    }
    return cm::EgressReconcileFailed{id, b->session, b->task, b->generation,
                                     std::move(std::get<pd::EgressFailed>(outcome).reason)};
  }
  // Revision and epoch must both match: if revision 5 was asked for, an answer for revision 4 does
  // not count as done. The transfer is taken from the binding.
  effect::Completion operator()(pd::InputRoutesOutcome& outcome) const {
    const auto* b = binding<eb::InputRoutes>();
    if (b == nullptr || outcome.revision != b->revision || outcome.authority_epoch != b->authority_epoch) {
      return violation();
    }
    return cm::InputRoutesApplied{id, outcome.revision, outcome.authority_epoch, b->transfer};
  }
  effect::Completion operator()(pd::InputRouteRetirementOutcome& outcome) const {
    const auto* b = binding<eb::InputRetire>();
    if (b == nullptr || outcome.sid != b->sid || outcome.generation != b->generation) return violation();
    return cm::InputRouteRetired{id, outcome.sid, outcome.generation, outcome.disposition};
  }
  effect::Completion operator()(pd::InputNeutralizationOutcome& outcome) const {
    const auto* b = binding<eb::Neutralize>();
    if (b == nullptr || outcome.session != b->session || outcome.transfer != b->transfer ||
        outcome.authority_epoch != b->authority_epoch) {
      return violation();
    }
    return cm::InputNeutralized{id, outcome.session, outcome.transfer, outcome.authority_epoch, outcome.disposition};
  }
  // The epoch is checked before superseded, so an answer for another epoch is a violation either
  // way. A superseded answer for the right epoch is an ordinary failure with its own reason.
  effect::Completion operator()(pd::InputRecoveryOutcome& outcome) const {
    const auto* b = binding<eb::Recover>();
    if (b == nullptr || outcome.authority_epoch != b->authority_epoch) return violation();
    if (outcome.superseded) return failed(id, record, effect::EffectFailureReason::InputAuthoritySuperseded);
    return cm::InputAuthorityRecovered{id, outcome.authority_epoch};
  }
  effect::Completion operator()(pd::QualityReconcileOutcome& outcome) const {
    const auto* b = binding<eb::Quality>();
    if (b == nullptr || outcome.revision != b->revision || outcome.authority_epoch != b->authority_epoch) {
      return violation();
    }
    return cm::QualityPolicyReconciled{id, b->session, outcome.revision, outcome.authority_epoch};
  }
  effect::Completion operator()(pd::SecureEpochOutcome& outcome) const {
    const auto* b = binding<eb::SecureEpoch>();
    if (b == nullptr || outcome.sid != b->sid || outcome.generation != b->generation || outcome.lease != b->lease ||
        outcome.secure_epoch != b->secure_epoch) {
      return violation();
    }
    return cm::ChainSecureEpochAdvanced{id, outcome.sid, outcome.generation, outcome.lease, outcome.secure_epoch};
  }
  effect::Completion operator()(pd::KeyframeOutcome& outcome) const {
    const auto* b = binding<eb::Keyframe>();
    if (b == nullptr || outcome.sid != b->sid || outcome.generation != b->generation || outcome.lease != b->lease ||
        outcome.secure_epoch != b->secure_epoch || outcome.episode != b->episode) {
      return violation();
    }
    return cm::KeyframeRequestApplied{
        id, outcome.sid, outcome.generation, outcome.lease, outcome.secure_epoch, outcome.episode};
  }
  effect::Completion operator()(pd::DeadlineOutcome outcome) const {
    const auto* b = binding<eb::Deadline>();
    if (b == nullptr) return violation();
    if (outcome == pd::DeadlineOutcome::Cancelled) return cm::DeadlineCancelled{id, b->deadline, b->owner};
    return cm::DeadlineElapsed{id, b->deadline, b->owner};
  }
};

// An empty result means the task has not answered yet and the caller tries again at a later pump.
// A task that ended without an answer becomes a failure with the reason in lost, which the caller
// picks; otherwise Former checks the answer.
template <typename T>
std::optional<effect::Completion> join_handle(pd::TaskHandle<T>& handle, ids::EffectId id, const EffectRecord& record,
                                              effect::EffectFailureReason lost) {
  auto joined = handle.join();
  if (joined.not_yet()) return std::nullopt;
  if (joined.lost()) return effect::Completion(failed(id, record, lost));
  return Former{id, record}(*joined.outcome);
}

}  // namespace

// The table is indexed by the enum's value, so its order and length must follow the enum.
std::string_view name_of(SessionTaskState state) noexcept {
  static constexpr std::array<std::string_view, 4> kNames = {"Inert", "Active", "Stopping", "Joined"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view name_of(SettlementKind kind) noexcept {
  static constexpr std::array<std::string_view, 6> kNames = {"InputRecovered", "Return",      "Recycle",
                                                             "TransferChain",  "RebindChain", "SessionJoined"};
  return kNames[static_cast<std::size_t>(kind)];
}

// ---- waiting ------------------------------------------------------------------------

bool EffectSupervisor::poll_completion_ready(const pd::Waker& waker) {
  // Each wait below calls poll_ready on the left of ||, so a task that is already ready does not
  // stop the others from getting the waker. With the operands swapped, tasks after the first ready
  // one would not be polled and could later finish without waking the actor.
  bool ready = false;
  for (auto& [id, record] : effects_) {
    if (record.status != EffectStatus::Dispatched) continue;
    ready = std::visit(PumpVisit{
                           [](std::monostate&) { return false; },
                           [&](pd::ChainTaskRuntime& chain) {
                             // A chain start has two things to wait for. Readiness is left out
                             // once it is settled, and the worker's exit is polled whatever
                             // readiness said.
                             bool any = false;
                             if (!record.readiness_settled) any = chain.readiness.poll_ready(waker);
                             return chain.worker_exit.poll_ready(waker) || any;
                           },
                           [&](auto& handle) { return handle.poll_ready(waker); },
                       },
                       record.task) ||
            ready;
  }
  for (auto& chain : chains_) {
    if (!chain.worker_joined && chain.worker) ready = chain.worker->poll_ready(waker) || ready;
  }
  for (auto& [lease, session] : session_tasks_) {
    // An inert session is not waited on until it is activated or stopped. After that an exit is
    // polled only while Pending, since a joined handle has already given up its result.
    if (session.state == SessionTaskState::Inert || session.joined) continue;
    if (session.root == ExitJoin::Pending) ready = session.task.root_exit.poll_ready(waker) || ready;
    if (session.monitor == ExitJoin::Pending) ready = session.task.monitor_exit.poll_ready(waker) || ready;
  }
  return ready;
}

// ---- pumping --------------------------------------------------------------------------

bool EffectSupervisor::join_chain_start(ids::EffectId id, EffectRecord& record) {
  auto& chain = std::get<pd::ChainTaskRuntime>(record.task);
  auto joined = chain.join_readiness();
  if (joined.not_yet()) {
    // The worker may end before its readiness arrives; readiness is still awaited.
    const auto worker = chain.worker_exit.state();
    // Notes that the worker has ended, but leaves the record Dispatched: the start is decided by
    // readiness alone.
    if (worker == pd::TaskStateKind::Ready || worker == pd::TaskStateKind::Closed) record.worker_latched = true;
    return false;
  }
  record.readiness_settled = true;
  record.completion = joined.lost() ? effect::Completion(failed(id, record, effect::EffectFailureReason::TaskPanicked))
                                    : Former{id, record}(*joined.outcome);
  record.status = EffectStatus::Joined;
  return true;
}

// Moves a record from Dispatched to Joined once its task has answered, and returns true only for
// that step. Until then the record keeps its status and task, so the call can be repeated at each
// pump.
bool EffectSupervisor::join_dispatched(ids::EffectId id, EffectRecord& record) {
  using Reason = effect::EffectFailureReason;
  if (std::holds_alternative<pd::ChainTaskRuntime>(record.task)) return join_chain_start(id, record);
  std::optional<effect::Completion> formed =
      std::visit(PumpVisit{
                     [](std::monostate&) -> std::optional<effect::Completion> { return std::nullopt; },
                     [](pd::ChainTaskRuntime&) -> std::optional<effect::Completion> {
                       // The early return above keeps chain starts away from here, but the visitor
                       // must name them, or the generic overload would pass them to join_handle,
                       // which takes a plain task handle.
                       fault::unreachable("chain starts are joined by join_chain_start, above");
                     },
                     [&](pd::DeadlineTaskRuntime& deadline) {
                       return join_handle(deadline.outcome, id, record, Reason::DeadlineUnavailable);
                     },
                     [&](auto& handle) { return join_handle(handle, id, record, Reason::TaskPanicked); },
                 },
                 record.task);
  if (!formed) return false;
  record.completion = std::move(formed);
  record.status = EffectStatus::Joined;
  return true;
}

bool EffectSupervisor::join_chain_workers() {
  bool changed = false;
  for (auto& chain : chains_) {
    if (chain.worker_joined || !chain.worker) continue;
    auto joined = chain.worker->join();
    if (joined.not_yet()) continue;
    chain.worker_joined = true;
    chain.worker.reset();
    changed = true;
    if (joined.lost() && !chain.terminal_latched) {
      // A worker that vanished without its terminal: exactly one synthetic loss.
      chain.terminal_latched = true;
      notifications_.push_back(SupervisorNotification{chain.source, notification::NotificationSourceLost{}});
    }
  }
  return changed;
}

bool EffectSupervisor::join_session_tasks() {
  bool changed = false;
  // Takes an exit out of Pending once and returns true at that moment, so a lost monitor is listed
  // a single time.
  auto join_exit = [&](pd::ExitHandle& handle, ExitJoin& state) {
    if (state != ExitJoin::Pending) return false;
    auto joined = handle.join();
    if (joined.not_yet()) return false;
    state = joined.lost() ? ExitJoin::Lost : ExitJoin::Exited;
    return true;
  };
  for (auto& [lease, session] : session_tasks_) {
    if (session.state == SessionTaskState::Inert || session.joined) continue;
    if (join_exit(session.task.monitor_exit, session.monitor)) {
      changed = true;
      if (session.monitor == ExitJoin::Lost) lost_monitors_.push_back(lease);
    }
    if (join_exit(session.task.root_exit, session.root)) changed = true;
    // Both exits must be in before the session counts as joined. If the monitor ends at one pump
    // and the root at the next, the first reports a change and the second gets past this line.
    if (session.root == ExitJoin::Pending || session.monitor == ExitJoin::Pending) continue;
    session.state = SessionTaskState::Joined;
    session.joined = true;
    changed = true;
    if (auto source = session_sources_.find(lease); source != session_sources_.end()) {
      notifications_.push_back(SupervisorNotification{source->second, notification::SessionTaskExited{}});
    }
    joined_sessions_.push_back(lease);
  }
  return changed;
}

// Posts what has been joined, then what was deferred, and returns true if the channel took at
// least one. A posted record stays Joined with no completion, so it is not posted twice and
// consume_result can still find it.
bool EffectSupervisor::post_completions() {
  bool posted = false;
  for (auto& [id, record] : effects_) {
    if (record.status != EffectStatus::Joined || !record.completion) continue;
    // Read refused as the result of the post: it tests true when the channel took the completion,
    // and on failure error() hands the completion back.
    auto refused = completions_.try_post(std::move(*record.completion));
    // Moving from the value leaves the optional filled, so without the reset an accepted
    // completion would be offered again.
    record.completion.reset();
    if (!refused) {
      record.completion = std::move(refused.error());  // offered again at the next pump
      continue;
    }
    posted = true;
  }
  // Emptied into a local first, so refused completions can go back into deferred_ during the loop,
  // in their old order, and are not tried again in this pass.
  std::deque<effect::Completion> waiting = std::exchange(deferred_, {});
  for (auto& completion : waiting) {
    auto refused = completions_.try_post(std::move(completion));
    if (refused) {
      posted = true;
    } else {
      deferred_.push_back(std::move(refused.error()));
    }
  }
  return posted;
}

// Tasks are joined before the posts, so an answer that arrives in this pump can be posted in this
// pump. The result of join_dispatched is ignored: an effect counts as progress when its completion
// is posted.
bool EffectSupervisor::pump() {
  for (auto& [id, record] : effects_) {
    if (record.status == EffectStatus::Dispatched) (void)join_dispatched(id, record);
  }
  bool progress = join_chain_workers();
  progress = join_session_tasks() || progress;
  progress = post_completions() || progress;
  return progress;
}

// ---- settling ---------------------------------------------------------------------------

bool EffectSupervisor::consume_result(ids::EffectId effect_id, SettlementKind kind,
                                      std::optional<ids::ChainLease> lease, model::resources::EffectBudget& budget) {
  // Applies one verdict and drops the record. A false return changes nothing: the effect is
  // unknown, not yet joined, or does not fit the kind of settlement. The refusing checks in each
  // case therefore come before the first change.
  auto found = effects_.find(effect_id);
  if (found == effects_.end() || found->second.status != EffectStatus::Joined) return false;
  EffectRecord& record = found->second;
  // For a start or retarget whose chain is not taken over: the notification source made for it
  // goes to retired_sources_ with its mailbox. A missing source, or one already gone from
  // sources_, leaves nothing to do.
  auto retire_prepared_source = [&]() {
    if (record.family != kPumpStartChain && record.family != kPumpRetargetChain) return;
    if (!record.source) return;
    auto source = sources_.find(*record.source);
    if (source == sources_.end()) return;
    retired_sources_.push_back(RetiredSource{source->first, source->second.mailbox});
    sources_.erase(source);
  };
  switch (kind) {
    case SettlementKind::InputRecovered:
      if (record.family != kPumpRecoverInput || !record.recovery) return false;
      if (record.registration) budget.release(*record.registration);
      break;
    case SettlementKind::Return:
      if (record.registration) budget.release(*record.registration);
      retire_prepared_source();
      break;
    case SettlementKind::Recycle:
      if (record.registration) budget.recycle(*record.registration);
      retire_prepared_source();
      break;
    case SettlementKind::TransferChain: {
      // The verdict must name the lease the record holds. A missing lease is refused first, so an
      // empty record.lease cannot match an empty argument.
      if (record.family != kPumpStartChain || !lease || record.lease != lease) return false;
      auto* chain = std::get_if<pd::ChainTaskRuntime>(&record.task);
      if (chain == nullptr || !record.registration || !record.source) fault::fatal("validated above");
      chains_.push_back(
          PhysicalChain{std::move(chain->worker_exit), chain->stop(), *record.registration, *lease, *record.source});
      // Only the result cell comes back now. The slot stays taken for as long as the chain is held
      // and is put back in retire_settled_chains.
      budget.release_cell(record.registration->cell);
      break;
    }
    case SettlementKind::RebindChain: {
      if (record.family != kPumpRetargetChain || !lease || !record.from_lease) return false;
      // Looks for the chain by the lease it had before the retarget. With from_lease 4 and a
      // verdict for lease 9, the chain on 4 becomes the chain on 9; if no chain is on 4, the
      // verdict is refused.
      auto chain = std::find_if(chains_.begin(), chains_.end(),
                                [&](const PhysicalChain& c) { return c.lease == *record.from_lease; });
      if (chain == chains_.end()) return false;
      const auto* retarget = std::get_if<eb::ChainRetarget>(&record.binding);
      if (retarget == nullptr) fault::unreachable("validated above");
      const ids::NotificationSourceId old_source = chain->source;
      chain->lease = *lease;
      // With the same source, or none, only the lease changes. With a new one the chain switches
      // over, the old source is removed, and rebound_sources_ gets both ids with the new binding.
      if (record.source && *record.source != old_source) {
        chain->source = *record.source;
        sources_.erase(old_source);
        rebound_sources_.push_back(
            ReboundSource{old_source, *record.source, *lease,
                          notification::ChainBinding{retarget->sid, retarget->to_generation, *lease}});
      }
      // This registration belongs to the retarget effect. The chain keeps the one it got at its
      // start.
      if (record.registration) budget.release(*record.registration);
      break;
    }
    case SettlementKind::SessionJoined: return false;  // remove_joined_session settles roots
  }
  // Any other kind of settlement marks the recovery stale, so its commit does not stay undecided.
  // This comes before the erase, which drops the record's hold on the recovery.
  if (record.recovery) {
    (void)record.recovery->decide(kind == SettlementKind::InputRecovered ? handles::RecoveryCommitState::Accepted
                                                                         : handles::RecoveryCommitState::Stale);
  }
  effects_.erase(found);  // the owner, dropped with the record, closes nothing decided
  return true;
}

// Directives are applied in order, and one that names an unknown id or comes too late is passed
// over. Repeats therefore have no second effect.
void EffectSupervisor::apply_directives(const std::vector<effect::SupervisorDirective>& directives) {
  for (const auto& directive : directives) {
    std::visit(PumpVisit{
                   [&](const effect::directive::CancelDeadline& d) {
                     auto found = deadlines_.find(d.deadline);
                     if (found == deadlines_.end() || found->second.cancelled) return;
                     // Marked even if the effect is already gone. Setting cancel only asks the
                     // task to end; the outcome still comes back through a join, as cancelled or
                     // as elapsed.
                     found->second.cancelled = true;
                     auto record = effects_.find(found->second.effect);
                     if (record == effects_.end()) return;
                     if (auto* task = std::get_if<pd::DeadlineTaskRuntime>(&record->second.task)) task->cancel.set();
                   },
                   [&](const effect::directive::ActivateSessionTask& d) {
                     auto found = session_tasks_.find(d.task);
                     // Only an inert session can be activated, so an activation that follows a
                     // stop does not revive it.
                     if (found == session_tasks_.end() || found->second.state != SessionTaskState::Inert) return;
                     found->second.state = SessionTaskState::Active;
                     found->second.task.activation.set();
                   },
                   [&](const effect::directive::StopSessionTask& d) {
                     auto found = session_tasks_.find(d.task);
                     if (found == session_tasks_.end()) return;
                     auto& session = found->second;
                     // An inert session can be stopped without having run. Leaving Inert also
                     // makes the pump start to join its exits.
                     if (session.state != SessionTaskState::Inert && session.state != SessionTaskState::Active) return;
                     session.state = SessionTaskState::Stopping;
                     session.task.stop.set();
                   },
                   [&](const effect::directive::ReleaseChain& d) {
                     // Sets a flag and frees nothing, as the worker may still be running. The
                     // lease compared is the current one, so after a rebind the old lease no
                     // longer finds this chain.
                     for (auto& chain : chains_) {
                       if (chain.lease == d.lease) chain.actor_finished = true;
                     }
                   },
                   [](const auto&) {},  // slots and joined roots are the runtime's
               },
               directive);
  }
}

std::vector<RetiredChain> EffectSupervisor::retire_settled_chains(model::resources::EffectBudget& budget) {
  std::vector<RetiredChain> retired;
  // A retarget from this lease still has to find the chain when it settles: RebindChain searches
  // by from_lease and would be refused if the chain were gone.
  auto retarget_in_flight = [&](ids::ChainLease lease) {
    return std::any_of(effects_.begin(), effects_.end(), [&](const auto& entry) {
      return entry.second.family == kPumpRetargetChain && entry.second.from_lease == lease;
    });
  };
  for (auto chain = chains_.begin(); chain != chains_.end();) {
    if (!chain->actor_finished || !chain->worker_joined || retarget_in_flight(chain->lease)) {
      ++chain;
      continue;
    }
    // The slot alone, because the cell was given back at TransferChain. Releasing the whole
    // registration here would free the cell twice.
    budget.pool(chain->registration.effect_class).put_back(chain->registration.slot);
    if (auto source = sources_.find(chain->source); source != sources_.end()) {
      retired_sources_.push_back(RetiredSource{source->first, source->second.mailbox});
      sources_.erase(source);
    }
    retired.push_back(RetiredChain{chain->lease, chain->source});
    chain = chains_.erase(chain);
  }
  return retired;
}

// ---- session roots --------------------------------------------------------------------------

void EffectSupervisor::adopt_session_task(ids::SessionTaskLease lease, pd::SessionTaskRuntime task,
                                          std::optional<ids::NotificationSourceId> source) {
  session_tasks_.insert_or_assign(lease, SessionTaskRecord{std::move(task)});
  if (source) session_sources_.insert_or_assign(lease, *source);
}

bool EffectSupervisor::register_session_root(pd::SessionRootRegistration registration,
                                             std::optional<ids::NotificationSourceId> source) {
  if (!ports_.session_roots) return false;
  const ids::SessionTaskLease lease = registration.task;
  adopt_session_task(lease, ports_.session_roots->register_root(std::move(registration)), source);
  return true;
}

SessionRemoval EffectSupervisor::remove_joined_session(ids::SessionTaskLease lease) {
  auto found = session_tasks_.find(lease);
  if (found == session_tasks_.end() || !found->second.joined) return {};
  session_tasks_.erase(found);
  auto source = session_sources_.find(lease);
  if (source == session_sources_.end()) return {SessionRemovalKind::RemovedWithoutSource, std::nullopt};
  SessionRemoval removed{SessionRemovalKind::RemovedWithSource, source->second};
  session_sources_.erase(source);
  return removed;
}

// Stops a session and tries to join it on the spot, without waiting. StillRunning means the record
// stays as Stopping, and join_session_tasks completes it at a later pump. When both exits are
// already in, the record and its source are removed here, with no notification and no entry in
// joined_sessions_.
SessionRemoval EffectSupervisor::release_pre_accept(ids::SessionTaskLease lease) {
  auto found = session_tasks_.find(lease);
  if (found == session_tasks_.end()) return {};
  auto& session = found->second;
  session.state = SessionTaskState::Stopping;
  session.task.stop.set();
  auto join_exit = [](pd::ExitHandle& handle, ExitJoin& state) {
    if (state != ExitJoin::Pending) return;
    auto joined = handle.join();
    if (!joined.not_yet()) state = joined.lost() ? ExitJoin::Lost : ExitJoin::Exited;
  };
  join_exit(session.task.root_exit, session.root);
  join_exit(session.task.monitor_exit, session.monitor);
  if (session.root == ExitJoin::Pending || session.monitor == ExitJoin::Pending) {
    return {SessionRemovalKind::StillRunning, std::nullopt};
  }
  session.state = SessionTaskState::Joined;
  session.joined = true;
  return remove_joined_session(lease);
}

// ---- stopping ---------------------------------------------------------------------------------

std::size_t EffectSupervisor::close_input_recovery_commits() {
  // Counts the commits that this call itself decided. HostRuntime::close_unexpected has this run
  // ahead of signal_cooperative_stop and adds the two counts, so a commit closed the first time
  // must not be counted again.
  std::size_t closed = 0;
  for (auto& [id, record] : effects_) {
    if (record.recovery && record.recovery->decide(handles::RecoveryCommitState::Closed)) ++closed;
  }
  return closed;
}

// Asks tasks, workers and session roots to stop and returns how many were asked. Nothing is joined
// here; their exits are picked up by the joins in pump.
CooperativeStopCounts EffectSupervisor::signal_cooperative_stop() {
  CooperativeStopCounts counts;
  counts.recovery_commits_closed = close_input_recovery_commits();
  for (auto& [id, record] : effects_) {
    if (record.status == EffectStatus::Joined) continue;
    std::visit(PumpVisit{
                   [](std::monostate&) {},
                   [&](pd::DeadlineTaskRuntime& deadline) {
                     deadline.cancel.set();
                     ++counts.deadlines_cancelled;
                   },
                   [&](pd::ChainTaskRuntime& chain) {
                     chain.stop().request_stop();
                     ++counts.effect_tasks_stopped;
                   },
                   [&](auto& handle) {
                     handle.request_stop();
                     ++counts.effect_tasks_stopped;
                   },
               },
               record.task);
  }
  for (auto& chain : chains_) {
    if (chain.worker_joined) continue;
    chain.stop.request_stop();
    ++counts.chain_workers_stopped;
  }
  for (auto& [lease, session] : session_tasks_) {
    session.task.stop.set();
    ++counts.session_roots_stopped;
  }
  return counts;
}

}  // namespace tavric_host_control::supervisor
