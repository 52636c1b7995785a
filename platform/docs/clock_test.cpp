#include "platform/docs/clock.h"

#include <gtest/gtest.h>

namespace platform::docs {
namespace {

// A refused stamp must not move the clock: were it merged, every local entry
// after it would be stamped ahead by as much, and peers would refuse them.
TEST(SystemClock, RefusesStampsBeyondItsShiftAndIsNotMovedByThem) {
  SystemClock clock(std::chrono::milliseconds(500));
  ASSERT_EQ(clock.max_future_shift(), 1'000'000u);
  const std::uint64_t ahead = SystemClock::wall_micros() + 2'000'000;
  EXPECT_FALSE(clock.observe(ahead));
  const auto next = clock.now();
  ASSERT_TRUE(next);
  EXPECT_LT(*next, ahead);

  const std::uint64_t near = SystemClock::wall_micros() + 400'000;
  EXPECT_TRUE(clock.observe(near));
  const auto after = clock.now();
  ASSERT_TRUE(after);
  EXPECT_GT(*after, near);
  EXPECT_GT(*clock.now(), *after);
}

}  // namespace
}  // namespace platform::docs
