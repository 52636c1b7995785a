#include "host/viewer_control/control/control_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tavric_host::control {
namespace {

using platform::runtime::Instant;
using namespace std::chrono_literals;

int admitted(ControlRate& rate, int frames, Instant at) {
  int n = 0;
  for (int i = 0; i < frames; ++i) n += rate.allow_at(at) ? 1 : 0;
  return n;
}

TEST(ControlRate, ControlLaneTakesABurstThenItsRefill) {
  const Instant t0{};
  ControlRate lane(1024.0, 5000.0, 1024.0, t0);
  EXPECT_EQ(admitted(lane, 1025, t0), 1024);
  // 0.2 s at 5000/s refills 1000 tokens.
  EXPECT_EQ(admitted(lane, 1001, t0 + 200ms), 1000);
  // A refill never passes the burst.
  EXPECT_EQ(admitted(lane, 2000, t0 + 1h), 1024);
}

TEST(ControlRate, ClockGoingBackwardsAddsNothing) {
  const Instant t0 = Instant{} + 10s;
  ControlRate rate(1.0, 10.0, 4.0, t0);
  EXPECT_TRUE(rate.allow_at(t0));
  EXPECT_FALSE(rate.allow_at(t0 - 5s));
  // The refill counts from the last instant seen, which was the earlier one.
  EXPECT_TRUE(rate.allow_at(t0 - 5s + 100ms));
}

TEST(ControlRate, SubstituteClockIsUsedWhenPresent) {
  auto clock = std::make_shared<RateClock>();
  clock->now = Instant{} + 1s;
  ControlRate focus(20.0, 10.0, 20.0, Instant{} + 1s, clock);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(focus.allow());
  EXPECT_FALSE(focus.allow());
  clock->now = Instant{} + 1s + 100ms;
  EXPECT_TRUE(focus.allow());
  EXPECT_FALSE(focus.allow());
}

}  // namespace
}  // namespace tavric_host::control
