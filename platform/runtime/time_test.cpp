/*
 * Checks timeouts, intervals and sleeps, mostly on the virtual clock, where instants can be
 * compared exactly. One scenario is run twice with the same seed to show that timing and random
 * choices repeat. The missed-tick cases stall a task past several ticks and compare both the
 * scheduled instants and the times at which the ticks were delivered. The test on the real clock
 * uses only lower bounds and widely spaced deadlines, because a real sleep may run late.
 */
#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// A scenario mixing a 60-second timeout, a burst interval and random selects;
// returns a trace of what happened at which virtual time.
std::vector<std::string> run_scenario(std::uint64_t seed) {
  auto rt = Runtime::virtual_time(seed);
  return rt.block_on([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> trace;
    const Instant t0 = now();
    auto secs = [&] { return std::to_string((now() - t0) / 1ms) + "ms"; };

    auto [tx, rx] = mpsc::channel<int>(1);
    // Nothing is ever sent, so only the timeout can end this wait, which moves the virtual clock
    // to 60000 ms.
    auto r = co_await timeout(60s, rx.recv());
    trace.push_back("timeout " + std::string(r ? "value" : "elapsed") + " at " + secs());

    // Created after the timeout, so its first tick is due at 60000 ms from t0, not at 0.
    Interval iv = interval(1s, MissedTick::burst);
    for (int i = 0; i < 3; ++i) {
      const Instant at = co_await iv.tick();
      trace.push_back("tick " + std::to_string((at - t0) / 1ms) + " at " + secs());
    }
    for (int i = 0; i < 20; ++i) {
      // The three sleeps fall due at the same instant, which leaves the winner to the random start
      // alone.
      auto s = co_await select_random(sleep(5ms), sleep(5ms), sleep(5ms));
      trace.push_back("branch " + std::to_string(s.index()));
    }
    co_return trace;
  }());
}

TEST(VirtualTime, SixtySecondTimeoutAndBurstIntervalAreInstantAndRepeatable) {
  const auto a = run_scenario(42);
  const auto b = run_scenario(42);
  EXPECT_EQ(a, b);
  ASSERT_GE(a.size(), 4U);
  EXPECT_EQ(a[0], "timeout elapsed at 60000ms");
  EXPECT_EQ(a[1], "tick 60000 at 60000ms");
  EXPECT_EQ(a[2], "tick 61000 at 61000ms");
  EXPECT_EQ(a[3], "tick 62000 at 62000ms");
  // The random start really varies between polls.
  EXPECT_NE(std::count(a.begin(), a.end(), "branch 0"), 20);
}

struct MissedCase {
  MissedTick mode;
  // Instants (ms after start) of the ticks after a 3500 ms stall.
  std::vector<long> after_stall;
  // Clock readings (ms after start) at which those ticks completed, index by index.
  std::vector<long> returned_at;
};

class MissedTicks : public ::testing::TestWithParam<MissedCase> {};

TEST_P(MissedTicks, FollowTheMode) {
  auto rt = Runtime::virtual_time();
  const MissedCase c = GetParam();
  rt.block_on([](MissedCase c) -> Task<void> {
    const Instant t0 = now();
    Interval iv = interval(1s, c.mode);
    EXPECT_EQ(co_await iv.tick(), t0);  // the first tick is immediate
    co_await sleep(3500ms);             // busy: ticks are missed
    std::vector<long> ticks;
    std::vector<long> at;
    for (std::size_t i = 0; i < c.after_stall.size(); ++i) {
      const Instant t = co_await iv.tick();
      ticks.push_back((t - t0) / 1ms);
      at.push_back((now() - t0) / 1ms);
    }
    EXPECT_EQ(ticks, c.after_stall);
    EXPECT_EQ(at, c.returned_at);
  }(c));
}

// After the stall the tick due at 1000 completes at 3500 in each mode. Burst then delivers 2000
// and 3000 at once and waits for 4000. Skip computes 2000 + 1000 * ((3500 - 2000) / 1000 + 1) =
// 4000, with integer division. Delay counts from the late tick: 3500 + 1000 = 4500.
INSTANTIATE_TEST_SUITE_P(
    Modes, MissedTicks,
    ::testing::Values(MissedCase{MissedTick::burst, {1000, 2000, 3000, 4000}, {3500, 3500, 3500, 4000}},
                      MissedCase{MissedTick::skip, {1000, 4000, 5000}, {3500, 4000, 5000}},
                      MissedCase{MissedTick::delay, {1000, 4500, 5500}, {3500, 4500, 5500}}));

TEST(VirtualTime, OverflowingDeadlineMeansNoDeadline) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    auto sender = spawn([](mpsc::Sender<int> tx) -> Task<void> {
      co_await sleep(std::chrono::hours(24 * 365));
      (void)tx.try_send(9);
    }(tx));
    // A deadline beyond the clock's range leaves the timeout without a timer, so only the value
    // sent after a virtual year completes it.
    auto r = co_await timeout(Duration::max(), rx.recv());
    // The outer dereference unwraps the timeout's result, the inner one what recv returned.
    EXPECT_EQ(**r, 9);
    (void)co_await sender;
  }());
}

TEST(VirtualTime, ClockMovesOnlyWhenEveryTaskWaits) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    const Instant t0 = now();
    // While the timer could fire, a spawned task is still runnable: the clock
    // only moves when every task waits.
    auto spinner = spawn([]() -> Task<int> {
      int n = 0;
      for (; n < 1000; ++n) co_await yield_now();
      co_return n;
    }());
    // The spinner needs 1000 more turns while the sleep is pending; if the clock moved between
    // turns, the sleep could win.
    auto r = co_await select_biased(spinner, sleep(1ms));
    EXPECT_EQ(r.index(), 0U);
    EXPECT_EQ(now(), t0);
  }());
}

TEST(RealTime, SleepAndTimeoutOnBothFlavours) {
  for (Flavor f : {Flavor::current_thread, Flavor::multi_thread}) {
    Runtime rt(RuntimeOptions{.flavor = f, .worker_threads = 2});
    rt.block_on([]() -> Task<void> {
      const Instant t0 = now();
      co_await sleep(2ms);
      EXPECT_GE(now() - t0, 2ms);
      auto [tx, rx] = mpsc::channel<int>(1);
      auto r = co_await timeout(1ms, rx.recv());
      EXPECT_FALSE(r.has_value());
      // The losing 60s sleep is dropped with the select, so the test does not wait for it.
      auto s = co_await select_biased(sleep(60s), sleep(1ms));
      EXPECT_EQ(s.index(), 1U);
    }());
  }
}

}  // namespace
}  // namespace platform::runtime
