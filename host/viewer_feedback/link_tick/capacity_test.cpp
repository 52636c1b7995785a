/*
 * Checks the demand test, the environment switches and the plan at their limits, with numbers
 * chosen to land on either side of a bound. The demand cases share one clock value and mostly one
 * traffic sample, which keeps the differences between rows small. The switch checks set process
 * environment variables through scoped overrides, one block for the defaults and one for explicit
 * values.
 */
#include "host/viewer_feedback/link_tick/capacity.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::link_tick {
namespace {

// Far more than 3 s past zero, so an activity stamp of 0 reads as long inactive.
constexpr std::uint64_t kDemandNow = 70'000'000;

TEST(CapacityDemand, Readiness) {
  using Rates = std::vector<media_core::ladder::RateSecond>;
  // At the 6 Mbit/s rung this is not light: 3000000 bytes offered exceed the 1800000 allowed. It
  // passes on delivery, 2850000 being over 90 % of 3000000, which is 2700000.
  const Rates busy{{1'000'000, 950'000}, {1'000'000, 950'000}, {1'000'000, 950'000}};  // 8 Mbit/s, 95 %
  const DemandFlags wt_only{true, false, false, false, false, kDemandNow - 1'000'000};
  struct Case {
    const char* what;
    ProbeSwitches switches;
    DemandFlags flags;
    Rates rates;
    std::uint64_t undelivered_ms;
    std::uint32_t rung_bps;
    bool ready;
  };
  // The heavy row offers 9000000 bytes and delivers 6000000, short of the 8100000 needed; the
  // light row delivers a tenth and still passes, with 300000 offered. In the row at the type
  // maximum both sums and both products saturate to the same value, so delivery still compares as
  // enough.
  const std::vector<Case> cases = {
      {"an active WebTransport viewer", {}, wt_only, busy, 0, 6'000'000, true},
      {"inactive for over 3 s",
       {},
       {true, false, false, false, false, kDemandNow - 3'000'001},
       busy,
       0,
       6'000'000,
       false},
      {"activity in the future", {}, {true, false, false, false, false, kDemandNow + 1}, busy, 0, 6'000'000, false},
      {"never active but not probe-capable", {}, {false, false, false, false, false, 0}, busy, 0, 6'000'000, true},
      {"never active, explicit data-channel probes",
       {true, true, false},
       {true, true, false, false, false, 0},
       busy,
       0,
       6'000'000,
       true},
      {"never active, mixed receipts", {}, {true, false, false, true, true, 0}, busy, 0, 6'000'000, true},
      {"fewer than 3 seconds", {}, wt_only, {{1'000, 1'000}, {1'000, 1'000}}, 0, 6'000'000, false},
      {"300 ms undelivered", {}, wt_only, busy, 300, 6'000'000, false},
      {"299 ms undelivered", {}, wt_only, busy, 299, 6'000'000, true},
      {"heavy and lossy",
       {},
       wt_only,
       {{3'000'000, 2'000'000}, {3'000'000, 2'000'000}, {3'000'000, 2'000'000}},
       0,
       6'000'000,
       false},
      {"light though lossy",
       {},
       wt_only,
       {{100'000, 10'000}, {100'000, 10'000}, {100'000, 10'000}},
       0,
       6'000'000,
       true},
      {"sums at the type maximum",
       {},
       wt_only,
       {{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
        {std::numeric_limits<std::uint64_t>::max(), 1},
        {1, 1}},
       0,
       std::numeric_limits<std::uint32_t>::max(),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(demand_ready(c.switches, c.flags, c.rates, c.undelivered_ms, c.rung_bps, kDemandNow), c.ready) << c.what;
  }
}

TEST(CapacityDemand, SwitchesAndPlan) {
  {
    // Unset variables must give the defaults, whatever the outer environment holds.
    platform::env::ScopedVar wt("TAVRIC_WT_CAPACITY_PROBE", std::nullopt);
    platform::env::ScopedVar dc("TAVRIC_DC_CAPACITY_PROBE", std::nullopt);
    platform::env::ScopedVar frame("TAVRIC_WT_FRAME_CAPACITY_PROBE", std::nullopt);
    const ProbeSwitches defaults = ProbeSwitches::read();
    EXPECT_TRUE(defaults.wt_single);
    EXPECT_FALSE(defaults.dc);
    EXPECT_FALSE(defaults.wt_frame);
  }
  {
    platform::env::ScopedVar wt("TAVRIC_WT_CAPACITY_PROBE", "0");
    platform::env::ScopedVar dc("TAVRIC_DC_CAPACITY_PROBE", "1");
    const ProbeSwitches s = ProbeSwitches::read();
    EXPECT_FALSE(s.wt_single);
    EXPECT_TRUE(s.dc);
    EXPECT_TRUE(s.any());
  }
  const media_core::ladder::CapacityProbe probe{7, 1, 0, media_core::ladder::Tier::Main};
  // The limits differ in kind: 1000 ms undelivered still gives a plan and 1001 does not, while an
  // evidence age of exactly 2 s is already refused.
  EXPECT_EQ(capacity_plan(true, probe, 12'000'000, 20'000, 1'000), (feedback::CapacityPlan{7, 12'000'000}));
  EXPECT_EQ(capacity_plan(false, probe, 12'000'000, 20'000, 0), std::nullopt);
  EXPECT_EQ(capacity_plan(true, std::nullopt, 12'000'000, 20'000, 0), std::nullopt);
  EXPECT_EQ(capacity_plan(true, probe, 12'000'000, 0, 0), std::nullopt);
  EXPECT_EQ(capacity_plan(true, probe, 12'000'000, 2'000'000, 0), std::nullopt);
  EXPECT_EQ(capacity_plan(true, probe, 12'000'000, 20'000, 1'001), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::link_tick
