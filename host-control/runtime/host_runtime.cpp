#include "host-control/runtime/host_runtime.h"

#include <utility>

#include "host-control/fault/fault.h"
#include "host-control/invariants/checks/checks.h"

namespace tavric_host_control::runtime {

namespace {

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
  auto [policy_tx, policy_rx] = mpsc::channel<PolicyIntent>(Budgets::kPolicyChannel);
  auto [completion_tx, completion_rx] = mpsc::channel<effect::Completion>(Budgets::kCompletionChannel);
  r.command_tx_.emplace(std::move(command_tx));
  r.command_rx_.emplace(std::move(command_rx));
  r.policy_tx_.emplace(std::move(policy_tx));
  r.policy_rx_.emplace(std::move(policy_rx));
  r.completion_rx_.emplace(std::move(completion_rx));

  r.wake_ = std::make_shared<handles::RuntimeWake>();
  auto unclaimed = std::make_shared<handles::UnclaimedReplies>();
  r.books_.receipts = std::make_shared<handles::ReceiptBook>(unclaimed);
  r.books_.replies = std::make_shared<handles::ReplyBook>(unclaimed);
  r.state_ = model::host::HostState(boot);
  r.clock_ = std::make_shared<handles::SharedClock>(std::make_shared<PortClock>(std::move(clock)), r.wake_);
  r.books_.input_facts = std::make_shared<handles::InputAuthorityFactCell>(r.wake_);

  r.engine_.emplace(TurnEngineParts{
      &r.state_, &r.budget_, &r.reducers_, r.clock_, r.books_.input_facts, r.books_.gates, {}, [rp = &r] {
        rp->books_.close_gates();
      }});
  r.supervisor_.emplace(std::move(ports), handles::CompletionSink(r.books_.gates, std::move(completion_tx), r.wake_),
                        r.books_.input_fence);
  r.outlets_.emplace(r.books_);
  r.outlets_->on_dispatch = [rp = &r](effect::Effect effect, std::uint64_t) {
    const supervisor::DispatchKind kind{supervisor::DispatchKindTag::HostLifecycle, std::nullopt};
    const std::size_t family = effect.request.index();
    if (family == 1 || family == 2) {
      // A chain start or retarget needs its notification source prepared by
      // the composition; without one it fails as unprepared, never reaching a port.
      rp->supervisor_->settle_unprepared(effect, kind, supervisor::NotRequired{},
                                         effect::EffectFailureReason::DispatchPreparationInvalid, rp->state_);
      return;
    }
    supervisor::IngressFences fences;
    for (const auto& [session, books] : rp->books_.sessions) fences.emplace(session, books.fence);
    rp->supervisor_->register_and_dispatch(std::move(effect), supervisor::NotRequired{}, kind, rp->state_, fences);
  };
  r.settler_.emplace(SettlerParts{&r.state_, &r.budget_, &r.books_, &*r.engine_, &*r.supervisor_, &*r.outlets_,
                                  &r.ring_, [](const model::host::HostState& checked, const CustodySnapshot& custody) {
                                    return invariants::run_checks(checked, &custody);
                                  }});
  return runtime;
}

HostRuntime::~HostRuntime() = default;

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

  progress = supervisor_->pump() || progress;
  // The supervisor's own notifications go to their sources' mailboxes once
  // sources are registered; until then they are counted, not kept.
  dropped_notifications_ += supervisor_->take_notifications().size();
  for (const auto& retired : supervisor_->retire_settled_chains(budget_)) {
    if (auto mailbox = books_.mailboxes.find(retired.source); mailbox != books_.mailboxes.end()) {
      mailbox->second->close();
      books_.mailboxes.erase(mailbox);
    }
  }

  auto intake_open = [&] {
    if (shutdown_->load(std::memory_order_acquire)) noted_shutdown_ = true;
    return !books_.gates->is_closed() && !noted_shutdown_;
  };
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

// ---- serving ------------------------------------------------------------------------------

bool HostRuntime::halt_on_poisoned_clock() {
  auto regression = clock_->poisoned();
  if (!regression) return false;
  engine_->record_halt(*regression);
  return true;
}

HostRuntime::Served HostRuntime::serve(actor::Envelope& item, ServicingPosition position,
                                       std::optional<ids::SessionId> session) {
  auto at = clock_->sample();
  if (!at) {
    if (!halt_on_poisoned_clock()) fault::fatal("poisoned on None");
    return Served::Halted;
  }
  auto reserved = engine_->reserve(item, position, *at);
  if (!reserved) {
    if (std::holds_alternative<actor::shortage::Optional>(reserved.error())) return Served::Short;
    if (std::holds_alternative<actor::shortage::Lifecycle>(reserved.error())) {
      engine_->record_halt(FatalDisposition{outcome::FatalReason::invariant_violation("lifecycle reserve exhausted")});
    } else {
      engine_->close_gates();  // the result cells do not add up: a capacity defect
    }
    return Served::Halted;
  }
  const std::size_t staged_before = settler_->staged().decisions.size();
  (void)engine_->commit_reserved(*settler_, session);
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
    }
    supervisor_->apply_directives(decision.directives);
  }
}

void HostRuntime::shutdown_self_commit() {
  auto at = clock_->sample();
  if (!at) {
    if (!halt_on_poisoned_clock()) fault::fatal("poisoned on None");
  } else {
    if (!engine_->halt()) engine_->record_halt(ShutdownHalt{});
    actor::Envelope item = actor::LifecycleEnvelope{command::HostShutdown{}, std::nullopt};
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
    if (books_.gates->is_closed() || lifecycle_.empty()) break;
    actor::Envelope item = lifecycle_.front();
    const Served served = serve(item, ServicingPosition::LocalHead, std::nullopt);
    if (served == Served::Short) break;  // stays at the head for the next round
    if (served == Served::Halted) break;
    lifecycle_.pop_front();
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
    if (served == Served::Short) continue;
    if (served == Served::Halted) break;
    served_completion_keys_.push_back(key);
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
    const Served served = serve(item, ServicingPosition::SessionHead, session);
    if (served == Served::Short) break;
    commands_.pop_front();
    give_back_permit();
    progress = true;
    if (served == Served::Halted) break;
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
  progress = serve_local_phase() || progress;
  progress = serve_completion_phase() || progress;
  progress = serve_session_commands() || progress;
  progress = settler_->settle_turn() || progress;
  return {progress, books_.gates->is_closed()};
}

HostRuntime::Custody HostRuntime::take_custody() {
  return Custody{std::exchange(lifecycle_, {}), std::exchange(commands_, {}), std::exchange(completion_cells_, {})};
}

supervisor::CooperativeStopCounts HostRuntime::close_unexpected() {
  auto counts = supervisor_->signal_cooperative_stop();
  books_.close_gates();
  return counts;
}

}  // namespace tavric_host_control::runtime
