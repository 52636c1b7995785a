/*
 * Moves a hand-set holder clock around a deadline and checks the code the probe reports. The clock
 * is shared by pointer, so a changed reading counts from the next status call. The first test runs
 * inside a virtual-time runtime because it also counts woken tasks; the second needs no tasks.
 */
#include "velid-transport-core/lease/lease.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace velid_transport_core::lease {
namespace {

namespace rt = platform::runtime;

// Without a reading until a test sets one.
struct SetClock final : clock::HolderClock {
  std::optional<clock::Reading> reading;
  std::optional<clock::Reading> now() const override { return reading; }
};

TEST(LeaseProbe, ExpiresAtTheDeadlineOnceAndWakesOneWaiter) {
  auto holder = std::make_shared<SetClock>();
  auto shared = std::make_shared<Shared>(holder, clock::Reading{100, 500});
  LeaseProbe probe(shared);
  auto runtime = rt::Runtime::virtual_time();
  // The coroutine gets its objects as parameters, which are copied into its frame, rather than as
  // captures, which would stay behind in the lambda object.
  runtime.block_on(
      [](std::shared_ptr<SetClock> holder, std::shared_ptr<Shared> shared, LeaseProbe probe) -> rt::Task<void> {
        std::atomic<int> woken{0};
        auto waiter = [](Shared* s, std::atomic<int>* woken) -> rt::Task<void> {
          co_await s->notifier().notified();
          ++*woken;
        };
        rt::AbortOnDrop<void> a(rt::spawn(waiter(shared.get(), &woken)));
        rt::AbortOnDrop<void> b(rt::spawn(waiter(shared.get(), &woken)));
        // Gives both waiters a turn to start waiting before the lease expires.
        co_await rt::yield_now();

        holder->reading = clock::Reading{100, 499};
        EXPECT_EQ(probe.status(), 0);
        // Seconds are compared first, so this is before 100 s + 500 ns despite the larger nanos.
        holder->reading = clock::Reading{99, 999'999'999};
        EXPECT_EQ(probe.status(), 0);
        holder->reading = clock::Reading{100, 500};
        EXPECT_EQ(probe.status(), kExpired);
        // Lets a woken waiter run before the count is read.
        co_await rt::sleep(std::chrono::milliseconds(1));
        EXPECT_EQ(woken.load(), 1);
        holder->reading = clock::Reading{1, 0};  // the clock reads earlier later
        EXPECT_EQ(probe.status(), kExpired);
        shared->terminate(7);
        EXPECT_EQ(probe.status(), kExpired) << "the first terminal code stays";
        co_await rt::sleep(std::chrono::milliseconds(1));
        EXPECT_EQ(woken.load(), 1) << "one wake per expiry";
      }(holder, shared, probe));
}

TEST(LeaseProbe, NoReadingExpiresAndTheHoldersCodePassesThrough) {
  auto holder = std::make_shared<SetClock>();
  auto unread = std::make_shared<Shared>(holder, clock::Reading{100, 0});
  EXPECT_EQ(LeaseProbe(unread).status(), kExpired);
  holder->reading = clock::Reading{1, 0};
  // A new lease is needed: the first one stays expired although the clock now has a reading.
  auto ended = std::make_shared<Shared>(holder, clock::Reading{100, 0});
  EXPECT_EQ(LeaseProbe(ended).status(), 0);
  ended->terminate(5);
  EXPECT_EQ(LeaseProbe(ended).status(), 5);
  EXPECT_EQ(ended->live_terminal(), 5);
  EXPECT_EQ(std::make_shared<Shared>(holder, clock::Reading{100, 0})->live_terminal(), kLive);
}

}  // namespace
}  // namespace velid_transport_core::lease
