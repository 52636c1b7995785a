// The deadline owner: the timer loop in virtual time (so "within 1 ms" is
// exact and nothing depends on the machine's load), and the real thread
// for its life: started, scheduling, sealing, joining.
#include "host/viewer_control/actor_deadline/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/awaitable.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/synthetic_world/clock.h"

namespace tavric_host::actor_deadline {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using hc::ids::DeadlineId;
using hc::ids::Timestamp;

// Waits for a deadline task's answer the way the actor's wait does.
class Answer : public rt::Awaitable<Answer> {
 public:
  explicit Answer(pd::DeadlineTaskRuntime& task) : task_(task) {}
  bool poll(const rt::Waker& waker) override { return task_.poll_ready(waker); }
  // The outcome, or none when the task was lost.
  std::optional<pd::DeadlineOutcome> await_resume() { return task_.join().outcome; }

 private:
  pd::DeadlineTaskRuntime& task_;
};

// A timer loop on the test's virtual-time runtime, with its handle.
struct VirtualLoop {
  VirtualLoop() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<Work>();
    queue = std::make_shared<rt::PoisonMutex<Queue>>(Queue{std::move(tx), true});
    origin = rt::now();
    loop =
        rt::spawn(run(std::make_unique<tavric_host_control::synthetic_world::MonotonicClock>(origin), std::move(rx)));
    port.emplace(queue);
  }
  pd::DeadlineTaskRuntime schedule(DeadlineId id, Timestamp due) { return port->schedule(id, due); }
  std::uint64_t micros_now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - origin).count());
  }

  SharedQueue queue;
  rt::Instant origin;
  std::optional<rt::JoinHandle<void>> loop;
  std::optional<DeadlineHandle> port;
};

TEST(DeadlineLoopTest, APastDueTimeElapsesOnTheNextPass) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    VirtualLoop loop;
    co_await rt::sleep(5ms);
    auto task = loop.schedule(DeadlineId{1}, Timestamp{1'000});
    const auto asked = loop.micros_now();
    EXPECT_EQ(co_await Answer(task), pd::DeadlineOutcome::Elapsed);
    EXPECT_EQ(loop.micros_now(), asked);  // no sleep in between
  }());
}

TEST(DeadlineLoopTest, ACancelIsAnsweredWithinOneMillisecondOfBeingSet) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    VirtualLoop loop;
    auto first = loop.schedule(DeadlineId{1}, Timestamp{60'000'000});
    auto second = loop.schedule(DeadlineId{2}, Timestamp{60'000'000});
    auto near = loop.schedule(DeadlineId{3}, Timestamp{4'500});
    // Each cancel is set off the loop's beat and seen on the next one: the
    // loop wakes every millisecond while a timer is pending, not at the
    // nearest due time only.
    co_await rt::sleep(std::chrono::microseconds(1'700));
    first.cancel.set();
    EXPECT_EQ(co_await Answer(first), pd::DeadlineOutcome::Cancelled);
    EXPECT_EQ(loop.micros_now(), 2'000U);
    co_await rt::sleep(std::chrono::microseconds(300));
    second.cancel.set();
    EXPECT_EQ(co_await Answer(second), pd::DeadlineOutcome::Cancelled);
    EXPECT_EQ(loop.micros_now(), 3'000U);
    // The near timer wakes the loop exactly at its due time, not on a beat.
    EXPECT_EQ(co_await Answer(near), pd::DeadlineOutcome::Elapsed);
    EXPECT_EQ(loop.micros_now(), 4'500U);
  }());
}

TEST(DeadlineLoopTest, ACancelThatLandsAsTheTimerFallsDueWins) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    VirtualLoop loop;
    auto task = loop.schedule(DeadlineId{1}, Timestamp{3'000});
    co_await rt::sleep(3ms);
    task.cancel.set();  // same virtual instant as the due time, before the loop runs
    EXPECT_EQ(co_await Answer(task), pd::DeadlineOutcome::Cancelled);
  }());
}

TEST(DeadlineLoopTest, ADuplicateIdIsLostAndTheFirstTimerStays) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    VirtualLoop loop;
    auto first = loop.schedule(DeadlineId{1}, Timestamp{2'000});
    auto second = loop.schedule(DeadlineId{1}, Timestamp{1'000});
    EXPECT_EQ(co_await Answer(second), std::nullopt);
    EXPECT_EQ(co_await Answer(first), pd::DeadlineOutcome::Elapsed);
    EXPECT_EQ(loop.micros_now(), 2'000U);
  }());
}

TEST(DeadlineLoopTest, SealingDropsPendingTimersAndRefusesNewOnes) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    VirtualLoop loop;
    auto pending = loop.schedule(DeadlineId{1}, Timestamp{60'000'000});
    {
      auto queue = loop.queue->lock_recovered();
      queue.guard->open = false;
      (void)queue.guard->sender.send(Seal{});
    }
    EXPECT_EQ(co_await Answer(pending), std::nullopt);
    auto late = loop.schedule(DeadlineId{2}, Timestamp{0});
    EXPECT_EQ(co_await Answer(late), std::nullopt);
    EXPECT_TRUE((co_await std::move(*loop.loop)).has_value());
  }());
}

// How many of this process's threads carry `name`.
int threads_named(const std::string& name) {
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++found;
  }
  return found;
}

// The real thread: no timing is asserted, only what happens in order.
TEST(OwnedDeadlinesTest, TheThreadServesCancelsAndEndsAtTheSeal) {
  const int before = threads_named("actor-deadlines");
  auto runtime = rt::Runtime::current_thread();
  const rt::Instant origin = runtime.block_on([]() -> rt::Task<rt::Instant> { co_return rt::now(); }());
  auto owner = OwnedDeadlines::spawn(std::make_unique<tavric_host_control::synthetic_world::MonotonicClock>(origin));
  ASSERT_TRUE(owner.has_value());
  EXPECT_FALSE((*owner)->is_finished());
  auto handle = (*owner)->handle();
  runtime.block_on([](std::shared_ptr<DeadlineHandle> port) -> rt::Task<void> {
    auto far = port->schedule(DeadlineId{1}, Timestamp{3'600'000'000});
    auto due = port->schedule(DeadlineId{2}, Timestamp{0});
    EXPECT_EQ(co_await Answer(due), pd::DeadlineOutcome::Elapsed);
    far.cancel.set();
    EXPECT_EQ(co_await Answer(far), pd::DeadlineOutcome::Cancelled);
  }(handle));
  // It has answered, so it has named itself.
  EXPECT_EQ(threads_named("actor-deadlines"), before + 1) << "one named thread serves every timer";

  auto pending = handle->schedule(DeadlineId{3}, Timestamp{3'600'000'000});
  (*owner)->seal();
  (*owner)->seal();  // idempotent
  EXPECT_TRUE((*owner)->join().has_value());
  EXPECT_TRUE((*owner)->is_finished());
  EXPECT_EQ(threads_named("actor-deadlines"), before);
  EXPECT_EQ(pending.join().kind, pd::Joined<pd::DeadlineOutcome>::Kind::Lost);
  EXPECT_EQ(handle->schedule(DeadlineId{4}, Timestamp{0}).join().kind, pd::Joined<pd::DeadlineOutcome>::Kind::Lost);
  EXPECT_FALSE((*owner)->join().has_value());  // joined once only
}

// The drain's join, and an owner dropped with its thread unjoined: that
// thread is never joined on the dropping thread but handed on.
TEST(OwnedDeadlinesDropTest, TheDrainJoinsOnceAndAnUnjoinedOwnerHandsItsThreadOn) {
  auto runtime = rt::Runtime::current_thread();
  const rt::Instant origin = runtime.block_on([]() -> rt::Task<rt::Instant> { co_return rt::now(); }());
  std::vector<rt::Thread<void>> handed;
  auto spawn = [&] {
    return OwnedDeadlines::spawn(std::make_unique<tavric_host_control::synthetic_world::MonotonicClock>(origin),
                                 [&handed](rt::Thread<void> thread) { handed.push_back(std::move(thread)); });
  };

  auto drained = spawn();
  ASSERT_TRUE(drained.has_value());
  auto pending = (*drained)->handle()->schedule(DeadlineId{1}, Timestamp{3'600'000'000});
  const ExitReceipt receipt = runtime.block_on((*drained)->seal_and_join());
  EXPECT_TRUE(receipt.has_value()) << receipt.error();
  EXPECT_TRUE((*drained)->is_finished());
  EXPECT_EQ(pending.join().kind, pd::Joined<pd::DeadlineOutcome>::Kind::Lost);
  drained->reset();  // joined already: nothing to hand on
  EXPECT_TRUE(handed.empty());

  auto dropped = spawn();
  ASSERT_TRUE(dropped.has_value());
  auto handle = (*dropped)->handle();
  dropped->reset();
  ASSERT_EQ(handed.size(), 1U) << "the unjoined thread is handed on, not joined here";
  EXPECT_EQ(handle->schedule(DeadlineId{2}, Timestamp{0}).join().kind, pd::Joined<pd::DeadlineOutcome>::Kind::Lost)
      << "sealed before it was handed on";
  EXPECT_TRUE(handed.front().join().has_value());
}

}  // namespace
}  // namespace tavric_host::actor_deadline
