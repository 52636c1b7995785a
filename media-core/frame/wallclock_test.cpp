/*
 * Checks the conversion at, before and after the epoch, and the live clock's unit.
 */
#include "media-core/frame/wallclock.h"

#include <gtest/gtest.h>

namespace media_core::frame {
namespace {

TEST(Wallclock, Conversion) {
  using std::chrono::system_clock;
  EXPECT_EQ(wallclock_us_at(system_clock::time_point{}), 0u);
  EXPECT_EQ(wallclock_us_at(system_clock::time_point{} - std::chrono::seconds(5)), 0u) << "before the epoch";
  // 1999 ns is 1 µs after truncation; rounding would give 2.
  EXPECT_EQ(wallclock_us_at(system_clock::time_point{} + std::chrono::seconds(3) + std::chrono::nanoseconds(1999)),
            3'000'001u);
  // A reading in milliseconds, a thousand times smaller, would fail the bound.
  const std::uint64_t now = wallclock_us();
  EXPECT_GT(now, 1'600'000'000'000'000u);
}

}  // namespace
}  // namespace media_core::frame
