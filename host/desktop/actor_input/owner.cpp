/*
 * Runs one thread that owns the input executor and feeds it from a single queue, behind a handle
 * through which other code adds work. A batch is stamped with the installed route, admitted under
 * the count and byte bounds, queued and applied on the thread; route changes, releases and
 * recoveries travel the same queue. The queue record's lock orders the senders and the stop, while
 * the installed state's guard covers quarantine and failure. Sealing refuses further batches and
 * queues the stop, after which the thread keeps releasing held input until that succeeds and then
 * reports its exit.
 */
#include "host/desktop/actor_input/owner.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/chains/chain_finalizer/chain_finalizer.h"
#include "host/desktop/actor_input/internal/work.h"
#include "host/desktop/input_mac/mac_input_dispatch.h"
#include "host/platform/input_telemetry/emit.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::actor_input {

namespace {

using internal::Work;
using M = input::ClientMessage;
using tavric_host_control::command::InputQuarantineCause;
using tavric_host_control::effect::InputNeutralizationDisposition;
using tavric_host_control::effect::RetirementDisposition;

constexpr std::string_view kOwnerLog = "tavric_host::actor_input";
// Serves as the gap between recovery retries, the longest timed wait on the queue, and the pause
// between release attempts once the loop has ended.
constexpr auto kIdle = std::chrono::milliseconds(20);
constexpr auto kJoinPoll = std::chrono::milliseconds(5);
// How long the drain waits once the thread's releases fail. A backend that
// never lets go would otherwise keep the host from ever exiting; past the
// bound the thread goes on trying under the chain finalizer.
constexpr auto kJoinBound = std::chrono::seconds(5);
constexpr std::string_view kJoinBoundError =
    "Actor input worker did not finish its releases within the teardown bound; transferred to the finalizer";
constexpr auto kHoldPoll = std::chrono::milliseconds(5);

// A whole-program test makes the race between a queued batch and a change
// of controller certain: the batch waits here, before any check, for as long
// as the named file exists.
void hold_while_present(const std::string& file) {
  // With an error code the lookup does not throw, and a failed lookup counts as absent, so an
  // unreadable path ends the hold instead of faulting the thread.
  std::error_code ec;
  if (file.empty() || !std::filesystem::exists(file, ec)) return;
  TAVRIC_INFO(kOwnerLog, "input batch held at the test hold point");
  while (std::filesystem::exists(file, ec)) std::this_thread::sleep_for(kHoldPoll);
}

// A batch that was not applied says why, for the log's reader.
void note_outcome(const ApplyOutcome& out) {
  if (const auto* refused = std::get_if<Refused>(&out)) {
    TAVRIC_DEBUG(kOwnerLog, "input batch refused", {"code", static_cast<unsigned>(refused->code)});
  } else if (std::holds_alternative<Quarantined>(out)) {
    TAVRIC_DEBUG(kOwnerLog, "input batch quarantined");
  }
}

// True for an empty list as well, so a batch without messages is treated like pointer moves and
// does not wait for room.
bool pointer_moves_only(const std::vector<M>& messages) {
  return std::all_of(messages.begin(), messages.end(), [](const M& m) { return m.is<M::PointerMove>(); });
}

// The thread's state and loop.
class Worker {
 public:
  Worker(std::shared_ptr<internal::Shared> shared, std::shared_ptr<internal::WorkQueue> queue)
      : shared_(std::move(shared)), queue_(std::move(queue)) {}

  // True when an item faulted.
  bool run(Executor& ex);

 private:
  void handle(Executor& ex, Work& work);
  void on_fault(const std::string& text);
  bool matches_epoch(ids::AuthorityEpoch epoch);
  bool release_all(Executor& ex);

  std::shared_ptr<internal::Shared> shared_;
  std::shared_ptr<internal::WorkQueue> queue_;
  // The periodic input telemetry line, polled after every batch.
  input_telemetry::Emitter emitter_;
  // Recoveries whose release failed, each still carrying its completer, so the caller stays
  // unanswered until a later attempt settles it or a fault clears the list.
  std::deque<internal::RecoverWork> retry_;
  // Items taken off the queue while a recovery verdict was pending. They run before anything newer
  // from the queue, which keeps their arrival order.
  std::deque<Work> hold_;
  // Set once a recovery has released everything and now waits for its verdict. While it is set no
  // second recovery is handled, so it cannot be overwritten.
  std::shared_ptr<handles::InputRecoveryCommitCheck> pending_check_;
  std::chrono::steady_clock::time_point next_retry_ = std::chrono::steady_clock::now();
  // Asks the loop to end, which it does only once no verdict, held item or retry remains.
  bool stop_ = false;
  bool panicked_ = false;
};

// False when no route is installed. The guard is dropped on return, so the answer describes the
// moment of the call.
bool Worker::matches_epoch(ids::AuthorityEpoch epoch) {
  auto held = shared_->installed->guard();
  const InstalledState& state = shared_->installed->state();
  return state.route && state.route->epoch == epoch;
}

// Publishes the result for seal_and_join, whose time bound depends on it. If the executor throws,
// the flag keeps its previous value and the fault goes to run.
bool Worker::release_all(Executor& ex) {
  const bool released = ex.release_all();
  shared_->releases_failing.store(!released);
  return released;
}

// Drops waiting recoveries, stops batch admission, then records the quarantine. The loop goes on
// afterwards: dispatch does not look at `open`, so route and release items still reach the thread.
void Worker::on_fault(const std::string& text) {
  retry_.clear();
  pending_check_.reset();
  {
    std::lock_guard lock(shared_->queue->mu);
    shared_->queue->open = false;
  }
  // Submitters waiting for room must look again, since they would otherwise sleep on a queue that
  // no longer admits batches.
  shared_->flight->notify.notify_waiters();
  {
    auto held = shared_->installed->guard();
    InstalledState& state = shared_->installed->state();
    quarantine(state, InputQuarantineCause::WorkerFailed);
    // Makes the quarantine permanent: a recovery returns early once this is set, and both places
    // that lift a quarantine test it first.
    state.failed = true;
  }
  TAVRIC_ERROR(kOwnerLog, "Actor input worker operation panicked; possible releases remain owned", {"error", text});
  panicked_ = true;
}

// Runs one item on the thread. A branch that returns without answering leaves the completer inside
// the item, and it closes when run drops the item at the end of its pass.
void Worker::handle(Executor& ex, Work& work) {
  std::visit(
      [&](auto& item) {
        using T = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<T, internal::BatchWork>) {
          // A fault leaves the item to the loop, which drops it (closing its
          // reply) only once the quarantine is recorded.
          internal::PendingBatch& pending = *item.pending;
          hold_while_present(shared_->hold_file);
          ApplyOutcome out = ex.apply_with_receipt(pending.batch, pending.received);
          note_outcome(out);
          emitter_.maybe_emit();
          // The reply goes out before the batch gives its place back, so a caller that already has
          // its outcome may briefly still see the batch counted.
          if (pending.reply) (void)pending.reply->send(std::move(out));
          item.pending.reset();
        } else if constexpr (std::is_same_v<T, internal::RoutesWork>) {
          // A table that is not installed gets no outcome; its completer closes with the item.
          if (ex.install(item.request)) {
            std::move(item.reply).send(pd::InputRoutesOutcome{item.request.revision, item.request.authority_epoch});
          }
        } else if constexpr (std::is_same_v<T, internal::NeutralizeWork>) {
          // A request for another epoch must not release what the present controller holds: with
          // epoch 5 installed, a late request for epoch 4 touches nothing.
          if (!matches_epoch(item.request.authority_epoch)) return;  // the reply closes
          const bool released = release_all(ex);
          // The requested disposition is reported only if the release succeeded; otherwise the
          // answer says the authority is quarantined.
          std::move(item.reply)
              .send(pd::InputNeutralizationOutcome{
                  item.request.session, item.request.transfer, item.request.authority_epoch,
                  released ? item.disposition : InputNeutralizationDisposition::AuthorityQuarantined});
        } else if constexpr (std::is_same_v<T, internal::RecoverWork>) {
          {
            auto held = shared_->installed->guard();
            if (shared_->installed->state().failed) return;
          }
          // An epoch that is not owned is answered with true in the second field, and nothing is
          // released or lifted for it.
          if (!ex.owns_recovery_epoch(item.epoch.value())) {
            std::move(item.reply).send(pd::InputRecoveryOutcome{item.epoch, true});
            return;
          }
          if (!release_all(ex)) {
            // The completer moves along with the item, so nothing is answered yet. The quarantine
            // stays in place until an attempt succeeds.
            retry_.push_back(std::move(item));
            return;
          }
          // Asked again just before the lift, so an epoch that stopped being owned during the
          // release cannot clear the quarantine.
          if (!ex.owns_recovery_epoch(item.epoch.value())) {
            std::move(item.reply).send(pd::InputRecoveryOutcome{item.epoch, true});
            return;
          }
          // With a check, the quarantine stands until run sees it accepted; without one it is
          // lifted here. The reply below is sent in both cases, so with a check the caller hears
          // of the release before the verdict is acted on.
          if (item.commit) {
            pending_check_ = std::move(item.commit);
          } else {
            auto held = shared_->installed->guard();
            InstalledState& state = shared_->installed->state();
            if (!state.failed) state.quarantined = false;
          }
          std::move(item.reply).send(pd::InputRecoveryOutcome{item.epoch, false});
        } else if constexpr (std::is_same_v<T, internal::RetireWork>) {
          // The key combines epoch, sid and generation, so a retirement names one generation of a
          // route and not whatever now uses the same sid.
          const RouteKey rk{item.request.authority_epoch.value(), item.request.route.sid.value(),
                            item.request.route.generation.value()};
          const bool done = ex.retire(rk);
          std::move(item.reply)
              .send(pd::InputRouteRetirementOutcome{
                  item.request.route.sid, item.request.route.generation,
                  done ? RetirementDisposition::Released : RetirementDisposition::AuthorityQuarantined});
        } else if constexpr (std::is_same_v<T, internal::HandoffWork>) {
          // A wrong epoch answers false without releasing anything, because the second operand is
          // then not evaluated.
          const bool released = matches_epoch(item.epoch) && release_all(ex);
          (void)item.reply.send(released);
        } else {
          stop_ = true;
        }
      },
      work.item);
}

// Each pass settles a pending verdict, then picks one item: a due retry first, then held items,
// then the queue. Returns true if any item faulted, which spawn turns into the exit report.
bool Worker::run(Executor& ex) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // 1. A recovery waiting for the actor's verdict.
    if (pending_check_) {
      switch (pending_check_->state()) {
        case handles::RecoveryCommitState::Pending: break;
        case handles::RecoveryCommitState::Accepted: {
          {
            auto held = shared_->installed->guard();
            InstalledState& state = shared_->installed->state();
            if (!state.failed) state.quarantined = false;
          }
          pending_check_.reset();
          break;
        }
        // Any other verdict forgets the check and leaves the quarantine in place, so a further
        // recovery is needed to lift it.
        default: pending_check_.reset(); break;
      }
    }
    // 2. The next item.
    std::optional<Work> work;
    const auto now = Clock::now();
    // One retry per interval. A retry that fails at 100 ms sets the next for 120 ms, and queue
    // items arriving in between are handled meanwhile. A failed item goes to the back, so two
    // waiting recoveries take turns.
    if (!pending_check_ && !retry_.empty() && now >= next_retry_) {
      next_retry_ = now + kIdle;
      work.emplace(Work{std::move(retry_.front())});
      retry_.pop_front();
    } else if (!pending_check_ && !hold_.empty()) {
      work.emplace(std::move(hold_.front()));
      // Held items were ruled out by the branch above, so nothing taken off the queue is abandoned
      // here. Items queued behind the stop are left for close_receiver to drop.
      hold_.pop_front();
    } else if (stop_ && !pending_check_ && retry_.empty()) {
      break;
    } else {
      // Only a recovery awaiting its verdict or a retry still to come needs a
      // timed look; otherwise the thread sleeps until work arrives or the
      // queue closes, so a host with no viewer spends nothing here.
      const bool timed = pending_check_ || !retry_.empty();
      const auto took = queue_->recv(timed ? std::optional(rt::checked_add(now, kIdle)) : std::nullopt, work);
      if (took == internal::WorkQueue::Took::Timeout) continue;
      if (took == internal::WorkQueue::Took::Closed) {
        std::this_thread::sleep_for(kIdle);
        stop_ = true;
        continue;
      }
    }
    // 3. Behind a recovery's verdict only route tables pass.
    if (pending_check_ && !std::holds_alternative<internal::RoutesWork>(work->item)) {
      // A stop is parked like the rest. If a batch, a route table and a stop arrive during the
      // wait, the table runs at once, and the batch and then the stop follow after the verdict.
      hold_.push_back(std::move(*work));
      continue;
    }
    // 4-5. Each item under its own fault guard.
    try {
      handle(ex, *work);
    } catch (...) {
      on_fault(rt::panic_text(std::current_exception()));
    }
  }
  return panicked_;
}

// Gives null when the macOS backend cannot be made; the factory in platform turns that into the
// start error.
std::unique_ptr<input_dispatch::InputDispatch> make_mac_backend(std::shared_ptr<chain_api::ChainDirectory> chains) {
  auto mac = input_mac::MacInputDispatch::create({}, std::move(chains));
  if (!mac) return nullptr;
  return std::make_unique<input_mac::MacInputDispatch>(std::move(*mac));
}

}  // namespace

// ---- the handle ---------------------------------------------------------------------

void InputHandle::dispatch(Work work) const {
  // Uses the same lock as enqueue and seal, so lifecycle items, batches and the stop have one
  // order. It ignores `open`, which governs batches only.
  std::lock_guard lock(shared_->queue->mu);
  (void)shared_->queue->queue->send(std::move(work));  // a failed send drops the item: its reply closes
}

std::uint32_t InputHandle::in_flight() const noexcept { return shared_->flight->count.load(std::memory_order_acquire); }
std::size_t InputHandle::in_flight_bytes() const noexcept {
  return shared_->flight->bytes.load(std::memory_order_acquire);
}

bool InputHandle::admits_current(const handles::InputApplyGuard& guard) const {
  auto held = shared_->installed->guard();
  // The qualified name selects the free function; unqualified, the lookup would find this member
  // instead.
  return actor_input::admits_current(shared_->installed->state(), guard);
}

bool InputHandle::admits_text(const handles::InputApplyGuard& guard) const {
  auto held = shared_->installed->guard();
  return actor_input::admits_text(shared_->installed->state(), guard);
}

std::expected<Batch, Refusal> InputHandle::batch(Guard guard, std::uint32_t sid, bool raise,
                                                 std::vector<M> messages) const {
  if (!guard) return std::unexpected(Refusal{0});
  auto held = shared_->installed->guard();
  const InstalledState& state = shared_->installed->state();
  // A batch that neither raises nor aims has its sid replaced by the one text_sid finds. An empty
  // message list takes this path too.
  if (!raise && std::none_of(messages.begin(), messages.end(), is_aim_pointer)) {
    const auto routed = text_sid(state, sid);
    if (!routed) return std::unexpected(Refusal{3});
    sid = *routed;
  }
  // Done under the same guard as the lookup above, so the sid and the stamp come from one view of
  // the installed route.
  auto stamped = stamp(state, *guard, sid);
  if (!stamped) return std::unexpected(stamped.error());
  return Batch{std::move(messages), std::move(guard), *stamped, raise};
}

// Takes a stamped batch without waiting; an empty slot panics. A Full verdict leaves both slots
// filled, which lets submit_wait_received offer the same batch again.
Verdict InputHandle::enqueue(std::optional<Batch>& batch, std::optional<Reply>& reply,
                             const handles::InputApplyGuard& guard, std::optional<rt::Instant> received) const {
  if (!batch) rt::panic("not yet accepted");
  if (const auto admission = guard.admits(batch->stamp.input); admission != handles::InputAdmission::Admitted) {
    // The numeric value carries over unchanged, so the two enumerations have to keep matching
    // numbers.
    return static_cast<Verdict>(admission);
  }
  const std::size_t bytes = batch_bytes(batch->messages);
  std::lock_guard lock(shared_->queue->mu);
  if (!shared_->queue->open) return Verdict::Closed;
  // Every enqueue holds the record's lock, so the bytes only fall between
  // this reading and the addition below; an empty queue takes any batch.
  const std::size_t queued = shared_->flight->bytes.load(std::memory_order_acquire);
  // Compares against the remaining room instead of a sum, which could overflow. With 6 MiB of the
  // 8 MiB queued, a 3 MiB batch is Full. An empty queue takes even 9 MiB, and the clamp then makes
  // the room zero instead of wrapping.
  if (queued != 0 && bytes > kMaxInFlightBytes - std::min(queued, kMaxInFlightBytes)) return Verdict::Full;
  auto& count = shared_->flight->count;
  std::uint32_t seen = count.load(std::memory_order_acquire);
  // The thread may lower the count meanwhile; a failed exchange reloads `seen`, so the bound is
  // tested again on the fresh value. With a bound of 4096, 4095 still admits one batch.
  do {
    if (seen >= kMaxInFlight) return Verdict::Full;
  } while (!count.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
  // Undone by the pending batch's destructor, which must subtract exactly this amount, so the same
  // value is passed to it below.
  shared_->flight->bytes.fetch_add(bytes, std::memory_order_acq_rel);
  if (!batch) rt::panic("accepted once");
  // Moving out of an optional leaves it engaged, so the reply is exchanged for nullopt and the
  // batch is reset afterwards; the caller then sees both slots empty.
  auto pending = std::make_unique<internal::PendingBatch>(std::exchange(reply, std::nullopt), std::move(*batch),
                                                          received, shared_->flight, bytes);
  batch.reset();
  // A failed send drops the item, which gives its place back.
  if (!shared_->queue->queue->send(Work{internal::BatchWork{std::move(pending)}})) return Verdict::Closed;
  TAVRIC_DEBUG(kOwnerLog, "input batch queued", {"in_flight", seen + 1});
  return Verdict::Accepted;
}

rt::Task<Verdict> InputHandle::submit_wait(std::optional<Reply> reply, std::vector<M> messages, Guard guard,
                                           std::uint32_t sid, bool raise) const {
  co_return co_await submit_wait_received(std::move(guard), sid, raise, std::move(messages), std::move(reply),
                                          rt::now());
}

rt::Task<Verdict> InputHandle::submit_wait_received(Guard guard, std::uint32_t sid, bool raise, std::vector<M> messages,
                                                    std::optional<Reply> reply,
                                                    std::optional<rt::Instant> received) const {
  // Captured before the first suspension: the handle may not outlive it.
  const std::shared_ptr<internal::Shared> shared = shared_;
  const InputHandle self(shared);
  auto stamped = self.batch(guard, sid, raise, std::move(messages));
  // Refusal codes become verdicts by number here, so their values must agree with the Verdict
  // enumerators.
  if (!stamped) co_return static_cast<Verdict>(stamped.error());  // the reply closes with it
  std::optional<Batch> slot(std::move(*stamped));
  // Pointer moves on their own get Full back at once; a key press or a raise waits until room
  // appears.
  const bool waits_for_room = raise || !pointer_moves_only(slot->messages);
  for (;;) {
    // Registered before the checks below, so a place freed between the Full verdict and the
    // co_await still ends the wait.
    auto room = shared->flight->notify.notified();
    (void)room.enable();
    if (!slot) rt::panic("not yet admitted");
    // The stamp was made before any waiting. Checking it on each pass refuses a batch whose guard
    // stopped admitting it while it waited for room.
    if (const auto admission = guard->admits(slot->stamp.input); admission != handles::InputAdmission::Admitted) {
      co_return static_cast<Verdict>(admission);
    }
    {
      auto held = shared->installed->guard();
      // Tested before the quarantine because a worker fault sets both, and a failed worker should
      // answer Closed.
      if (shared->installed->state().failed) co_return Verdict::Closed;
      if (shared->installed->state().quarantined) co_return Verdict::Quarantined;
    }
    const Verdict verdict = self.enqueue(slot, reply, *guard, received);
    if (verdict == Verdict::Full && waits_for_room) {
      // A wake-up reserves nothing: all waiters are woken together, and those that find the queue
      // full again go round once more.
      co_await room;
      continue;
    }
    co_return verdict;
  }
}

// Not itself a coroutine, so the item is queued at the call, before the returned task is awaited.
rt::Task<bool> InputHandle::release_for_handoff(ids::AuthorityEpoch epoch) {
  auto [tx, rx] = rt::oneshot::channel<bool>();
  dispatch(Work{internal::HandoffWork{epoch, std::move(tx)}});
  // The receiver is a parameter and not a capture, so it lives in the coroutine frame; a capture
  // would die with the temporary lambda.
  return [](rt::oneshot::Receiver<bool> answer) -> rt::Task<bool> {
    auto got = co_await answer;
    // A reply closed without an answer counts as not released.
    co_return got.has_value() && *got;
  }(std::move(rx));
}

void InputHandle::apply_routes(pd::ReconcileInputRoutesRequest request,
                               pd::TaskCompleter<pd::InputRoutesOutcome> completer) {
  // The completer travels in the item and is answered on the thread, so returning from here says
  // nothing yet about the installation.
  dispatch(Work{internal::RoutesWork{std::move(request), std::move(completer)}});
}

void InputHandle::neutralized(pd::NeutralizeRequest request, hc::effect::InputNeutralizationDisposition disposition,
                              pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) {
  dispatch(Work{internal::NeutralizeWork{request, disposition, std::move(completer)}});
}

void InputHandle::recovered(ids::AuthorityEpoch epoch, std::shared_ptr<handles::InputRecoveryCommitCheck> commit,
                            pd::TaskCompleter<pd::InputRecoveryOutcome> completer) {
  // The check may be null, in which case a successful release lifts the quarantine without waiting
  // for a verdict.
  dispatch(Work{internal::RecoverWork{epoch, std::move(commit), std::move(completer)}});
}

void InputHandle::retire_route(pd::RetireRouteRequest route,
                               pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) {
  dispatch(Work{internal::RetireWork{route, std::move(completer)}});
}

// ---- the owner ----------------------------------------------------------------------

OwnedInput::OwnedInput(InputHandle handle, rt::oneshot::Receiver<Report> start, rt::oneshot::Receiver<Report> exit,
                       rt::Thread<void> thread)
    : start_(std::move(start)), exit_(std::move(exit)), thread_(std::move(thread)), handle_(std::move(handle)) {}

std::expected<OwnedInput, std::string> OwnedInput::platform(std::shared_ptr<TargetResolver> resolver, bool physical,
                                                            std::shared_ptr<chain_api::ChainDirectory> chains,
                                                            PasteboardNote note) {
  // Only prepared here: spawn runs the factory on the new thread, so a construction failure shows
  // up through started and not in this return value.
  BackendFactory backend =
      [physical,
       chains = std::move(chains)]() -> std::expected<std::unique_ptr<input_dispatch::InputDispatch>, std::string> {
    if (!physical) return std::make_unique<InputDisabled>();
    auto mac = make_mac_backend(chains);
    if (!mac) return std::unexpected(std::string("Actor macOS input source construction failed"));
    return mac;
  };
  auto owned = spawn(std::move(resolver), std::move(backend), std::move(note));
  if (owned) {
    // spawn sets this to true for any backend, so the caller's choice is written over it here.
    owned->handle_.shared_->physical = physical;
    // Read once, at composition; the thread reads it only after its first batch arrives.
    const auto hold = ::platform::env::read("TAVRIC_INPUT_HOLD_FILE");
    if (hold.text()) owned->handle_.shared_->hold_file = std::string(*hold.text());
  }
  return owned;
}

// Wires the queue, shared state and two one-shot reports, then starts the thread. An error here
// means that the thread could not start; a failing backend is told through the start report.
std::expected<OwnedInput, std::string> OwnedInput::spawn(std::shared_ptr<TargetResolver> resolver,
                                                         BackendFactory backend, PasteboardNote note) {
  auto queue = std::make_shared<internal::WorkQueue>();
  auto shared = std::make_shared<internal::Shared>();
  shared->queue = std::make_shared<internal::QueueRecord>(queue);
  shared->installed = std::make_shared<Installed>();
  shared->flight = std::make_shared<internal::Flight>();
  shared->physical = true;
  auto [start_tx, start_rx] = rt::oneshot::channel<Report>();
  auto [exit_tx, exit_rx] = rt::oneshot::channel<Report>();

  auto body = [shared, queue, resolver = std::move(resolver), backend = std::move(backend), note = std::move(note),
               start = std::move(start_tx), exit = std::move(exit_tx)]() mutable {
    auto made = backend();
    // A factory can fail by error or by returning a null backend. Both end up in the start and the
    // exit report, so started and seal_and_join give the same text.
    if (!made || !*made) {
      const std::string error = made ? std::string("Actor macOS input source construction failed") : made.error();
      (void)start.send(std::unexpected(error));
      (void)exit.send(std::unexpected(error));
      // From here on sends fail, so later batches get Closed and later lifecycle items are dropped
      // with their completers.
      queue->close_receiver();
      return;
    }
    auto ex = std::make_unique<Executor>(std::make_unique<PhysicalBox>(std::move(*made), std::move(note)), resolver,
                                         shared->installed);
    (void)start.send(Report{});
    Worker worker(shared, queue);
    const bool panicked = worker.run(*ex);
    // Nothing stays down after the owner is gone.
    for (;;) {
      // An exception counts as a failed attempt, so the thread neither dies nor moves on while
      // something may still be held down.
      bool released = false;
      try {
        released = ex->release_all();
      } catch (...) {
        released = false;
      }
      shared->releases_failing.store(!released);
      if (released) break;
      std::this_thread::sleep_for(kIdle);
    }
    queue->close_receiver();
    // The executor goes before the exit report is sent, so a report stands for finished cleanup.
    ex.reset();
    if (panicked) {
      (void)exit.send(std::unexpected(std::string("Actor input operation panicked; cleanup joined")));
    } else {
      (void)exit.send(Report{});
    }
  };
  try {
    rt::Thread<void> thread("actor-input", std::move(body));
    return OwnedInput(InputHandle(shared), std::move(start_rx), std::move(exit_rx), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Actor input worker could not start: ") + e.what());
  }
}

OwnedInput::~OwnedInput() {
  // The defaulted move leaves the source's shared pointer null, which marks it as having nothing
  // to seal.
  if (!handle_.shared_) return;  // moved from
  seal();
  // A thread still running is handed over instead of joined here. After seal_and_join the member
  // is empty and nothing happens.
  if (thread_ && thread_->joinable()) chain_finalizer::transfer_thread("Actor input worker", std::move(*thread_));
}

void OwnedInput::bind_quarantine_reporter(handles::InputAuthorityReporter reporter) {
  // The guard spans both tests and the binding, so a quarantine cannot slip in between them and go
  // without a reporter.
  auto held = handle_.shared_->installed->guard();
  InstalledState& state = handle_.shared_->installed->state();
  if (state.reporter) rt::panic("G34 input fact owner binds once");
  if (state.quarantined) rt::panic("G34 input fact owner binds before physical work");
  state.reporter.emplace(std::move(reporter));
}

void OwnedInput::seal() {
  auto& record = *handle_.shared_->queue;
  {
    // Closing admission and queueing the stop under one lock means that no batch can land behind
    // the stop.
    std::lock_guard lock(record.mu);
    if (record.sealed) return;
    record.open = false;
    record.sealed = true;
    (void)record.queue->send(Work{internal::StopWork{}});
  }
  // Submitters waiting for room wake, try again and find the queue closed.
  handle_.shared_->flight->notify.notify_waiters();
}

rt::Task<Report> OwnedInput::seal_and_join() {
  seal();
  // The thread is given up on every completed path, so a second call panics.
  if (!thread_ || !thread_->joinable()) rt::panic("owned worker");
  // The bound counts from the first failed release seen; a thread still
  // working through its queue, or releasing, is waited for.
  std::optional<rt::Instant> deadline;
  while (!thread_->is_finished()) {
    // A success restarts the bound. Failing at 0 s sets the deadline to 5 s; a success seen at 3 s
    // clears it, and a new failure at 4 s allows until 9 s.
    if (!handle_.shared_->releases_failing.load()) {
      deadline.reset();
    } else if (!deadline) {
      deadline = rt::checked_add(rt::now(), kJoinBound);
      // If the addition overflows, the latest instant stands in, so the drain waits on instead of
      // giving up at once.
      if (!deadline) deadline = rt::Instant::max();
    } else if (rt::now() >= *deadline) {
      chain_finalizer::transfer_thread("Actor input worker", std::move(*thread_));
      thread_.reset();
      co_return std::unexpected(std::string(kJoinBoundError));
    }
    co_await rt::sleep(kJoinPoll);
  }
  // The thread has already finished, so the join does not hold up the runtime.
  auto joined = thread_->join();
  thread_.reset();
  if (!joined) co_return std::unexpected(std::string("Actor input worker panicked"));
  auto report = exit_.try_recv();
  if (!report) co_return std::unexpected(std::string("Actor input worker exited without an outcome"));
  co_return std::move(*report);
}

rt::Task<Report> OwnedInput::started() {
  if (!start_) co_return std::unexpected(std::string("Actor input start report was already taken"));
  // Moved into the coroutine so the wait no longer depends on this object. The reset marks the
  // report as taken, and a second call gets an error.
  auto receiver = std::move(*start_);
  start_.reset();
  auto got = co_await receiver;
  if (!got) co_return std::unexpected(std::string("Actor input worker died during construction"));
  co_return std::move(*got);
}

}  // namespace tavric_host::actor_input
