#include "host/lanes/stream_supervisor/stop_signal.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;

rt::Task<void> wait_then_count(std::shared_ptr<StopSignal> stop, std::shared_ptr<int> woken) {
  co_await stop->wait();
  ++*woken;
}

TEST(StopSignalTest, EveryWaiterSeesTheLatchWhenItStartedBeforeTheTriggerOrAfter) {
  auto rt = rt::Runtime::virtual_time();
  rt.block_on([]() -> rt::Task<void> {
    auto stop = StopSignal::create();
    auto woken = std::make_shared<int>(0);
    auto early = rt::spawn(wait_then_count(stop, woken));
    auto also_early = rt::spawn(wait_then_count(stop, woken));
    co_await rt::yield_now();  // both are registered and waiting
    EXPECT_EQ(*woken, 0);
    stop->trigger();
    stop->trigger();  // a second trigger is the first one again
    EXPECT_TRUE(stop->is_set());
    (void)co_await early;
    (void)co_await also_early;
    EXPECT_EQ(*woken, 2);
    co_await wait_then_count(stop, woken);  // a wait after the trigger ends at once
    EXPECT_EQ(*woken, 3);
  }());
}

TEST(StopSignalTest, ATriggerBetweenRegistrationAndTheFirstAwaitIsNotLost) {
  auto rt = rt::Runtime::virtual_time();
  rt.block_on([]() -> rt::Task<void> {
    auto stop = StopSignal::create();
    rt::Task<void> wait = stop->wait();  // created but not yet polled
    stop->trigger();
    co_await std::move(wait);
    SUCCEED();
  }());
}

// Counts its starts and how many of its frames were dropped unfinished.
struct OpProbe {
  int started = 0;
  int dropped = 0;
};

struct DropCounter {
  OpProbe* probe;
  bool finished = false;
  ~DropCounter() {
    if (!finished) ++probe->dropped;
  }
};

rt::Task<int> op_waiting_on(OpProbe* probe, rt::Notify* go, int value) {
  ++probe->started;
  DropCounter guard{probe};
  co_await go->notified();
  guard.finished = true;
  co_return value;
}

TEST(StopSignalTest, UntilStoppedRacesTheOperationWithTheStopPolledFirst) {
  auto rt = rt::Runtime::virtual_time();
  rt.block_on([]() -> rt::Task<void> {
    rt::Notify go;
    {  // already stopped: the operation is never polled
      auto stop = StopSignal::create();
      stop->trigger();
      OpProbe probe;
      std::optional<int> r = co_await until_stopped(*stop, op_waiting_on(&probe, &go, 1));
      EXPECT_EQ(r, std::nullopt);
      EXPECT_EQ(probe.started, 0);
    }
    {  // the operation finishes first
      auto stop = StopSignal::create();
      OpProbe probe;
      auto race = rt::spawn(until_stopped(*stop, op_waiting_on(&probe, &go, 7)));
      co_await rt::yield_now();
      go.notify_waiters();
      EXPECT_EQ((co_await race).value(), std::optional<int>(7));
    }
    {  // stopped mid-operation: the operation is dropped unfinished
      auto stop = StopSignal::create();
      OpProbe probe;
      auto race = rt::spawn(until_stopped(*stop, op_waiting_on(&probe, &go, 7)));
      co_await rt::yield_now();
      stop->trigger();
      EXPECT_EQ((co_await race).value(), std::nullopt);
      EXPECT_EQ(probe.started, 1);
      EXPECT_EQ(probe.dropped, 1);
    }
    {  // both ready at the same poll: the stop wins
      auto stop = StopSignal::create();
      OpProbe probe;
      auto race = rt::spawn(until_stopped(*stop, op_waiting_on(&probe, &go, 7)));
      co_await rt::yield_now();
      go.notify_waiters();
      stop->trigger();
      EXPECT_EQ((co_await race).value(), std::nullopt);
    }
  }());
}

TEST(EnhancementHoldTest, ReleaseWakesWaitersAndCallsBackOnlyWhenItWasHeld) {
  auto rt = rt::Runtime::virtual_time();
  rt.block_on([]() -> rt::Task<void> {
    int callbacks = 0;
    auto hold = EnhancementHold::create([&callbacks] { ++callbacks; });
    EXPECT_TRUE(hold->held());
    auto waiter =
        rt::spawn([](std::shared_ptr<rt::Notify> n) -> rt::Task<void> { co_await n->notified(); }(hold->waiters()));
    co_await rt::yield_now();
    hold->release();
    (void)co_await waiter;
    EXPECT_FALSE(hold->held());
    hold->release();  // already released: nothing
    EXPECT_EQ(callbacks, 1);
    hold->raise();
    EXPECT_TRUE(hold->held());
    hold->release();
    EXPECT_EQ(callbacks, 2);
  }());
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
