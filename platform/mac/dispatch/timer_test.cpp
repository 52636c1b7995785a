#include "platform/mac/dispatch/timer.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace platform::mac::dispatch {
namespace {

TEST(TimerSource, FiresFromActivationEveryIntervalOnItsQueueUntilCancelled) {
  testing::script_clock(1'000);
  auto queue = Queue::create("timer-test");
  auto timer = TimerSource::create(queue);
  ASSERT_NE(timer, nullptr);
  std::vector<std::uint64_t> fired;
  std::atomic<int> cancels{0};
  timer->set_event_handler([&] {
    EXPECT_TRUE(queue->is_current());
    fired.push_back(now_ns());
  });
  timer->set_cancel_handler([&] { cancels.fetch_add(1); });
  timer->set_timer(0, 33'333'333, 1'000'000);
  testing::advance(10);
  EXPECT_TRUE(fired.empty());  // not active yet
  timer->activate();
  testing::advance(0);
  testing::advance(100'000'000);
  // The start counts from set_timer; an overdue first event fires at activation.
  EXPECT_EQ(fired, (std::vector<std::uint64_t>{1'010, 1'000 + 33'333'333, 1'000 + 66'666'666, 1'000 + 99'999'999}));
  EXPECT_EQ(now_ns(), 100'001'010U);
  timer->cancel();
  timer->cancel();
  testing::advance(100'000'000);
  ::platform::mac::dispatch::testing::drain(*queue);
  EXPECT_EQ(fired.size(), 4U);
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_TRUE(timer->cancelled());
}

TEST(TimerSource, NoQueueNoTimer) { EXPECT_EQ(TimerSource::create(nullptr), nullptr); }

}  // namespace
}  // namespace platform::mac::dispatch
