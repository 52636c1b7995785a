#include "host/lanes/lane_state/wall_clock.h"

#include <gtest/gtest.h>

namespace tavric_host::lane_state {
namespace {

using std::chrono::microseconds;

std::uint64_t g_wall_reads = 0;
std::uint64_t g_wall_now = 0;
std::uint64_t scripted_wall() {
  ++g_wall_reads;
  return g_wall_now;
}

// Steps of (monotonic offset, the real wall clock then, expected stamp,
// whether the real clock was read).
TEST(WallClock, ReadsAtMostOncePerMillisecond) {
  struct Step {
    std::int64_t mono_us;
    std::uint64_t real_wall;
    std::uint64_t stamp;
    bool read;
  };
  const Step steps[] = {
      {0, 5'000'000, 5'000'000, true},       // first use reads
      {0, 5'000'100, 5'000'000, false},      // the same instant
      {250, 5'000'400, 5'000'250, false},    // within the millisecond: derived
      {999, 5'001'500, 5'000'999, false},    // still within
      {1'000, 5'002'000, 5'002'000, true},   // a millisecond on: read again
      {1'500, 9'000'000, 5'002'500, false},  // a wall step is not seen yet
      {2'000, 9'000'500, 9'000'500, true},   // ... and is a millisecond later
      {1'000, 9'000'600, 9'000'600, true},   // the monotonic clock never runs back; if told so, read
  };
  g_wall_reads = 0;
  WallClock wall(&scripted_wall);
  const platform::runtime::Instant t0{std::chrono::seconds(100)};
  std::uint64_t reads = 0;
  for (const Step& s : steps) {
    g_wall_now = s.real_wall;
    EXPECT_EQ(wall.at(t0 + microseconds(s.mono_us)), s.stamp) << s.mono_us;
    if (s.read) ++reads;
    EXPECT_EQ(g_wall_reads, reads) << s.mono_us;
  }
}

}  // namespace
}  // namespace tavric_host::lane_state
