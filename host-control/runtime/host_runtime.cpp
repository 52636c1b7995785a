#include "host-control/runtime/host_runtime.h"

#include <any>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "host-control/actor/consequences.h"
#include "host-control/fault/fault.h"
#include "host-control/invariants/checks/checks.h"
#include "host-control/runtime/lane_staging.h"

namespace tavric_host_control::runtime {

namespace {

namespace oneshot = platform::runtime::oneshot;

// The shared clock reads the actor's clock port through this.
class PortClock final : public handles::ClockSource {
 public:
  explicit PortClock(std::shared_ptr<ports::Clock> clock) : clock_(std::move(clock)) {}
  ids::Timestamp sample() override { return clock_->sample(); }
  ids::Timestamp observe() override { return clock_->observe(); }

 private:
  std::shared_ptr<ports::Clock> clock_;
};

std::optional<std::pair<supervisor::SettlementKind, std::optional<ids::ChainLease>>> settlement_of(
    const outcome::SettlementDisposition& disposition) {
  using Kind = supervisor::SettlementKind;
  namespace st = outcome::settlement;
  if (std::holds_alternative<st::Return>(disposition)) return {{Kind::Return, std::nullopt}};
  if (std::holds_alternative<st::Recycle>(disposition)) return {{Kind::Recycle, std::nullopt}};
  if (std::holds_alternative<st::InputRecovered>(disposition)) return {{Kind::InputRecovered, std::nullopt}};
  if (const auto* transfer = std::get_if<st::TransferChain>(&disposition)) {
    return {{Kind::TransferChain, transfer->lease}};
  }
  if (const auto* rebind = std::get_if<st::RebindChain>(&disposition)) return {{Kind::RebindChain, rebind->to}};
  return std::nullopt;  // a joined session root is removed by the drain
}

}  // namespace

std::unique_ptr<HostRuntime> HostRuntime::with_ports(const model::host::BootFacts& boot,
                                                     std::shared_ptr<ports::Clock> clock,
                                                     ports::dispatch::HostPorts ports) {
  std::unique_ptr<HostRuntime> runtime(new HostRuntime());
  HostRuntime& r = *runtime;
  auto [command_tx, command_rx] = mpsc::channel<command::SessionCommandEnvelope>(Budgets::kCommandChannel);
  auto [admission_tx, admission_rx] = mpsc::channel<handles::AdmissionRequest>(Budgets::kAdmissionChannel);
  auto [policy_tx, policy_rx] = mpsc::channel<PolicyIntent>(Budgets::kPolicyChannel);
  auto [completion_tx, completion_rx] = mpsc::channel<effect::Completion>(Budgets::kCompletionChannel);
  r.command_tx_.emplace(std::move(command_tx));
  r.command_rx_.emplace(std::move(command_rx));
  r.admission_tx_.emplace(std::move(admission_tx));
  r.admission_rx_.emplace(std::move(admission_rx));
  r.policy_tx_.emplace(std::move(policy_tx));
  r.policy_rx_.emplace(std::move(policy_rx));
  r.completion_rx_.emplace(std::move(completion_rx));

  r.wake_ = std::make_shared<handles::RuntimeWake>();
  auto unclaimed = std::make_shared<handles::UnclaimedReplies>();
  r.books_.receipts = std::make_shared<handles::ReceiptBook>(unclaimed);
  r.books_.replies = std::make_shared<handles::ReplyBook>(unclaimed);
  r.books_.unclaimed = unclaimed;
  r.state_ = model::host::HostState(boot);
  r.clock_ = std::make_shared<handles::SharedClock>(std::make_shared<PortClock>(std::move(clock)), r.wake_);
  r.books_.input_facts = std::make_shared<handles::InputAuthorityFactCell>(r.wake_);

  r.engine_.emplace(TurnEngineParts{
      &r.state_, &r.budget_, &r.reducers_, r.clock_, r.books_.input_facts, r.books_.gates,
      // Every lane a commit may newly bind gets its epoch before the reducer
      // runs: a stream that goes live through a completion or notification
      // binds lanes its item did not name.
      [](const model::host::HostState& state) { return actor::consequences::egress_growth_upper(state); },
      [rp = &r] { rp->books_.close_gates(); }});
  r.supervisor_.emplace(std::move(ports), handles::CompletionSink(r.books_.gates, std::move(completion_tx), r.wake_),
                        r.books_.input_fence);
  // Closing the gates closes these doors too: the supervisor's open input
  // recoveries, and the four ingress channels (what is queued stays readable).
  r.books_.close_recovery_owners = [rp = &r] { (void)rp->supervisor_->close_input_recovery_commits(); };
  r.books_.close_ingress_receivers = [rp = &r] {
    rp->command_rx_->close();
    rp->admission_rx_->close();
    rp->policy_rx_->close();
    rp->completion_rx_->close();
  };
  r.books_.forget_session = [rp = &r](ids::SessionId session) {
    rp->forget_lane_sources(session);
    if (auto sources = rp->session_sources_.find(session); sources != rp->session_sources_.end()) {
      for (const auto source : sources->second) rp->close_source(source);
      rp->session_sources_.erase(sources);
    }
    rp->lanes_.erase(session);
  };
  r.outlets_.emplace(r.books_);
  r.outlets_->on_dispatch = [rp = &r](effect::Effect effect, std::uint64_t) {
    const supervisor::DispatchKind kind{supervisor::DispatchKindTag::HostLifecycle, std::nullopt};
    supervisor::IngressFences fences;
    for (const auto& [session, books] : rp->books_.sessions) fences.emplace(session, books.fence);
    supervisor::DispatchPreparation preparation = rp->prepare_dispatch(effect);
    rp->stage_egress(effect);
    std::optional<ids::NotificationSourceId> prepared;
    if (const auto* chain = std::get_if<supervisor::ChainPreparation>(&preparation)) prepared = chain->source;
    rp->supervisor_->register_and_dispatch(std::move(effect), std::move(preparation), kind, rp->state_, fences);
    // A preparation the supervisor did not take leaves no source behind.
    if (prepared && !rp->supervisor_->sources().contains(*prepared)) {
      if (auto mailbox = rp->books_.mailboxes.find(*prepared); mailbox != rp->books_.mailboxes.end()) {
        mailbox->second->close();
        rp->books_.mailboxes.erase(mailbox);
      }
    }
  };
  r.outlets_->on_publish = [rp = &r](const outcome::Publication& publication) {
    (void)route_publication(publication, rp->lanes_, rp->surface_);
  };
  r.outlets_->on_deliver = [rp = &r](ActivationDelivery activation) {
    return rp->deliver_activation(std::move(activation));
  };
  r.settler_.emplace(SettlerParts{&r.state_, &r.budget_, &r.books_, &*r.engine_, &*r.supervisor_, &*r.outlets_,
                                  &r.ring_, [](const model::host::HostState& checked, const CustodySnapshot& custody) {
                                    return invariants::run_checks(checked, &custody);
                                  }});
  r.install_custody_views();
  r.settler_->set_remove_joined_session(
      [rp = &r](ids::SessionTaskLease task) -> std::optional<std::optional<ids::NotificationSourceId>> {
        const auto removal = rp->supervisor_->remove_joined_session(task);
        if (removal.kind == supervisor::SessionRemovalKind::StillRunning) return std::nullopt;
        return removal.source;
      });
  return runtime;
}

HostRuntime::~HostRuntime() = default;

// What the settler's custody snapshot reads of the runtime's own queues:
// the answers it still owes, the admissions reserved before their record,
// and the ends it holds but has not served.
void HostRuntime::install_custody_views() {
  settler_->set_queued_outcomes([rp = this] {
    std::vector<command::CommandOutcomeTarget> queued;
    const auto add = [&queued](const std::optional<command::CommandOutcomeTarget>& outcome) {
      if (outcome) queued.push_back(*outcome);
    };
    for (const auto& envelope : rp->commands_) add(envelope.outcome);
    // A command refused at its session's fence (the session ended while it
    // was queued) is still the runtime's until its refusal is answered.
    for (const auto& envelope : rp->refused_commands_) add(envelope.outcome);
    for (const auto& envelope : rp->lifecycle_) add(envelope.outcome);
    for (const auto& [session, handoff] : rp->handoffs_) add(handoff.envelope.outcome);
    for (const auto& admission : rp->runnable_) add(admission.envelope.outcome);
    for (const auto& envelope : rp->withdrawn_) add(envelope.outcome);
    for (const auto& [session, envelope] : rp->deferred_ends_) add(envelope.outcome);
    return queued;
  });
  settler_->set_reserved_admissions([rp = this] {
    Settler::ReservedAdmissions reserved;
    const auto add = [&reserved](const actor::LifecycleEnvelope& envelope) {
      if (const auto* admit = std::get_if<command::AdmitSession>(&envelope.command)) {
        reserved.emplace_back(admit->session, admit->task);
      }
    };
    // Answered and with the admitter, released and queued for a turn, or
    // withdrawn and waiting for its root to stop: no record yet, or ever.
    for (const auto& [session, handoff] : rp->handoffs_) add(handoff.envelope);
    for (const auto& admission : rp->runnable_) add(admission.envelope);
    for (const auto& envelope : rp->withdrawn_) add(envelope);
    return reserved;
  });
  settler_->set_held_ends([rp = this] {
    std::set<ids::SessionId> held;
    for (const auto& [session, books] : rp->books_.sessions) {
      if (books.terminal && books.terminal->holds_cause()) held.insert(session);
    }
    for (const auto& [session, envelope] : rp->deferred_ends_) held.insert(session);
    return held;
  });
}

// ---- ingress ------------------------------------------------------------------------------

void HostRuntime::accept(const std::optional<command::CommandOutcomeTarget>& outcome) {
  if (!outcome) return;
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&*outcome)) {
    books_.replies->note_accepted(*reply);
  } else {
    books_.receipts->note_accepted(std::get<ids::ReceiptTarget>(*outcome));
  }
}

void HostRuntime::hold_completion(std::uint64_t key, effect::Completion completion) {
  completion_cells_.insert_or_assign(key, std::move(completion));
  if (key >= next_completion_key_) next_completion_key_ = key + 1;
}

bool HostRuntime::drain_ingress() {
  if (shutdown_->load(std::memory_order_acquire)) noted_shutdown_ = true;
  bool progress = settler_->settle_turn();
  progress = settle_refused_commands() || progress;

  progress = drain_observer_losses() || progress;
  progress = supervisor_->pump() || progress;
  for (auto& posted : supervisor_->take_notifications()) {
    synthesize_from_source(posted.source, std::move(posted.notification));
  }
  for (const auto lease : supervisor_->take_lost_monitors()) {
    if (auto owner = books_.task_sessions.find(lease); owner != books_.task_sessions.end()) {
      lost_sessions_.push_back(owner->second);
    }
  }
  progress = offer_lost_sessions() || progress;
  for (const auto task : supervisor_->take_joined_sessions()) {
    settler_->note_joined(task);
    progress = true;
  }
  for (const auto& retired : supervisor_->retire_settled_chains(budget_)) close_source(retired.source);
  progress = collect_superseded_sources() || progress;

  auto intake_open = [&] {
    if (shutdown_->load(std::memory_order_acquire)) noted_shutdown_ = true;
    return !books_.gates->is_closed() && !noted_shutdown_;
  };
  if (intake_open()) progress = drain_admissions() || progress;
  if (intake_open()) progress = drain_handoffs() || progress;
  if (!books_.gates->is_closed()) progress = drain_withdrawn() || progress;
  if (intake_open()) progress = drain_session_ends() || progress;
  while (intake_open()) {
    auto intent = policy_rx_->try_recv();
    if (!intent) break;
    actor::LifecycleEnvelope envelope{std::move(intent->command), intent->outcome};
    progress = true;
    if (lifecycle_.size() >= Budgets::kLifecycleQueue) {
      refused_trusted_.push_back(RefusedTrusted{std::move(envelope), RefusedTrusted::Cause::Overflow});
      continue;
    }
    accept(envelope.outcome);
    lifecycle_.push_back(std::move(envelope));
  }
  while (intake_open() && commands_.size() < Budgets::kCommandQueue) {
    auto envelope = command_rx_->try_recv();
    if (!envelope) break;
    accept(envelope->outcome);
    commands_.push_back(std::move(*envelope));
    progress = true;
  }
  while (intake_open()) {
    auto completion = completion_rx_->try_recv();
    if (!completion) break;
    hold_completion(next_completion_key_, std::move(*completion));
    progress = true;
  }
  return progress;
}

// A command refused at its session's fence was answered there when it
// carried a receipt; a request's reply is answered here by retiring its
// slot, which closes the waiting route as uncommitted. Either way the
// registration is released, so a session that ended with commands still
// queued leaves nothing in the books or in the refused list.
bool HostRuntime::settle_refused_commands() {
  if (refused_commands_.empty()) return false;
  for (const auto& refused : refused_commands_) {
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&refused.outcome)) {
      (void)books_.replies->retire(*reply);
    } else if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&refused.outcome)) {
      (void)books_.receipts->retire(*receipt);
    }
  }
  refused_commands_.clear();
  return true;
}

void HostRuntime::close_source(ids::NotificationSourceId source) {
  if (auto mailbox = books_.mailboxes.find(source); mailbox != books_.mailboxes.end()) {
    mailbox->second->close();
    books_.mailboxes.erase(mailbox);
  }
}

// The sources the supervisor let go of: a chain start or retarget settled
// without a chain (its prepared source), a chain retired after its worker
// ended, and the old source of a rebound chain. Their mailboxes go, and so
// do the deadline records of effects already settled: neither is read
// again, and kept they would grow with every chain a viewer starts.
bool HostRuntime::collect_superseded_sources() {
  bool progress = false;
  for (auto& retired : supervisor_->take_retired_sources()) {
    if (retired.mailbox) retired.mailbox->close();
    close_source(retired.source);
    progress = true;
  }
  for (const auto& rebound : supervisor_->take_rebound_sources()) {
    close_source(rebound.from);
    if (auto mailbox = books_.mailboxes.find(rebound.to); mailbox != books_.mailboxes.end()) {
      mailbox->second->bind_chain(rebound.binding.sid, rebound.binding.generation, rebound.lease);
    }
    progress = true;
  }
  std::erase_if(supervisor_->deadlines(),
                [this](const auto& entry) { return !supervisor_->effects().contains(entry.second.effect); });
  return progress;
}

// ---- serving ------------------------------------------------------------------------------

bool HostRuntime::halt_on_poisoned_clock() {
  auto regression = clock_->poisoned();
  if (!regression) return false;
  engine_->record_halt(*regression);
  return true;
}

HostRuntime::Served HostRuntime::serve(actor::Envelope& item, ServicingPosition position,
                                       std::optional<ids::SessionId> session,
                                       const std::function<void(ServicingTurn&)>& on_reserved,
                                       handles::SessionIngressFence::Guard* held) {
  auto at = clock_->sample();
  if (!at) {
    if (!halt_on_poisoned_clock()) fault::fatal("poisoned on None");
    return Served::Halted;
  }
  // The answer the item is owed, should its turn end the runtime.
  const std::optional<command::CommandOutcomeTarget> accepted = diagnostics::form_turn_outcome(item);
  auto reserved = engine_->reserve(item, position, *at);
  if (!reserved) {
    if (std::holds_alternative<actor::shortage::Optional>(reserved.error())) return Served::Short;
    // Result cells that do not add up were sealed by the engine as a capacity defect.
    if (std::holds_alternative<actor::shortage::Lifecycle>(reserved.error())) {
      engine_->record_halt(LifecycleReserveExhausted{});
    }
    return Served::Halted;
  }
  if (on_reserved && engine_->turn()) on_reserved(*engine_->turn());
  const std::size_t staged_before = settler_->staged().decisions.size();
  settler_->hold_served_fence(held ? session : std::nullopt, held);
  (void)engine_->commit_reserved(*settler_, session);
  settler_->hold_served_fence(std::nullopt, nullptr);
  settler_->note_fatal_accepted(accepted);
  if (const auto& turn = engine_->turn()) {
    if (std::holds_alternative<phase::HaltPending>(turn->phase)) return Served::HaltedInTurn;
    // Its reservation would not go back: the item is still the queue's.
    if (std::holds_alternative<phase::Reserved>(turn->phase)) return Served::Halted;
  }
  after_commit(staged_before);
  return Served::Committed;
}

// The supervisor's share of a staged decision: verdicts on joined effects
// and its directives, applied in the decision's order.
void HostRuntime::after_commit(std::size_t staged_before) {
  const auto& staged = settler_->staged().decisions;
  for (std::size_t i = staged_before; i < staged.size(); ++i) {
    const outcome::Decision& decision = staged[i].decision;
    for (const auto& settled : decision.settlements) {
      if (auto kind = settlement_of(settled.disposition)) {
        (void)supervisor_->consume_result(settled.effect, kind->first, kind->second, budget_);
      }
      books_.deadlines.settled(settled.effect);
    }
    supervisor_->apply_directives(decision.directives);
    for (const auto& directive : decision.directives) {
      if (const auto* cancel = std::get_if<effect::directive::CancelDeadline>(&directive)) {
        books_.deadlines.cancelling(cancel->deadline);
      }
    }
    for (const auto& issued : decision.effects) {
      if (const auto* schedule = std::get_if<effect::request::ScheduleDeadline>(&issued.request)) {
        books_.deadlines.scheduled(schedule->deadline, schedule->owner, issued.id);
      }
    }
  }
}

// A timer's end, once a turn takes it: it leaves the timers, and one that
// fired is remembered as elapsed for as long as its owner keeps its id.
void HostRuntime::note_deadline_end(const effect::Completion& completion) {
  namespace done = effect::completion;
  if (const auto* elapsed = std::get_if<done::DeadlineElapsed>(&completion)) {
    books_.deadlines.ended(elapsed->deadline, true);
  } else if (const auto* cancelled = std::get_if<done::DeadlineCancelled>(&completion)) {
    books_.deadlines.ended(cancelled->deadline, false);
  } else if (const auto* failed = std::get_if<done::EffectFailed>(&completion)) {
    if (const auto* timer = std::get_if<effect::binding::Deadline>(&failed->binding)) {
      books_.deadlines.ended(timer->deadline, true);
    }
  }
}

void HostRuntime::shutdown_self_commit() {
  auto at = clock_->sample();
  if (!at) {
    if (!halt_on_poisoned_clock()) fault::fatal("poisoned on None");
  } else {
    if (!engine_->halt()) engine_->record_halt(ShutdownHalt{});
    actor::Envelope item = actor::LifecycleEnvelope{command::HostShutdown{}, std::nullopt};
    // Short, nothing is committed; result cells that do not add up are sealed by the engine.
    if (engine_->reserve(std::move(item), ServicingPosition::ShutdownSelfCommit, *at)) {
      const std::uint64_t sequence = engine_->last_sequence() ? *engine_->last_sequence() + 1 : 0;
      if (engine_->assemble_reducer_call(sequence, {}) && engine_->run_reducer_call() && engine_->form_committed() &&
          !engine_->reclaim_committed()) {
        settler_->dispose_shutdown_commit();
      }
    }
  }
  engine_->close_gates();
}

bool HostRuntime::serve_local_phase() {
  bool progress = false;
  for (std::size_t turn = 0; turn < Budgets::kLocalTurns; ++turn) {
    progress = settler_->settle_turn() || progress;
    if (books_.gates->is_closed()) break;
    // A pending input-authority fact first, then a session end handed over
    // through its terminal cell, then the queue.
    if (auto served = serve_input_fact()) {
      if (*served != Served::Committed) break;
      progress = true;
      continue;
    }
    if (auto served = serve_retained_end()) {
      if (*served != Served::Committed) break;
      progress = true;
      continue;
    }
    if (lifecycle_.empty()) break;
    actor::Envelope item = lifecycle_.front();
    const Served served = serve(item, ServicingPosition::LocalHead, std::nullopt);
    if (served == Served::Short) break;  // stays at the head for the next round
    if (served == Served::Halted) break;
    lifecycle_.pop_front();
    if (served == Served::HaltedInTurn) break;
    progress = true;
  }
  return progress;
}

bool HostRuntime::serve_completion_phase() {
  // The keys from the cursor up, then the ones below it: cells are served in rotation.
  std::vector<std::uint64_t> keys;
  keys.reserve(completion_cells_.size());
  for (auto it = completion_cells_.lower_bound(completion_cursor_); it != completion_cells_.end(); ++it) {
    keys.push_back(it->first);
  }
  for (auto it = completion_cells_.begin(); it != completion_cells_.end() && it->first < completion_cursor_; ++it) {
    keys.push_back(it->first);
  }
  std::size_t taken = 0;
  for (const std::uint64_t key : keys) {
    if (taken >= Budgets::kCompletions || books_.gates->is_closed()) break;
    (void)settler_->settle_turn();
    completion_cursor_ = key + 1;  // before serving: a short key waits for the rotation to come back
    auto cell = completion_cells_.find(key);
    if (cell == completion_cells_.end()) fault::fatal("scanned");
    actor::Envelope item = cell->second;
    const Served served = serve(item, ServicingPosition::CompletionCell, std::nullopt);
    // Short: the phase ends here, as every phase does; the next round starts after this key.
    if (served == Served::Short) break;
    if (served == Served::Halted) break;
    if (served == Served::HaltedInTurn) {
      note_deadline_end(cell->second);
      completion_cells_.erase(cell);
      break;
    }
    note_deadline_end(cell->second);
    served_completion_keys_.push_back(key);
    if (served_completion_keys_.size() > 2 * kServedKeysKept) {
      served_completion_keys_.erase(served_completion_keys_.begin(),
                                    served_completion_keys_.end() - static_cast<std::ptrdiff_t>(kServedKeysKept));
    }
    completion_cells_.erase(cell);
    ++taken;
  }
  return taken > 0;
}

bool HostRuntime::serve_session_commands() {
  bool progress = false;
  for (std::size_t turn = 0; turn < Budgets::kSessionCommands; ++turn) {
    if (books_.gates->is_closed()) break;
    progress = settler_->settle_turn() || progress;
    if (commands_.empty()) break;
    const ids::SessionId session = commands_.front().session;
    auto books = books_.sessions.find(session);
    std::shared_ptr<handles::SessionIngressFence> fence =
        books == books_.sessions.end() ? nullptr : books->second.fence;
    auto give_back_permit = [&] {
      if (books != books_.sessions.end() && books->second.quota) books->second.quota->give_back();
    };
    if (!fence || fence->state() != handles::IngressState::Open) {
      command::SessionCommandEnvelope refused = std::move(commands_.front());
      commands_.pop_front();
      if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&refused.outcome)) {
        (void)books_.receipts->fire(*receipt, handles::UncommittedAck{});
      }
      refused_commands_.push_back(std::move(refused));
      give_back_permit();
      progress = true;
      continue;
    }
    actor::Envelope item = commands_.front();
    auto held = fence->lock();
    const Served served = serve(item, ServicingPosition::SessionHead, session, {}, &held);
    if (served == Served::Short) break;
    // Not taken into service: it stays queued for the halt's custody.
    if (served == Served::Halted) break;
    commands_.pop_front();
    give_back_permit();
    progress = true;
    if (served == Served::HaltedInTurn) break;
  }
  return progress;
}

RoundResult HostRuntime::run_round() {
  ++cycles_;
  bool progress = false;
  if (!books_.gates->is_closed()) {
    if (halt_on_poisoned_clock()) return {true, true};
    progress = drain_ingress() || progress;
  }
  if (books_.gates->is_closed()) return {progress, true};
  if (noted_shutdown_) {
    shutdown_self_commit();
    return {true, true};
  }
  queue_primary_maintenance();
  progress = serve_local_phase() || progress;
  progress = serve_admission_phase() || progress;
  progress = serve_claim_phase(handles::ClaimClass::Terminal) || progress;
  progress = serve_claim_phase(handles::ClaimClass::Readiness) || progress;
  progress = serve_completion_phase() || progress;
  progress = serve_activity_sweep() || progress;
  progress = serve_session_commands() || progress;
  progress = settler_->settle_turn() || progress;
  return {progress, books_.gates->is_closed()};
}

HostRuntime::Custody HostRuntime::take_custody() {
  return Custody{std::exchange(lifecycle_, {}),        std::exchange(commands_, {}),
                 std::exchange(completion_cells_, {}), std::exchange(handoffs_, {}),
                 std::exchange(runnable_, {}),         settler_->take_pending_activations(),
                 std::exchange(retained_for_halt_, {})};
}

void HostRuntime::stage_egress(const effect::Effect& effect) {
  if (const auto* quality = std::get_if<effect::request::ReconcileQualityPolicy>(&effect.request)) {
    // The quality port installs a decision only under the session's open
    // ingress fence; without it every decision is dropped.
    if (auto books = books_.sessions.find(quality->owner); books != books_.sessions.end() && books->second.fence) {
      supervisor_->stage_ingress_fence(books->second.fence);
    }
    return;
  }
  const auto* reconcile = std::get_if<effect::request::ReconcileEgress>(&effect.request);
  if (reconcile == nullptr) return;
  // The egress port binds the lanes this decision minted under the session's
  // admission and ingress fences; without them every new lane is refused.
  // The lanes the session's transport already carries stay as they are.
  const auto session = state_.sessions.find(reconcile->owner);
  auto lanes =
      minted_lanes(*reconcile, session == state_.sessions.end() ? std::map<ids::StreamId, model::session::LaneBinding>{}
                                                                : session->second.lanes);
  bind_lane_sources(reconcile->owner, lanes);
  supervisor_->stage_lane_sinks(std::move(lanes));
  if (auto books = books_.sessions.find(reconcile->owner); books != books_.sessions.end()) {
    if (books->second.egress) supervisor_->stage_egress_fence(books->second.egress);
    if (books->second.fence) supervisor_->stage_ingress_fence(books->second.fence);
  }
}

// ---- notifications and session ends ---------------------------------------------------------

void HostRuntime::synthesize_from_source(ids::NotificationSourceId source, notification::BackendNotification event) {
  auto found = books_.mailboxes.find(source);
  if (found == books_.mailboxes.end()) return;
  handles::SourceMailbox& mailbox = *found->second;
  auto sequence = mailbox.next_synthetic_sequence();
  if (!sequence) {
    displaced_.emplace_back(source, std::move(event));
    engine_->record_halt(RuntimeIdentityExhausted{"NotificationSequence"});
    return;
  }
  auto binding = mailbox.binding();
  if (!binding) return;  // unbound: nobody can act on it
  auto posted = mailbox.post(
      notification::BackendNotificationEnvelope{source, *sequence, *binding, std::nullopt, std::move(event)});
  if (posted) return;
  if (books_.gates->is_closed()) {
    displaced_.emplace_back(source, std::move(posted.error().event));
  } else {
    ++dropped_notifications_;
  }
}

bool HostRuntime::drain_observer_losses() {
  std::vector<std::pair<ids::NotificationSourceId, notification::NotificationBinding>> lost;
  for (const auto& [source, mailbox] : books_.mailboxes) {
    if (auto binding = mailbox->take_observer_loss()) lost.emplace_back(source, *binding);
  }
  for (const auto& [source, binding] : lost) {
    namespace n = notification;
    n::BackendNotification event = std::visit(
        [](const auto& bound) -> n::BackendNotification {
          using B = std::decay_t<decltype(bound)>;
          if constexpr (std::is_same_v<B, n::ChainBinding>) return n::NotificationSourceLost{};
          if constexpr (std::is_same_v<B, n::EgressLaneBinding>) return n::EgressObserverLost{};
          if constexpr (std::is_same_v<B, n::TransportBinding>) return n::TransportObserverLost{};
          if constexpr (std::is_same_v<B, n::SessionTaskBinding>) return n::SessionTaskExited{};
        },
        binding);
    synthesize_from_source(source, std::move(event));
  }
  return !lost.empty();
}

bool HostRuntime::offer_lost_sessions() {
  bool progress = false;
  for (const ids::SessionId session : std::exchange(lost_sessions_, {})) {
    auto books = books_.sessions.find(session);
    if (books == books_.sessions.end()) continue;  // retired meanwhile: nothing left to end
    if (books->second.fence) books->second.fence->revoke();
    if (!books->second.terminal) continue;
    const auto offered = books->second.terminal->offer(
        model::session::SessionEndCause::session_root(model::session::SessionRootEndReason::SupervisorLost));
    if (offered.outcome == handles::OfferOutcome::Stored || offered.outcome == handles::OfferOutcome::Queued) {
      progress = true;
    } else {
      // Both places full (or closed): offered again on the next drain. Not
      // progress, so a refused retry does not keep the loop from sleeping.
      lost_sessions_.push_back(session);
    }
  }
  return progress;
}

namespace {

actor::LifecycleEnvelope end_envelope(ids::SessionId session, handles::TerminalCause cause) {
  if (auto* revocation = std::get_if<handles::AuthorizationRevocation>(&cause)) {
    return actor::LifecycleEnvelope{
        command::AuthorizationChanged{session, revocation->incarnation, revocation->expected_revision,
                                      revocation->next_revision, command::AuthorizationTransition{revocation->reason}},
        std::nullopt};
  }
  return actor::LifecycleEnvelope{command::SessionEnded{session, std::get<model::session::SessionEndCause>(cause)},
                                  std::nullopt};
}

}  // namespace

bool HostRuntime::drain_session_ends() {
  bool progress = false;
  for (const auto& [session, books] : books_.sessions) {
    if (!books.terminal) continue;
    auto cause = books.terminal->take();
    if (!cause) continue;
    progress = true;
    actor::LifecycleEnvelope envelope = end_envelope(session, *cause);
    if (books_.gates->is_closed() || deferred_ends_.contains(session)) {
      // The cell hands out one end at a time: a second one waiting is a defect.
      engine_->record_halt(
          FatalDisposition{outcome::FatalReason::invariant_violation("trusted ingress defect: a second session end"),
                           FatalDisposition::Cause::TrustedIngressDefect});
      refused_trusted_.push_back(RefusedTrusted{std::move(envelope), RefusedTrusted::Cause::Defect});
      break;
    }
    accept(envelope.outcome);
    deferred_ends_.emplace(session, std::move(envelope));
  }
  return progress;
}

std::optional<HostRuntime::Served> HostRuntime::serve_input_fact() {
  const auto fact = books_.input_facts->peek_report();
  if (!fact) return std::nullopt;
  // Reported under a recovery's epoch, or else against the authority in force.
  const ids::AuthorityEpoch epoch = fact->recovery_epoch.value_or(state_.control.authority_epoch);
  actor::Envelope item = actor::LifecycleEnvelope{command::InputAuthorityQuarantined{epoch, fact->cause}, std::nullopt};
  return serve(item, ServicingPosition::InputAuthorityFact, std::nullopt, [this, fact](ServicingTurn&) {
    // Only the actor takes the fact, so the one taken is the one classified.
    if (books_.input_facts->take_report() != std::optional(fact->cause)) {
      fault::fatal("the input-authority fact taken is the fact classified");
    }
  });
}

void HostRuntime::queue_primary_maintenance() {
  if (!lifecycle_.empty() || !state_.primary_capture_enabled) return;
  const bool stop_due = reducers_.primary_capture_stop_due(state_);
  // A bootstrap is due when demand holds, none was tried at this demand
  // revision, and the primary row stands detached.
  const bool bootstrap_due = reducers_.primary_demand_holds(state_) &&
                             !(state_.bootstrap_attempt && *state_.bootstrap_attempt == state_.demand_revision) &&
                             state_.primary().phase.is<model::stream::phase::PrimaryDetached>();
  if (!stop_due && !bootstrap_due) return;
  actor::LifecycleEnvelope envelope{command::PrimaryMaintenance{}, std::nullopt};
  accept(envelope.outcome);
  lifecycle_.push_back(std::move(envelope));
}

std::optional<HostRuntime::Served> HostRuntime::serve_retained_end() {
  if (deferred_ends_.empty()) return std::nullopt;
  const ids::SessionId session = deferred_ends_.begin()->first;
  actor::Envelope item = deferred_ends_.begin()->second;
  const Served served = serve(item, ServicingPosition::TerminalCell, std::nullopt);
  if (served == Served::HaltedInTurn) deferred_ends_.erase(session);
  if (served != Served::Committed) return served;  // short: it waits for the next round
  deferred_ends_.erase(session);
  auto books = books_.sessions.find(session);
  if (books == books_.sessions.end() || !books->second.terminal) return served;
  // Ended (or gone): the cell is spent. Otherwise it may take a further end.
  const auto record = state_.sessions.find(session);
  if (record == state_.sessions.end() || record->second.is_terminating()) {
    books->second.terminal->spend();
  } else {
    books->second.terminal->rearm();
  }
  return served;
}

// ---- admissions ---------------------------------------------------------------------------

bool HostRuntime::drain_admissions() {
  bool progress = false;
  while (!books_.gates->is_closed() && handoffs_.size() + runnable_.size() < Budgets::kAdmissionCustody) {
    if (shutdown_->load(std::memory_order_acquire)) {
      noted_shutdown_ = true;
      break;
    }
    auto request = admission_rx_->try_recv();
    if (!request) break;
    admit_one(std::move(*request));
    progress = true;
  }
  return progress;
}

void HostRuntime::refuse_admission(handles::AdmissionRequest request) {
  // The answer channel closes unanswered: the admitter hears RefusedAtRuntime.
  auto [admission, startup] = std::move(request).into_sealed_admission();
  refused_admissions_.push_back(std::move(admission));
}

void HostRuntime::admit_one(handles::AdmissionRequest request) {
  auto slot = supervisor_->take_session_slot();
  if (!slot) {
    refuse_admission(std::move(request));
    return;
  }
  auto exhausted = [&](std::string_view counter) {
    engine_->record_halt(RuntimeIdentityExhausted{counter});
    supervisor_->return_session_slot(*slot);
    refuse_admission(std::move(request));
  };
  // A value whose fence is still held belongs to a session not yet retired.
  while (session_ids_.next_raw() != decltype(session_ids_)::kExhausted &&
         books_.sessions.contains(session_ids_.peek())) {
    (void)session_ids_.mint();
  }
  if (!session_ids_.has_room(1)) return exhausted("SessionId");
  if (!task_leases_.has_room(1)) return exhausted("SessionTaskLease");
  if (!source_ids_.has_room(2)) return exhausted("NotificationSourceId");
  const ids::SessionId session = *session_ids_.mint();
  const ids::SessionTaskLease task = *task_leases_.mint();

  const command::VerifiedAdmission& admission = request.admission;
  auto minted = books_.replies->mint_with(
      handles::ReplyExpectation{session, std::nullopt, handles::kAdmissionReplyClass}, session.value());
  if (!minted) {
    if (minted.error() == handles::MintRefusal::Exhausted) {
      engine_->record_halt(RuntimeIdentityExhausted{"ReplyTarget"});
    }
    supervisor_->return_session_slot(*slot);
    refuse_admission(std::move(request));
    return;
  }

  std::vector<ids::NotificationSourceId> sources;
  const ids::NotificationSourceId transport = *source_ids_.mint();
  const ids::NotificationSourceId task_source = *source_ids_.mint();
  for (const auto& [source, binding] :
       {std::pair{transport, notification::NotificationBinding{notification::TransportBinding{session}}},
        std::pair{task_source, notification::NotificationBinding{notification::SessionTaskBinding{session, task}}}}) {
    auto mailbox = std::make_shared<handles::SourceMailbox>(source, wake_);
    mailbox->set_binding(binding);
    books_.mailboxes.emplace(source, std::move(mailbox));
    sources.push_back(source);
  }

  auto fence = std::make_shared<handles::SessionIngressFence>(session, task, admission.authorization_incarnation,
                                                              admission.authorization_revision);
  auto terminal = std::make_shared<handles::TerminalCell>(wake_);
  books_.sessions[session] =
      SessionBooks{fence, handles::QuotaGate::make(), handles::EgressAdmissionFence::empty(), terminal};
  books_.task_sessions[task] = session;
  lanes_.try_emplace(session);
  session_sources_[session] = std::move(sources);

  // The session's root is registered now, so that its transport finds it
  // once admitted; it stays inert until the admission commits, and a
  // withdrawn admission stops it before acceptance.
  if (auto root = root_registration(task, request.startup)) {
    (void)supervisor_->register_session_root(std::move(*root), task_source);
  }

  auto release = oneshot::channel<handles::Released>();
  auto activation = oneshot::channel<handles::ActivatedSession>();
  handles::ProvisionalAdmission provisional(
      wake_, handles::ProvisionalAdmission::Endpoint{
                 handles::SessionRevocationHandle(fence, terminal, admission.authorization_incarnation,
                                                  admission.authorization_revision),
                 std::move(release.first), handles::WireReplyRoute(minted->target, std::move(minted->receiver)),
                 handles::ActivationRoute(std::move(activation.second))});
  actor::LifecycleEnvelope envelope{command::AdmitSession{session, std::move(request.admission), request.startup,
                                                          model::resources::SessionSlotPermit{*slot}, task},
                                    command::CommandOutcomeTarget{minted->target}};
  if (!request.reply.send(std::move(provisional))) {
    fence->revoke();  // the admitter is gone before it heard: released by the withdrawal
    withdrawn_.push_back(std::move(envelope));
    return;
  }
  accept(envelope.outcome);
  handoffs_.emplace(session, PendingHandoff{std::move(envelope), std::move(release.second),
                                            ActivationEndpoint{false, std::move(activation.first)}});
}

bool HostRuntime::drain_handoffs() {
  bool progress = false;
  for (auto it = handoffs_.begin(); it != handoffs_.end();) {
    auto signal = it->second.signal.try_recv();
    if (!signal && signal.error() == oneshot::TryRecvError::empty) {
      ++it;
      continue;
    }
    PendingHandoff handoff = std::move(it->second);
    const ids::SessionId session = it->first;
    it = handoffs_.erase(it);
    progress = true;
    if (signal) {
      accept(handoff.envelope.outcome);
      runnable_.push_back(RunnableAdmission{std::move(handoff.envelope), std::move(handoff.endpoint)});
      continue;
    }
    // Abandoned, or the provisional admission was dropped untaken.
    if (auto books = books_.sessions.find(session); books != books_.sessions.end() && books->second.fence) {
      books->second.fence->revoke();
    }
    std::size_t unused = 0;
    seal(handoff.endpoint, unused);
    withdrawn_.push_back(std::move(handoff.envelope));
  }
  return progress;
}

bool HostRuntime::drain_withdrawn() {
  bool progress = false;
  for (auto it = withdrawn_.begin(); it != withdrawn_.end();) {
    auto& admit = std::get<command::AdmitSession>(it->command);
    const auto removal = supervisor_->release_pre_accept(admit.task);
    if (removal.kind == supervisor::SessionRemovalKind::StillRunning) {
      ++it;
      continue;
    }
    supervisor_->return_session_slot(admit.slot.slot);
    // Both of the session's sources go: the transport one through the
    // book retirement, the session task's here.
    std::optional<ids::NotificationSourceId> transport = removal.source;
    forget_lane_sources(admit.session);
    if (auto sources = session_sources_.find(admit.session); sources != session_sources_.end()) {
      for (const auto source : sources->second) {
        if (!transport) transport = source;
        if (auto mailbox = books_.mailboxes.find(source); mailbox != books_.mailboxes.end()) {
          mailbox->second->close();
          books_.mailboxes.erase(mailbox);
        }
      }
      session_sources_.erase(sources);
    }
    books_.retire_session_books(admit.task, transport);
    lanes_.erase(admit.session);
    if (it->outcome) {
      if (const auto* reply = std::get_if<ids::ReplyTarget>(&*it->outcome)) (void)books_.replies->retire(*reply);
      refused_admissions_.push_back(std::move(admit.admission));
    }
    it = withdrawn_.erase(it);
    progress = true;
  }
  return progress;
}

bool HostRuntime::serve_admission_phase() {
  bool progress = settler_->settle_turn();
  if (books_.gates->is_closed() || runnable_.empty()) return progress;
  RunnableAdmission& head = runnable_.front();
  const auto* admit = std::get_if<command::AdmitSession>(&head.envelope.command);
  if (admit == nullptr) {
    fault::unreachable("the admission FIFO holds AdmitSession only");
  }
  const ids::SessionId session = admit->session;
  auto books = books_.sessions.find(session);
  std::shared_ptr<handles::SessionIngressFence> fence = books == books_.sessions.end() ? nullptr : books->second.fence;
  std::optional<handles::SessionIngressFence::Guard> guard;
  if (fence) guard.emplace(fence->lock());
  if (!guard || **guard != handles::IngressState::Pending) {
    guard.reset();
    // Revoked before its turn: answered as refused, then released like a
    // withdrawn admission so its slot and books come back.
    actor::LifecycleEnvelope refused = std::move(runnable_.front()).into_refused_envelope();
    runnable_.pop_front();
    if (refused.outcome) {
      if (const auto* reply = std::get_if<ids::ReplyTarget>(&*refused.outcome)) {
        (void)books_.replies->release(*reply, outcome::AdmissionRefused{outcome::Refusal::SessionTerminal});
      }
    }
    withdrawn_.push_back(std::move(refused));
    return true;
  }
  actor::Envelope item = head.envelope;
  auto hand_over = [&head, session](ServicingTurn& turn) {
    const auto& admitted = std::get<command::AdmitSession>(head.envelope.command);
    if (head.endpoint.sender) {
      turn.activation =
          ActivationDelivery{session, admitted.admission.authorization_incarnation, std::move(*head.endpoint.sender)};
      head.endpoint.sender.reset();
    }
  };
  const Served served = serve(item, ServicingPosition::AdmissionHead, session, hand_over, &*guard);
  if (served == Served::Short) return progress;
  // Not taken into service: it stays, endpoint and all, for the halt's custody.
  if (served == Served::Halted) return true;
  runnable_.pop_front();
  if (served == Served::HaltedInTurn) return true;  // the turn holds it and its endpoint
  // Refused by the decision: no record, so its ingress never opens.
  if (!state_.sessions.contains(session)) **guard = handles::IngressState::Revoked;
  return true;
}

bool HostRuntime::deliver_activation(ActivationDelivery activation) {
  auto books = books_.sessions.find(activation.session);
  if (books == books_.sessions.end()) return false;
  const SessionBooks& session = books->second;
  handles::SessionHandleParts parts{activation.session, session.fence,  books_.gates,    clock_, session.quota,
                                    *command_tx_,       books_.replies, books_.receipts, wake_};
  // The session's input is fenced by the host's input fence joined with its own ingress fence.
  handles::ActivatedSession activated{std::make_shared<handles::SessionHandle>(std::move(parts)), session.fence,
                                      handles::InputApplyGuard(books_.input_fence, session.fence),
                                      std::any(lanes_[activation.session].subscribe())};
  if (!activation.endpoint.send(std::move(activated))) return false;
  ++delivered_activations_;
  return true;
}

}  // namespace tavric_host_control::runtime
