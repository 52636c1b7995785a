#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/internal/thread_name.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/thread.h"
#include "platform/runtime/time.h"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(BlockingPool, ReturnsValuesAndCapturesPanics) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> Task<void> {
    auto ok = spawn_blocking([] { return current_thread_name(); });
    EXPECT_EQ((co_await ok).value(), "tavric-blocking");
    auto bad = spawn_blocking([]() -> int { panic("injector did not answer"); });
    auto r = co_await bad;
    EXPECT_TRUE(!r && r.error().is_panic());
    EXPECT_EQ(r.error().text(), "injector did not answer");
    // Spawning from a pool job reaches the same runtime.
    auto nested = spawn_blocking([] { return Handle::current().flavor() == Flavor::multi_thread; });
    EXPECT_TRUE((co_await nested).value());
  }());
}

TEST(BlockingPool, JobInFlightHoldsTheVirtualClock) {
  auto rt = Runtime::virtual_time();
  // The job blocks until the test thread lets it go; the timer must not
  // fire in the meantime even though every task is waiting.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool started = false;
  } gate;
  std::thread opener([&] {
    std::unique_lock lk(gate.mu);
    gate.cv.wait(lk, [&] { return gate.started; });
    gate.open = true;
    gate.cv.notify_all();
  });
  rt.block_on([](Gate* g) -> Task<void> {
    const Instant t0 = now();
    auto job = spawn_blocking([g] {
      std::unique_lock lk(g->mu);
      g->started = true;
      g->cv.notify_all();
      g->cv.wait(lk, [&] { return g->open; });
      return 5;
    });
    auto r = co_await select_biased(job, sleep(10s));
    EXPECT_EQ(r.index(), 0U);
    EXPECT_EQ(now(), t0);
  }(&gate));
  opener.join();
}

// A runtime made for one call and dropped as soon as the call returns, as a
// request handler's test does: the job owns what it captured (freed once, on
// the pool thread) and its result reaches the caller whole, on either flavour.
// The job is built on its own line: g++ 12 destroys a capturing lambda twice
// when it is written inside the co_await operand (scripts/check_coawait.py).
TEST(BlockingPool, AShortLivedRuntimeOwnsItsJobsCapturesOnce) {
  for (const Flavor flavor : {Flavor::multi_thread, Flavor::current_thread}) {
    for (int i = 0; i < 1000; ++i) {
      Runtime rt(RuntimeOptions{.flavor = flavor, .worker_threads = 1});
      const std::string got = rt.block_on([](int round) -> Task<std::string> {
        const std::string text(100, static_cast<char>('a' + round % 26));
        auto job = spawn_blocking([text] { return text + "!"; });
        co_return (co_await std::move(job)).value();
      }(i));
      ASSERT_EQ(got, std::string(100, static_cast<char>('a' + i % 26)) + "!")
          << (flavor == Flavor::multi_thread ? "multi-thread" : "current-thread") << " round " << i;
    }
  }
}

TEST(Thread, NamedJoinableWithPanicText) {
  auto t = spawn_thread("tavric-chain-observer", [] { return current_thread_name(); });
  EXPECT_EQ(t.name(), "tavric-chain-ob");
  EXPECT_EQ(t.join().value(), "tavric-chain-ob");

  auto bad = spawn_thread("actor-input", []() { panic("input queue closed"); });
  auto r = bad.join();
  EXPECT_TRUE(bad.is_finished());
  EXPECT_TRUE(!r && r.error().is_panic());
  EXPECT_EQ(r.error().text(), "input queue closed");

  // A thread can run its own current-thread runtime with timers.
  auto own = spawn_thread("actor-deadlines", [] {
    auto rt = Runtime::current_thread();
    return rt.block_on([]() -> Task<int> {
      co_await sleep(1ms);
      co_return 3;
    }());
  });
  EXPECT_EQ(own.join().value(), 3);
}

TEST(Thread, KernelNameKeepsWholeCharacters) {
  EXPECT_EQ(internal::kernel_thread_name("short"), "short");
  EXPECT_EQ(internal::kernel_thread_name("exactly-15-char"), "exactly-15-char");
  // "é" is two bytes straddling the 15-byte cut: it is dropped whole.
  EXPECT_EQ(internal::kernel_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
}

TEST(Runtime, SpawnOutsideARuntimeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto h = spawn([]() -> Task<void> { co_return; }());
        (void)h;
      },
      "must be called from the context of a runtime|");
  EXPECT_FALSE(Handle::try_current().has_value());
}

TEST(Runtime, DroppingTheRuntimeCancelsLiveTasks) {
  std::atomic<int> started{0};
  std::atomic<int> dropped{0};
  struct Guard {
    std::atomic<int>* d;
    ~Guard() { d->fetch_add(1); }
  };
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    rt.block_on([](std::atomic<int>* s, std::atomic<int>* d) -> Task<void> {
      for (int i = 0; i < 10; ++i) {
        spawn([](std::atomic<int>* s, std::atomic<int>* d) -> Task<void> {
          Guard g{d};
          s->fetch_add(1);
          co_await sleep(1h);
        }(s, d))
            .detach();
      }
      // Every task holds its guard and sleeps before the runtime goes.
      while (s->load() < 10) co_await sleep(1ms);
    }(&started, &dropped));
  }
  EXPECT_EQ(dropped.load(), 10);
}

}  // namespace
}  // namespace platform::runtime
