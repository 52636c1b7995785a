/*
 * Runs the queue under virtual time to pin down three things: the order in which actions run,
 * which registrations wake the task, and what becomes of pending actions when the queue goes
 * first.
 */
#include "velid/rpc/deadline.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace velid::rpc::deadline {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;

TEST(DeadlineQueueTest, RunsDueActionsInKeyOrderAndNeverAReleasedOne) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    DeadlineQueue q;
    auto ran = std::make_shared<std::vector<int>>();
    const rt::Instant t0 = rt::now();
    // The first two share an instant, so their sequence numbers decide; the third is registered
    // later but due sooner.
    auto g1 = q.register_at(t0 + 5s, [ran] { ran->push_back(1); });
    auto g2 = q.register_at(t0 + 5s, [ran] { ran->push_back(2); });
    auto g3 = q.register_at(t0 + 2s, [ran] { ran->push_back(3); });
    auto gone = q.register_at(t0 + 1s, [ran] { ran->push_back(99); });
    gone.release();
    co_await rt::sleep(3s);
    EXPECT_EQ(*ran, (std::vector<int>{3}));
    // An instant already past runs on the next pass.
    auto past = q.register_at(t0, [ran] { ran->push_back(4); });
    co_await rt::sleep(1s);
    EXPECT_EQ(*ran, (std::vector<int>{3, 4}));
    // 3 s, 1 s and 2 s bring the clock to 6 s, past the shared 5 s instant.
    co_await rt::sleep(2s);
    EXPECT_EQ(*ran, (std::vector<int>{3, 4, 1, 2}));
    g1.release();  // after it ran: nothing
    EXPECT_EQ(ran->size(), 4U);
  }());
}

TEST(DeadlineQueueTest, OnlyAnEarlierFirstDeadlineWakesTheTask) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    const rt::Instant t0 = rt::now();
    DeadlineQueue down;
    DeadlineQueue up;
    // Holding the guards matters: a discarded one would remove its entry at once, and every
    // registration would then be the earliest.
    std::vector<DeadlineGuard> guards;
    for (int i = 0; i < 10; ++i) {
      // Falling deadlines (100, 99, ... 91 s) each become the new front, hence ten wakes; rising
      // ones do so once, on the empty map.
      guards.push_back(down.register_at(t0 + std::chrono::seconds(100 - i), [] {}));
      guards.push_back(up.register_at(t0 + std::chrono::seconds(100 + i), [] {}));
    }
    EXPECT_EQ(down.wake_count(), 10U);
    EXPECT_EQ(up.wake_count(), 1U);
    co_return;
  }());
}

TEST(DeadlineQueueTest, DroppingTheQueueDropsPendingActionsUnrunAndEndsTheTask) {
  auto rtm = rt::Runtime::virtual_time();
  rtm.block_on([]() -> rt::Task<void> {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    // Declared outside the block so that it outlives the queue.
    DeadlineGuard guard;
    {
      DeadlineQueue q;
      guard = q.register_at(rt::now() + 10s, [token = std::move(token), &ran] { ran = true; });
      co_await rt::sleep(1s);
    }
    co_await rt::sleep(20s);
    EXPECT_FALSE(ran);
    // The action owned the last reference, so expiry shows it was destroyed.
    EXPECT_TRUE(watch.expired());
    guard.release();  // the queue is gone: nothing
  }());
}

}  // namespace
}  // namespace velid::rpc::deadline
