#include "host-control/actor_loop/actor.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/runtime/awaitable.h"
#include "platform/runtime/select.h"

#include "host-control/fault/fault.h"

namespace tavric_host_control::actor_loop {

namespace rt = platform::runtime;

namespace {

// Answers up to `limit` waiting observe requests from a fresh capture each;
// a requester that stopped waiting is skipped.
void service_observe(HostRuntime& runtime, rt::mpsc::Receiver<ObserveRequest>& requests, std::size_t limit) {
  for (std::size_t served = 0; served < limit; ++served) {
    auto request = requests.try_recv();
    if (!request) return;
    (void)request->reply.send(journal::dump::render(runtime.diagnostic_capture()));
  }
}

// Owned by the actor task: whatever ends the task without a published
// record (an abort, a fatal assertion) publishes an unexpected exit here.
// It also owns the diagnostics door: whatever the end, the door closes and
// every request still waiting hears "closed" (after an unexpected end the
// runtime's sealing has counted them first).
using ObserveInbox = runtime::ReceiverDoor<ObserveRequest>;

struct ExitGuard {
  std::unique_ptr<HostRuntime> runtime;
  std::shared_ptr<ExitCell> cell;
  std::shared_ptr<ObserveInbox> observe;

  ExitGuard(std::unique_ptr<HostRuntime> held, std::shared_ptr<ExitCell> exit, std::shared_ptr<ObserveInbox> door)
      : runtime(std::move(held)), cell(std::move(exit)), observe(std::move(door)) {}
  ExitGuard(ExitGuard&&) noexcept = default;
  ExitGuard& operator=(ExitGuard&&) = delete;
  ~ExitGuard() {
    if (runtime && cell) (void)cell->publish_unexpected(std::move(runtime));
    if (observe) {
      observe->close();
      (void)observe->drop_waiting();
    }
  }
};

// Ready when a port task has something for the supervisor to join; every
// pending task keeps the actor's waker meanwhile.
class CompletionReady : public rt::Awaitable<CompletionReady> {
 public:
  explicit CompletionReady(HostRuntime& runtime) : runtime_(runtime) {}
  bool poll(const rt::Waker& waker) override { return runtime_.supervisor().poll_completion_ready(waker); }
  void await_resume() noexcept {}

 private:
  HostRuntime& runtime_;
};

// The replies the drained items would have been answered with, and why
// they were not.
std::vector<OwedReply> owed_replies(const runtime::HaltReport& report) {
  std::vector<OwedReply> owed;
  auto owe = [&](const std::optional<command::CommandOutcomeTarget>& outcome, const char* reason) {
    if (!outcome) return;
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&*outcome)) owed.push_back(OwedReply{*reply, reason});
  };
  for (const auto& envelope : report.commands) owe(envelope.outcome, "queued at halt: not committed");
  for (const auto& envelope : report.admissions) owe(envelope.outcome, "admission queued at halt: not committed");
  for (const auto& envelope : report.lifecycle) owe(envelope.outcome, "queued at halt: not committed");
  for (const auto& intent : report.policy_intents) owe(intent.outcome, "queued at halt: not committed");
  // A reducer-fatal turn's replies, and the outcome it accepted, carry why
  // they are owed; every other reply the state held is owed as uncommitted.
  auto fatal_reply = [&](const ids::ReplyTarget& target) {
    return std::any_of(report.fatal_turn_outcomes.begin(), report.fatal_turn_outcomes.end(),
                       [&](const auto& record) { return record.target == command::CommandOutcomeTarget{target}; });
  };
  for (const auto& reply : report.transferred_replies) {
    if (!fatal_reply(reply.target)) owed.push_back(OwedReply{reply.target, "owed at halt: not committed"});
  }
  for (const auto& record : report.fatal_turn_outcomes) {
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&record.target)) {
      owed.push_back(OwedReply{*reply, std::string(record.reason)});
    }
  }
  return owed;
}

// Takes the halted runtime's remaining custody out, publishes the record,
// and only then lets the taken endpoints go (their producers see the actor
// gone). False while a producer is still inside a gate.
bool finish_decided(ExitGuard& guard) {
  // Publishing hands the runtime to the record; nothing is left to finish twice.
  if (!guard.runtime) fault::fatal("finish_decided runs once");
  HostRuntime& runtime = *guard.runtime;
  if (!runtime.halt()) return false;
  auto drained = runtime.drain_halt_custody();
  if (!drained) return false;
  auto owed = owed_replies(drained->report);
  const RuntimeHalt halt = *runtime.halt();
  (void)guard.cell->publish(
      HaltedExit{std::move(guard.runtime), halt, std::move(owed), {}, std::move(drained->report)});
  return true;  // `drained->closing` goes now, after the record is out
}

rt::Task<void> actor_task(ExitGuard guard) {
  if (!guard.runtime || !guard.observe) fault::fatal("the guard holds the runtime until it publishes");
  HostRuntime& runtime = *guard.runtime;
  auto& observe = guard.observe->receiver();
  const auto wake = runtime.wake();
  for (;;) {
    const std::uint64_t seen = wake->count();
    service_observe(runtime, observe, kObservesPerPass);
    const auto round = runtime.run_round();
    if (round.halted) break;
    if (round.progress) {
      co_await rt::yield_now();  // never sleeps while busy, but lets producers in
      continue;
    }
    auto signalled = wake->notified();
    signalled.enable();
    if (wake->count() != seen) continue;  // a signal landed during the round
    CompletionReady finished(runtime);
    (void)co_await rt::select_biased(signalled, finished);
  }
  // No producer may still be placing an item when the custody is drained.
  const auto gates = runtime.books().gates;
  for (;;) {
    auto quiet = gates->quiescence();
    quiet.enable();
    // Closed gates without a recorded halt: the exit guard reports it.
    if (!runtime.halt()) break;
    if (gates->live_producers() == 0 && finish_decided(guard)) break;
    co_await quiet;
  }
}

}  // namespace

std::string_view name_of(DumpRefused /*refused*/) noexcept { return "Busy"; }

std::string_view name_of(ActorStatus::Kind kind) noexcept {
  static constexpr std::array<std::string_view, 3> kNames = {"Running", "Halted", "Unexpected"};
  return kNames[static_cast<std::size_t>(kind)];
}

// ---- exit cell -------------------------------------------------------------------------------

bool ExitCell::store(ActorExit exit, ActorStatus status) {
  offered_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    if (slot_ != Slot::Empty) return false;  // the first record wins
    record_.emplace(std::move(exit));
    status_ = status;
    slot_ = Slot::Holding;
  }
  published_.notify_waiters();
  return true;
}

bool ExitCell::publish(ActorExit exit) {
  ActorStatus status{ActorStatus::Kind::Unexpected, std::nullopt};
  if (const auto* halted = std::get_if<HaltedExit>(&exit)) status = {ActorStatus::Kind::Halted, halted->halt};
  return store(std::move(exit), status);
}

bool ExitCell::publish_unexpected(std::unique_ptr<HostRuntime> runtime) {
  offered_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    if (slot_ != Slot::Empty) return false;
    // Under the lock: nobody renders it half closed.
    std::vector<std::string> defects;
    const auto stopped = runtime->close_unexpected(defects);
    runtime->seal_unexpected(std::move(defects), stopped);
    record_.emplace(UnexpectedExit{std::move(runtime), stopped});
    status_ = ActorStatus{ActorStatus::Kind::Unexpected, std::nullopt};
    slot_ = Slot::Holding;
  }
  published_.notify_waiters();
  return true;
}

std::optional<ActorStatus> ExitCell::terminal_status() {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<journal::dump::DumpDocument> ExitCell::render_terminal() {
  std::lock_guard lock(mutex_);
  if (slot_ != Slot::Holding || !record_) return std::nullopt;
  HostRuntime* runtime = std::visit([](auto& exit) { return exit.runtime.get(); }, *record_);
  if (runtime == nullptr) return std::nullopt;
  return journal::dump::render(runtime->diagnostic_capture());
}

ActorExit ExitCell::take_once() {
  std::lock_guard lock(mutex_);
  if (slot_ == Slot::Empty) fault::unreachable("join awaited the task, which publishes first");
  if (slot_ == Slot::Taken) fault::fatal("join consumed the only handle");
  slot_ = Slot::Taken;
  return std::move(*std::exchange(record_, std::nullopt));
}

// ---- handle ------------------------------------------------------------------------------------

handles::AdmissionHandle ActorHandle::admissions() const {
  return handles::AdmissionHandle(gates, ingress.admissions, wake);
}

ActorHandle::~ActorHandle() {
  if (task_) task_->abort();
}

rt::Task<ActorStatus> ActorHandle::wait() const {
  const auto cell = exit;
  for (;;) {
    auto published = cell->notified();
    published.enable();
    if (auto status = cell->terminal_status()) co_return *status;
    co_await published;
  }
}

rt::Task<std::expected<std::optional<journal::dump::DumpDocument>, DumpRefused>> ActorHandle::dump() {
  auto reply = rt::oneshot::channel<journal::dump::DumpDocument>();
  rt::oneshot::Receiver<journal::dump::DumpDocument> answer(std::move(reply.second));
  ObserveRequest request{std::move(reply.first)};
  auto sent = observe.try_send(std::move(request));
  if (!sent && sent.error().is_full()) co_return std::unexpected(DumpRefused::Busy);
  if (sent) {
    wake->signal();
    // The actor answers between rounds; a request it drops unanswered
    // (it stopped) closes the slot.
    auto document = co_await answer;
    if (document) co_return std::optional<journal::dump::DumpDocument>(std::move(*document));
  }
  (void)co_await wait();
  co_return exit->render_terminal();
}

rt::Task<std::expected<outcome::StopFinished, StopRefused>> ActorHandle::stop_host() const {
  return actor_loop::stop_host(stop_door());
}

rt::Task<std::expected<outcome::StopFinished, StopRefused>> stop_host(StopDoor door) {
  if (door.gates->is_closed()) co_return std::unexpected(StopRefused::NotDelivered);
  auto minted = door.replies->mint(handles::ReplyExpectation{std::nullopt, std::nullopt, handles::kHostStopReplyClass});
  if (!minted) co_return std::unexpected(StopRefused::NotDelivered);
  const ids::ReplyTarget target = minted->target;
  auto answer = std::move(minted->receiver);
  {
    // Held while the intent is placed, so a halt's drain waits for it.
    auto ticket = door.gates->ticket();
    runtime::PolicyIntent intent{command::HostStop{}, command::CommandOutcomeTarget{target}};
    auto sent = co_await door.policy.send(std::move(intent));
    if (!sent) {
      (void)door.replies->retire(target);
      co_return std::unexpected(StopRefused::NotDelivered);
    }
  }
  door.wake->signal();
  auto reply = co_await answer;
  if (!reply) co_return std::unexpected(StopRefused::NotAnswered);
  if (auto* finished = std::get_if<outcome::StopFinished>(&*reply)) co_return std::move(*finished);
  // The reply class admits only a StopFinished; anything else stopped
  // nothing that this caller can name, so it reads as not answered.
  co_return std::unexpected(StopRefused::NotAnswered);
}

rt::Task<ActorExit> ActorHandle::join() {
  if (!task_) fault::fatal("one actor task");
  auto task = std::move(*task_);
  task_.reset();
  (void)co_await task;  // an abnormal end is tolerated: the guard published
  co_return exit->take_once();
}

ActorHandle spawn_host_actor(const model::host::BootFacts& boot, std::shared_ptr<ports::Clock> clock,
                             ports::dispatch::HostPorts ports) {
  auto runtime = HostRuntime::with_ports(boot, std::move(clock), std::move(ports));
  auto cell = std::make_shared<ExitCell>();
  auto observe = rt::mpsc::channel<ObserveRequest>(kObserveChannel);
  ActorHandle handle(runtime->books().gates, runtime->lifecycle_handle(), runtime->ingress(),
                     runtime->books().input_facts, runtime->books().replies, cell, runtime->wake(),
                     std::move(observe.first));
  handle.watches.emplace(runtime->host_watches());
  auto door = std::make_shared<ObserveInbox>(std::move(observe.second));
  runtime->attach_observe(door);
  handle.task_.emplace(rt::spawn(actor_task(ExitGuard(std::move(runtime), cell, std::move(door)))));
  return handle;
}

}  // namespace tavric_host_control::actor_loop
