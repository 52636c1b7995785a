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
    rp->sources_.forget(session, rp->books_);
    rp->lanes_.erase(session);
  };
  r.outlets_.emplace(r.books_);
  r.outlets_->on_dispatch = [rp = &r](effect::Effect effect, std::uint64_t) {
    const supervisor::DispatchKind kind{supervisor::DispatchKindTag::HostLifecycle, std::nullopt};
    supervisor::IngressFences fences;
    for (const auto& [session, books] : rp->books_.sessions) fences.emplace(session, books.fence);
    supervisor::DispatchPreparation preparation = rp->sources_.prepare_chain(effect, rp->books_, rp->wake_);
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
    rp->intake_.add_outcomes(queued);
    rp->admissions_.for_each_held([&queued](const actor::LifecycleEnvelope& envelope) {
      if (envelope.outcome) queued.push_back(*envelope.outcome);
    });
    for (const auto& [session, envelope] : rp->ends_.deferred()) {
      if (envelope.outcome) queued.push_back(*envelope.outcome);
    }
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
    rp->admissions_.for_each_held(add);
    return reserved;
  });
  settler_->set_held_ends([rp = this] {
    std::set<ids::SessionId> held;
    for (const auto& [session, books] : rp->books_.sessions) {
      if (books.terminal && books.terminal->holds_cause()) held.insert(session);
    }
    for (const auto& [session, envelope] : rp->ends_.deferred()) held.insert(session);
    return held;
  });
}

// ---- ingress ------------------------------------------------------------------------------

bool HostRuntime::drain_ingress() {
  if (shutdown_->load(std::memory_order_acquire)) noted_shutdown_ = true;
  bool progress = settler_->settle_turn();
  progress = intake_.settle_refused(books_) || progress;

  // Mailboxes whose observer is gone hear it, by their binding's kind.
  const NoticeCustody::Posted losses = notices_.post_observer_losses(books_);
  if (losses.exhausted) engine_->record_halt(RuntimeIdentityExhausted{"NotificationSequence"});
  progress = losses.any || progress;
  progress = supervisor_->pump() || progress;
  for (auto& posted : supervisor_->take_notifications()) {
    if (!notices_.post(books_, posted.source, std::move(posted.notification))) {
      engine_->record_halt(RuntimeIdentityExhausted{"NotificationSequence"});
    }
  }
  for (const auto lease : supervisor_->take_lost_monitors()) {
    if (auto owner = books_.task_sessions.find(lease); owner != books_.task_sessions.end()) {
      ends_.note_lost(owner->second);
    }
  }
  progress = ends_.offer_lost(books_) || progress;
  for (const auto task : supervisor_->take_joined_sessions()) {
    settler_->note_joined(task);
    progress = true;
  }
  for (const auto& retired : supervisor_->retire_settled_chains(budget_)) books_.close_mailbox(retired.source);
  progress = collect_superseded_sources() || progress;

  auto intake_open = [&] {
    if (shutdown_->load(std::memory_order_acquire)) noted_shutdown_ = true;
    return !books_.gates->is_closed() && !noted_shutdown_;
  };
  if (intake_open()) progress = drain_admissions() || progress;
  if (intake_open()) progress = admissions_.take_released(books_) || progress;
  if (!books_.gates->is_closed()) progress = drain_withdrawn() || progress;
  if (intake_open()) {
    SessionEnds::Taken ends = ends_.take_from_cells(books_);
    progress = ends.progress || progress;
    if (ends.defect) {
      // The cell hands out one end at a time: a second one waiting is a defect.
      engine_->record_halt(
          FatalDisposition{outcome::FatalReason::invariant_violation("trusted ingress defect: a second session end"),
                           FatalDisposition::Cause::TrustedIngressDefect});
      intake_.refuse_trusted(std::move(*ends.defect), RefusedTrusted::Cause::Defect);
    }
  }
  while (intake_open()) {
    auto intent = policy_rx_->try_recv();
    if (!intent) break;
    progress = true;
    intake_.queue_lifecycle(actor::LifecycleEnvelope{std::move(intent->command), intent->outcome}, books_,
                            Budgets::kLifecycleQueue);
  }
  while (intake_open() && intake_.commands().size() < Budgets::kCommandQueue) {
    auto envelope = command_rx_->try_recv();
    if (!envelope) break;
    intake_.queue_command(std::move(*envelope), books_);
    progress = true;
  }
  while (intake_open()) {
    auto completion = completion_rx_->try_recv();
    if (!completion) break;
    completions_.hold_next(std::move(*completion));
    progress = true;
  }
  return progress;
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
    books_.close_mailbox(retired.source);
    progress = true;
  }
  for (const auto& rebound : supervisor_->take_rebound_sources()) {
    books_.close_mailbox(rebound.from);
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
    auto& lifecycle = intake_.lifecycle();
    if (lifecycle.empty()) break;
    actor::Envelope item = lifecycle.front();
    const Served served = serve(item, ServicingPosition::LocalHead, std::nullopt);
    if (served == Served::Short) break;  // stays at the head for the next round
    if (served == Served::Halted) break;
    lifecycle.pop_front();
    if (served == Served::HaltedInTurn) break;
    progress = true;
  }
  return progress;
}

bool HostRuntime::serve_completion_phase() {
  std::size_t taken = 0;
  for (const std::uint64_t key : completions_.rotation()) {
    if (taken >= Budgets::kCompletions || books_.gates->is_closed()) break;
    (void)settler_->settle_turn();
    completions_.advance_past(key);
    effect::Completion& cell = completions_.at(key);
    actor::Envelope item = cell;
    const Served served = serve(item, ServicingPosition::CompletionCell, std::nullopt);
    // Short: the phase ends here, as every phase does; the next round starts after this key.
    if (served == Served::Short) break;
    if (served == Served::Halted) break;
    books_.deadlines.ended_by(cell);
    if (served == Served::HaltedInTurn) {
      completions_.drop(key);
      break;
    }
    completions_.served(key);
    ++taken;
  }
  return taken > 0;
}

bool HostRuntime::serve_session_commands() {
  bool progress = false;
  for (std::size_t turn = 0; turn < Budgets::kSessionCommands; ++turn) {
    if (books_.gates->is_closed()) break;
    progress = settler_->settle_turn() || progress;
    auto& commands = intake_.commands();
    if (commands.empty()) break;
    const ids::SessionId session = commands.front().session;
    auto books = books_.sessions.find(session);
    std::shared_ptr<handles::SessionIngressFence> fence =
        books == books_.sessions.end() ? nullptr : books->second.fence;
    auto give_back_permit = [&] {
      if (books != books_.sessions.end() && books->second.quota) books->second.quota->give_back();
    };
    if (!fence || fence->state() != handles::IngressState::Open) {
      command::SessionCommandEnvelope refused = std::move(commands.front());
      commands.pop_front();
      if (const auto* receipt = std::get_if<ids::ReceiptTarget>(&refused.outcome)) {
        (void)books_.receipts->fire(*receipt, handles::UncommittedAck{});
      }
      intake_.refuse_command(std::move(refused));
      give_back_permit();
      progress = true;
      continue;
    }
    actor::Envelope item = commands.front();
    auto held = fence->lock();
    const Served served = serve(item, ServicingPosition::SessionHead, session, {}, &held);
    if (served == Served::Short) break;
    // Not taken into service: it stays queued for the halt's custody.
    if (served == Served::Halted) break;
    commands.pop_front();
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
  return Custody{intake_.take_lifecycle(),    intake_.take_commands(),     completions_.take_all(),
                 admissions_.take_handoffs(), admissions_.take_runnable(), settler_->take_pending_activations(),
                 notices_.take_retained()};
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
  if (!sources_.bind_lanes(reconcile->owner, lanes, books_, wake_)) {
    engine_->record_halt(RuntimeIdentityExhausted{"NotificationSourceId"});
  }
  supervisor_->stage_lane_sinks(std::move(lanes));
  if (auto books = books_.sessions.find(reconcile->owner); books != books_.sessions.end()) {
    if (books->second.egress) supervisor_->stage_egress_fence(books->second.egress);
    if (books->second.fence) supervisor_->stage_ingress_fence(books->second.fence);
  }
}

// ---- notifications and session ends ---------------------------------------------------------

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
  if (!intake_.lifecycle().empty() || !state_.primary_capture_enabled) return;
  const bool stop_due = reducers_.primary_capture_stop_due(state_);
  // A bootstrap is due when demand holds, none was tried at this demand
  // revision, and the primary row stands detached.
  const bool bootstrap_due = reducers_.primary_demand_holds(state_) &&
                             !(state_.bootstrap_attempt && *state_.bootstrap_attempt == state_.demand_revision) &&
                             state_.primary().phase.is<model::stream::phase::PrimaryDetached>();
  if (!stop_due && !bootstrap_due) return;
  actor::LifecycleEnvelope envelope{command::PrimaryMaintenance{}, std::nullopt};
  intake_.raise_lifecycle(std::move(envelope), books_);
}

std::optional<HostRuntime::Served> HostRuntime::serve_retained_end() {
  if (ends_.deferred().empty()) return std::nullopt;
  const ids::SessionId session = ends_.deferred().begin()->first;
  actor::Envelope item = ends_.deferred().begin()->second;
  const Served served = serve(item, ServicingPosition::TerminalCell, std::nullopt);
  if (served == Served::HaltedInTurn) ends_.erase(session);
  if (served != Served::Committed) return served;  // short: it waits for the next round
  ends_.erase(session);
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
  while (!books_.gates->is_closed() && admissions_.has_room(Budgets::kAdmissionCustody)) {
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

void HostRuntime::admit_one(handles::AdmissionRequest request) {
  auto slot = supervisor_->take_session_slot();
  if (!slot) {
    admissions_.refuse(std::move(request));
    return;
  }
  auto exhausted = [&](std::string_view counter) {
    engine_->record_halt(RuntimeIdentityExhausted{counter});
    supervisor_->return_session_slot(*slot);
    admissions_.refuse(std::move(request));
  };
  // A value whose fence is still held belongs to a session not yet retired.
  if (auto counter = admissions_.exhausted_ids(books_.sessions)) return exhausted(*counter);
  if (!sources_.has_room(2)) return exhausted("NotificationSourceId");
  const auto [session, task] = admissions_.mint_ids();

  const command::VerifiedAdmission& admission = request.admission;
  auto minted = books_.replies->mint_with(
      handles::ReplyExpectation{session, std::nullopt, handles::kAdmissionReplyClass}, session.value());
  if (!minted) {
    if (minted.error() == handles::MintRefusal::Exhausted) {
      engine_->record_halt(RuntimeIdentityExhausted{"ReplyTarget"});
    }
    supervisor_->return_session_slot(*slot);
    admissions_.refuse(std::move(request));
    return;
  }

  const ids::NotificationSourceId task_source = sources_.open_session(session, task, books_, wake_).second;

  auto fence = std::make_shared<handles::SessionIngressFence>(session, task, admission.authorization_incarnation,
                                                              admission.authorization_revision);
  auto terminal = std::make_shared<handles::TerminalCell>(wake_);
  // The minting skipped every id whose books are still held.
  if (books_.sessions.contains(session)) fault::fatal("a fresh incarnation mints its one end capability");
  books_.sessions[session] =
      SessionBooks{fence, handles::QuotaGate::make(), handles::EgressAdmissionFence::empty(), terminal};
  books_.task_sessions[task] = session;
  lanes_.try_emplace(session);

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
    admissions_.withdraw(std::move(envelope));
    return;
  }
  books_.accept(envelope.outcome);
  admissions_.hand_off(session, PendingHandoff{std::move(envelope), std::move(release.second),
                                               ActivationEndpoint{false, std::move(activation.first)}});
}

bool HostRuntime::drain_withdrawn() {
  bool progress = false;
  auto& withdrawn = admissions_.withdrawn();
  for (auto it = withdrawn.begin(); it != withdrawn.end();) {
    auto& admit = std::get<command::AdmitSession>(it->command);
    const auto removal = supervisor_->release_pre_accept(admit.task);
    if (removal.kind == supervisor::SessionRemovalKind::StillRunning) {
      ++it;
      continue;
    }
    supervisor_->return_session_slot(admit.slot.slot);
    // Both of the session's sources go: the transport one through the
    // book retirement, the session task's here.
    const std::optional<ids::NotificationSourceId> transport = sources_.release(admit.session, books_, removal.source);
    books_.retire_session_books(admit.task, transport);
    lanes_.erase(admit.session);
    if (it->outcome) {
      if (const auto* reply = std::get_if<ids::ReplyTarget>(&*it->outcome)) (void)books_.replies->retire(*reply);
      admissions_.refuse(std::move(admit.admission));
    }
    it = withdrawn.erase(it);
    progress = true;
  }
  return progress;
}

bool HostRuntime::serve_admission_phase() {
  bool progress = settler_->settle_turn();
  auto& runnable = admissions_.runnable();
  if (books_.gates->is_closed() || runnable.empty()) return progress;
  RunnableAdmission& head = runnable.front();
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
    actor::LifecycleEnvelope refused = std::move(runnable.front()).into_refused_envelope();
    runnable.pop_front();
    if (refused.outcome) {
      if (const auto* reply = std::get_if<ids::ReplyTarget>(&*refused.outcome)) {
        (void)books_.replies->release(*reply, outcome::AdmissionRefused{outcome::Refusal::SessionTerminal});
      }
    }
    admissions_.withdraw(std::move(refused));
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
  runnable.pop_front();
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
  admissions_.note_delivered();
  return true;
}

}  // namespace tavric_host_control::runtime
