/*
 * Runs tasks, runtime handles and selects on real runtimes and checks what a caller can observe:
 * values, join errors, drop counts and clock readings. A test usually builds a runtime, drives a
 * root coroutine with block_on and spawns or selects inside it. Where the clock is virtual, sleeps
 * of hours cost no real time and elapsed times can be compared exactly. Guards that count their
 * own destruction show when a coroutine's locals are torn down. Coroutine lambdas get their state
 * as parameters, which are kept in the coroutine frame, not as captures, which would die with the
 * closure.
 */
#include "platform/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Records its destruction: stands for the "on drop" guards of callers.
struct DropFlag {
  std::atomic<int>* count;
  explicit DropFlag(std::atomic<int>* c) : count(c) {}
  // A copy would add a second destruction to the count for one guard.
  DropFlag(const DropFlag&) = delete;
  ~DropFlag() { count->fetch_add(1); }
};

Task<int> add_later(int a, int b) {
  // Suspends once, so that a caller sees the task resume instead of finishing on its first poll.
  co_await yield_now();
  co_return a + b;
}

Task<int> nested() {
  int x = co_await add_later(1, 2);
  // x is 1 + 2 = 3 here, so y is 3 + 10 = 13.
  int y = co_await add_later(x, 10);
  co_return y;
}

TEST(Task, SpawnJoinValueOnBothFlavours) {
  {
    auto rt = Runtime::virtual_time();
    EXPECT_EQ(rt.block_on(nested()), 13);
  }
  {
    Runtime rt(RuntimeOptions{.worker_threads = 4});
    auto body = []() -> Task<int> {
      std::vector<JoinHandle<int>> hs;
      hs.reserve(100);
      for (int i = 0; i < 100; ++i) hs.push_back(spawn(add_later(i, i)));
      int sum = 0;
      for (auto& h : hs) sum += (co_await h).value();
      co_return sum;
    };
    // Task i returns 2 * i, and the sum over 0 to 99 is 2 * 4950 = 9900; a lost or repeated task
    // would change it.
    EXPECT_EQ(rt.block_on(body()), 9900);
  }
}

Task<void> hold_guard_forever(std::atomic<int>* drops, std::atomic<bool>* started) {
  DropFlag guard(drops);
  // Set only after the guard exists, so whoever reads true knows there is a guard to destroy.
  started->store(true);
  co_await sleep(std::chrono::hours(24));
}

TEST(Task, AbortRunsGuardsAndReportsCancelled) {
  auto rt = Runtime::virtual_time();
  std::atomic<int> drops{0};
  std::atomic<bool> started{false};
  auto body = [](std::atomic<int>* drops, std::atomic<bool>* started) -> Task<void> {
    auto h = spawn(hold_guard_forever(drops, started));
    while (!started->load()) co_await yield_now();
    EXPECT_FALSE(h.is_finished());
    // The loop above has made sure the task is suspended in its sleep with a live guard. Aborted
    // before its first poll, it would never have built one and the count would stay 0.
    h.abort();
    JoinResult<void> r = co_await h;
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(drops->load(), 1);
  };
  rt.block_on(body(&drops, &started));
  EXPECT_EQ(drops.load(), 1);
}

TEST(Task, PanicEndsOnlyItsTask) {
  auto rt = Runtime::virtual_time();
  auto body = []() -> Task<void> {
    std::atomic<int> drops{0};
    auto bad = [](std::atomic<int>* d) -> Task<int> {
      DropFlag g(d);
      // Moves the panic to a later poll, after the task has already been suspended with its guard
      // alive.
      co_await yield_now();
      panic("mailbox lock poisoned");
      co_return 1;
    };
    auto h1 = spawn(bad(&drops));
    auto h2 = spawn(add_later(2, 3));
    auto r1 = co_await h1;
    auto r2 = co_await h2;
    EXPECT_FALSE(r1.has_value());
    EXPECT_TRUE(r1.error().is_panic());
    EXPECT_EQ(r1.error().text(), "mailbox lock poisoned");
    EXPECT_EQ(drops.load(), 1);
    EXPECT_EQ(r2.value(), 5);
  };
  rt.block_on(body());
}

// A plain thread that enters a runtime spawns onto it and reads its clock;
// once the guard is gone the thread belongs to no runtime again.
TEST(Handle, EnterMakesTheRuntimeAPlainThreadsOwn) {
  for (bool virtual_clock : {true, false}) {
    SCOPED_TRACE(virtual_clock ? "virtual time" : "multi-thread");
    auto rt = virtual_clock ? Runtime::virtual_time() : Runtime::multi_thread(1);
    const Handle handle = rt.handle();
    std::optional<JoinHandle<int>> spawned;
    // Each flag starts at the value that fails its check, so a step that never ran cannot pass.
    bool before = true, inside = false, after = true, same_clock = false;
    std::thread plain([&] {
      before = Handle::try_current().has_value();
      {
        const EnterGuard entered = handle.enter();
        inside = Handle::try_current().has_value();
        spawned.emplace(spawn(add_later(2, 3)));
        // Read in this order: the operands of `<=` are unsequenced, and g++
        // reads the right one first, a later time on a real clock.
        const Instant mine = now();
        same_clock = mine <= handle.now();
      }
      after = Handle::try_current().has_value();
    });
    // The plain thread writes the flags and the handle without locks; joining it first makes
    // reading them here well defined.
    plain.join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(inside);
    EXPECT_FALSE(after);
    EXPECT_TRUE(same_clock);
    ASSERT_TRUE(spawned.has_value());
    auto joined =
        rt.block_on([](JoinHandle<int> h) -> Task<JoinResult<int>> { co_return co_await h; }(std::move(*spawned)));
    EXPECT_EQ(joined.value(), 5);
  }
}

TEST(Select, LosersRunGuardsBeforeTheWinnerContinues) {
  auto rt = Runtime::virtual_time();
  auto body = []() -> Task<void> {
    std::atomic<int> drops{0};
    auto slow = [](std::atomic<int>* d) -> Task<int> {
      DropFlag g(d);
      co_await sleep(10s);
      co_return 1;
    };
    auto fast = []() -> Task<int> {
      co_await sleep(1s);
      co_return 2;
    };
    const Instant t0 = now();
    // The deadlines are 10s, 1s and 5s after t0, so branch 1 wins at t0 + 1s. The count is read
    // right after the await: 1 means the slow task's frame, guard included, was gone before this
    // coroutine went on.
    auto r = co_await select_biased(slow(&drops), fast(), sleep(5s));
    EXPECT_EQ(r.index(), 1U);
    EXPECT_EQ(std::get<1>(r), 2);
    EXPECT_EQ(drops.load(), 1);
    EXPECT_EQ(now() - t0, 1s);
  };
  rt.block_on(body());
}

TEST(Select, DisabledBranchesAreSkippedAndAllDisabledIsFatal) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    // A ready but disabled branch never wins.
    auto r = co_await select_biased(when(false, yield_now()), when(true, sleep(1s)));
    // The index is the branch's position in the call, so disabled branches still count.
    EXPECT_EQ(r.index(), 1U);
    // Biased order: the first ready branch wins every tie.
    for (int i = 0; i < 10; ++i) {
      // A zero sleep is due at the current instant and completes on its first poll, so all three
      // branches are ready together.
      auto b = co_await select_biased(sleep(0s), sleep(0s), sleep(0s));
      EXPECT_EQ(b.index(), 0U);
    }
    // Random start: over many rounds every ready branch wins sometimes.
    int wins[3] = {0, 0, 0};
    for (int i = 0; i < 300; ++i) {
      auto b = co_await select_random(sleep(0s), sleep(0s), sleep(0s));
      ++wins[b.index()];
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    EXPECT_GT(wins[2], 0);
    // Nothing enabled and no else branch: the selecting task panics.
    auto h =
        spawn([]() -> Task<void> { (void)co_await select_biased(when(false, sleep(1s)), when(false, pending())); }());
    // The select runs in a task of its own so that its panic arrives here as a join error instead
    // of ending this coroutine.
    auto out = co_await h;
    EXPECT_EQ(out.error().text(), "all branches are disabled and there is no else branch");
  }());
}

TEST(Select, ALoserKeptByReferenceSurvivesForTheNextRound) {
  auto rt = Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    Interval tick = interval(10s);
    co_await tick.tick();
    auto deadline = sleep(25s);
    int ticks = 0;
    for (;;) {
      // The deadline is passed by reference and keeps its 25s target across rounds; a sleep made
      // inside the loop would restart and lose to each 10s tick. The tick is a fresh temporary,
      // which is fine because the schedule lives in the interval and moves on only when a tick
      // completes. Ticks at 10s and 20s are counted, then the deadline beats the one due at 30s.
      auto r = co_await select_biased(deadline, tick.tick());
      if (r.index() == 0) break;
      ++ticks;
    }
    EXPECT_EQ(ticks, 2);
    // A value-returning awaitable and a Task branch in a nested select.
    auto inner = []() -> Task<std::string> {
      auto r = co_await select_biased(sleep(2s), []() -> Task<std::string> { co_return "task"; }());
      co_return r.index() == 1 ? std::get<1>(r) : "sleep";
    };
    auto outer = co_await select_biased(inner(), sleep(1s));
    EXPECT_EQ(std::get<0>(outer), "task");
  }());
}

}  // namespace
}  // namespace platform::runtime
