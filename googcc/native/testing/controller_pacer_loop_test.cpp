// The controller and the pacer in a closed loop over the link: the pacer
// releases what the controller's pacing rate allows, and the controller's
// target follows the link's capacity down a step.
#include "googcc/native/testing/controller_pacer_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace tavric_googcc::testing {
namespace {

using webrtc::DataRate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// 1,200 bytes of payload, the RTP header and the transport overhead.
constexpr double kPacketBytes = 1240;

struct Phase {
  double mean_target_bps = 0;
  double max_target_bps = 0;
  int windows = 0;
  int windows_within_5_percent = 0;
  // Within 5 %, or what the burst allowance lets a pass run ahead (one burst
  // interval at the pacing rate) plus the packet a window boundary splits.
  int windows_within_a_packet = 0;
  double worst_deviation_bytes = 0;
  // Released over expected bytes, summed over the windows counted.
  double released_ratio = 0;
};

// Statistics over [from, to): the target sampled every 100 ms, and the
// released bytes of each backlogged, probe-free window against its pacing rate.
Phase Measure(ControllerPacerLoop& loop, Timestamp from, Timestamp to, double burst_interval_s) {
  Phase phase;
  int samples = 0;
  while (loop.now() < to) {
    loop.RunUntil(loop.now() + TimeDelta::Millis(100));
    if (loop.now() <= from) continue;
    const double target = loop.target_rate().bps<double>();
    phase.mean_target_bps += target;
    phase.max_target_bps = std::max(phase.max_target_bps, target);
    ++samples;
  }
  phase.mean_target_bps /= samples;
  double released = 0;
  double expected = 0;
  for (const auto& window : loop.windows()) {
    if (window.start < from || window.start + ControllerPacerLoop::kWindow > to) continue;
    if (!window.backlogged || window.probing || window.pacing_rate_bps <= 0) continue;
    ++phase.windows;
    const double expected_bytes = window.pacing_rate_bps * 0.1 / 8;
    released += static_cast<double>(window.bytes);
    expected += expected_bytes;
    const double deviation = std::abs(static_cast<double>(window.bytes) - expected_bytes);
    if (deviation <= 0.05 * expected_bytes) ++phase.windows_within_5_percent;
    const double burst_bytes = window.pacing_rate_bps * burst_interval_s / 8;
    if (deviation <= std::max(0.05 * expected_bytes, burst_bytes + kPacketBytes)) ++phase.windows_within_a_packet;
    phase.worst_deviation_bytes = std::max(phase.worst_deviation_bytes, deviation);
  }
  phase.released_ratio = expected > 0 ? released / expected : 0;
  return phase;
}

struct StepRun {
  Phase high;
  Phase low;
};

// 2 Mbit/s with 40 ms of propagation for 30 s, then a step to 1 Mbit/s.
StepRun RunCapacityStep(bool small_burst) {
  ControllerPacerLoop loop(
      {.link = {.capacity = DataRate::KilobitsPerSec(2000), .propagation_delay = TimeDelta::Millis(40)},
       .small_burst = small_burst});
  const Timestamp start = loop.now();
  const double burst_s = small_burst ? 0.005 : 0.040;
  const Phase high = Measure(loop, start + TimeDelta::Seconds(10), start + TimeDelta::Seconds(30), burst_s);
  loop.SetCapacity(DataRate::KilobitsPerSec(1000));
  const Phase low = Measure(loop, start + TimeDelta::Seconds(40), start + TimeDelta::Seconds(60), burst_s);
  const char* mode = small_burst ? "5 ms bursts" : "40 ms bursts";
  for (const auto& [name, phase] : {std::pair{"2 Mbit/s", high}, std::pair{"1 Mbit/s", low}}) {
    std::printf(
        "%s, %s: mean target %.0f bps, max %.0f; of %d windows %d within 5 %%, %d within 5 %% or a burst and a packet, "
        "worst %.0f bytes off; released / paced %.4f\n",
        mode, name, phase.mean_target_bps, phase.max_target_bps, phase.windows, phase.windows_within_5_percent,
        phase.windows_within_a_packet, phase.worst_deviation_bytes, phase.released_ratio);
  }
  return {high, low};
}

TEST(ControllerPacerLoopTest, TheTargetSettlesBelowEachCapacity) {
  for (const bool small_burst : {false, true}) {
    const auto [high, low] = RunCapacityStep(small_burst);
    EXPECT_LT(high.mean_target_bps, 2'000'000) << small_burst;
    EXPECT_GT(high.mean_target_bps, 1'000'000) << small_burst;
    EXPECT_LT(low.mean_target_bps, 1'000'000) << small_burst;
    EXPECT_GT(low.mean_target_bps, 500'000) << small_burst;
    // Over the phase the pacer releases what its rate allows, whatever the bursts.
    EXPECT_NEAR(high.released_ratio, 1.0, 0.01) << small_burst;
    EXPECT_NEAR(low.released_ratio, 1.0, 0.01) << small_burst;
  }
}

// With 5 ms bursts every 100 ms window carries its pacing rate's bytes, to
// within 5 % or the 5 ms burst and the one packet a window boundary splits
// (at 1 Mbit/s one packet is 10 % of a window). With the default 40 ms bursts
// a window holds two or three whole bursts, so only the average matches (the
// counts are printed).
TEST(ControllerPacerLoopTest, SmallBurstsReleaseThePacingRateInEveryWindow) {
  const auto [high, low] = RunCapacityStep(/*small_burst=*/true);
  ASSERT_GT(high.windows, 100);
  ASSERT_GT(low.windows, 100);
  EXPECT_EQ(high.windows_within_a_packet, high.windows);
  EXPECT_EQ(low.windows_within_a_packet, low.windows);
  EXPECT_GE(high.windows_within_5_percent, high.windows * 8 / 10);
  EXPECT_GE(low.windows_within_5_percent, low.windows * 6 / 10);
}

TEST(ControllerPacerLoopTest, LossOnTheWireKeepsTheTargetDown) {
  ControllerPacerLoop clean(
      {.link = {.capacity = DataRate::KilobitsPerSec(2000), .propagation_delay = TimeDelta::Millis(40)}});
  ControllerPacerLoop lossy({.link = {.capacity = DataRate::KilobitsPerSec(2000),
                                      .propagation_delay = TimeDelta::Millis(40),
                                      .loss_period = 5}});  // 20 %
  clean.RunUntil(clean.now() + TimeDelta::Seconds(20));
  lossy.RunUntil(lossy.now() + TimeDelta::Seconds(20));
  std::printf("after 20 s: clean %lld bps, 20 %% loss %lld bps\n", static_cast<long long>(clean.target_rate().bps()),
              static_cast<long long>(lossy.target_rate().bps()));
  EXPECT_LT(lossy.target_rate(), clean.target_rate() * 0.8);
}

}  // namespace
}  // namespace tavric_googcc::testing
