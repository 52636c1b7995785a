// The repair round trip: samples, its window, route changes and the bound.
#include "host/policy/native_fec/repair_rtt.h"

#include <gtest/gtest.h>

namespace tavric_host::native_fec {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

constexpr Instant kRttStart = Instant(1h);

TEST(RepairRtt, TheBoundIsFourRoundTripsWithinOneToTwoSeconds) {
  struct Case {
    std::optional<platform::runtime::Duration> rtt;
    platform::runtime::Duration bound;
  };
  for (const Case& c : {Case{std::nullopt, 1s}, Case{100ms, 1s}, Case{400ms, 1600ms}, Case{700ms, 2s},
                        Case{platform::runtime::Duration::max(), 2s}}) {
    EXPECT_EQ((RepairRttSnapshot{.rtt = c.rtt}.bound()), c.bound);
  }
}

TEST(RepairRtt, KeepsTheSmallestDelayOfTheLastTenSeconds) {
  RepairRtt rtt;
  rtt.sample(kRttStart + 100ms, kRttStart);           // 100 ms
  rtt.sample(kRttStart + 1s + 50ms, kRttStart + 1s);  // 50 ms
  rtt.sample(kRttStart + 2s + 80ms, kRttStart + 2s);  // 80 ms
  EXPECT_EQ(rtt.rtt(), 50ms);
  // Ten seconds after the 50 ms sample it leaves; 80 ms is the minimum.
  rtt.sample(kRttStart + 11s + 90ms, kRttStart + 11s);
  EXPECT_EQ(rtt.rtt(), 80ms);
  rtt.sample(kRttStart + 5s, kRttStart + 4s);  // older than the last: ignored
  EXPECT_EQ(rtt.sampled_at(), kRttStart + 11s + 90ms);
  const auto snap = rtt.snapshot(kRttStart + 12s);
  EXPECT_EQ(snap.age, 1s - 90ms);
}

TEST(RepairRtt, ANewRouteForgetsAndIgnoresWritesMadeBeforeIt) {
  RepairRtt rtt;
  rtt.selected_route("a", kRttStart);
  rtt.sample(kRttStart + 100ms, kRttStart + 50ms);
  EXPECT_EQ(rtt.snapshot(kRttStart).route_generation, 1u);
  rtt.selected_route("a", kRttStart + 1s);  // the same route: kept
  EXPECT_EQ(rtt.rtt(), 50ms);
  rtt.selected_route("b", kRttStart + 1s);
  EXPECT_EQ(rtt.snapshot(kRttStart).route_generation, 2u);
  EXPECT_FALSE(rtt.rtt().has_value());
  rtt.sample(kRttStart + 1200ms, kRttStart + 900ms);  // written on the old route
  EXPECT_FALSE(rtt.rtt().has_value());
  rtt.sample(kRttStart + 1300ms, kRttStart + 1100ms);
  EXPECT_EQ(rtt.rtt(), 200ms);
}

}  // namespace
}  // namespace tavric_host::native_fec
