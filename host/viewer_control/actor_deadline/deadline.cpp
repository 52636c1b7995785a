#include "host/viewer_control/actor_deadline/deadline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

#include "host-control/fault/fault.h"

namespace tavric_host::actor_deadline {

namespace rt = platform::runtime;
constexpr std::string_view kTarget = "tavric_host::actor_deadline";
// How often the drain looks whether the thread has finished.
constexpr auto kJoinPoll = std::chrono::milliseconds(1);

rt::Task<void> run(std::unique_ptr<hc::ports::Clock> clock, rt::mpsc::Receiver<Work> work) {
  std::map<hc::ids::DeadlineId, Timer> timers;
  for (;;) {
    const hc::ids::Timestamp now = clock->observe();
    std::vector<hc::ids::DeadlineId> terminal;
    for (const auto& [id, timer] : timers) {
      if (timer.cancel.is_cancelled() || timer.due.value() <= now.value()) terminal.push_back(id);
    }
    for (const auto id : terminal) {
      auto node = timers.extract(id);
      if (node.empty()) hc::fault::fatal("retained timer");
      Timer timer = std::move(node.mapped());
      // Read again: a cancel that lands as the timer falls due wins.
      const bool cancelled = timer.cancel.is_cancelled();
      TAVRIC_DEBUG(kTarget, "Actor deadline terminal", {"deadline", id.value()}, {"at", timer.due.value()},
                   {"observed", now.value()}, {"outcome", cancelled ? "Cancelled" : "Elapsed"});
      std::move(timer.completer).send(cancelled ? pd::DeadlineOutcome::Cancelled : pd::DeadlineOutcome::Elapsed);
    }

    std::optional<Work> next;
    if (timers.empty()) {
      next = co_await work.recv();
    } else {
      std::uint64_t wait = kMaxWaitMicros;
      for (const auto& [id, timer] : timers) {
        const std::uint64_t left = timer.due.value() > now.value() ? timer.due.value() - now.value() : 0;
        wait = std::min(wait, left);
      }
      auto woke = co_await rt::select_random(rt::sleep(std::chrono::microseconds(wait)), work.recv());
      if (woke.index() == 0) continue;
      next = std::move(std::get<1>(woke));
    }
    if (!next || std::holds_alternative<Seal>(*next)) co_return;  // pending timers close unanswered
    auto& scheduled = std::get<Schedule>(*next);
    if (timers.contains(scheduled.deadline)) continue;  // the duplicate's task closes: it is lost
    TAVRIC_DEBUG(kTarget, "Actor deadline scheduled", {"deadline", scheduled.deadline.value()},
                 {"at", scheduled.timer.due.value()});
    timers.emplace(scheduled.deadline, std::move(scheduled.timer));
  }
}

pd::DeadlineTaskRuntime DeadlineHandle::schedule(hc::ids::DeadlineId deadline, hc::ids::Timestamp due) {
  auto task = pd::SupervisedDeadlineTask::make();
  auto queue = queue_->lock_recovered();
  if (queue.guard->open) {
    // A closed channel drops the work, and with it the completer, as a sealed queue would.
    (void)queue.guard->sender.send(
        Schedule{deadline, Timer{std::move(task.port.cancel), due, std::move(task.port.outcome)}});
  }
  return std::move(task.runtime);
}

std::expected<std::unique_ptr<OwnedDeadlines>, std::string> OwnedDeadlines::spawn(
    std::unique_ptr<hc::ports::Clock> clock, Abandon abandon) {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<Work>();
  auto [receipt_tx, receipt_rx] = rt::oneshot::channel<ExitReceipt>();
  auto queue = std::make_shared<rt::PoisonMutex<Queue>>(Queue{std::move(sender), true});
  std::unique_ptr<OwnedDeadlines> owner(new OwnedDeadlines(queue, std::move(receipt_rx), std::move(abandon)));
  try {
    owner->thread_.emplace(rt::spawn_thread(
        "actor-deadlines",
        [queue, clock = std::move(clock), work = std::move(receiver), receipt = std::move(receipt_tx)]() mutable {
          {
            rt::Runtime runtime = rt::Runtime::current_thread();
            runtime.block_on(run(std::move(clock), std::move(work)));
          }
          queue->lock_recovered().guard->open = false;  // later schedules are lost at once
          (void)receipt.send(ExitReceipt{});
        }));
  } catch (const std::exception& error) {
    return std::unexpected(std::string("actor-deadlines: ") + error.what());
  }
  return owner;
}

void OwnedDeadlines::seal() {
  auto queue = queue_->lock_recovered();
  if (!queue.guard->open) return;
  queue.guard->open = false;
  (void)queue.guard->sender.send(Seal{});
}

bool OwnedDeadlines::is_sealed() const { return !queue_->lock_recovered().guard->open; }

ExitReceipt OwnedDeadlines::join() {
  if (!thread_ || !thread_->joinable()) return std::unexpected(std::string("the deadline thread was already joined"));
  auto ended = thread_->join();
  if (!ended) return std::unexpected(std::string("Actor deadline thread panicked"));
  auto receipt = receipt_.try_recv();
  if (!receipt) return std::unexpected(std::string("Actor deadline worker lost its exit receipt"));
  return std::move(*receipt);
}

rt::Task<ExitReceipt> OwnedDeadlines::seal_and_join() {
  seal();
  if (!thread_ || !thread_->joinable()) rt::panic("owned timer worker");
  // Joined only once finished, so the join never holds the runtime's thread.
  while (!thread_->is_finished()) co_await rt::sleep(kJoinPoll);
  co_return join();
}

OwnedDeadlines::~OwnedDeadlines() {
  seal();
  if (!thread_ || !thread_->joinable()) return;
  // Nobody joined it: whoever takes abandoned threads does, away from the
  // thread that drops the owner (an asynchronous runtime's, as often as not).
  if (abandon_) {
    abandon_(std::move(*thread_));
  } else {
    (void)thread_->join();  // it ends at the seal
  }
}

}  // namespace tavric_host::actor_deadline
