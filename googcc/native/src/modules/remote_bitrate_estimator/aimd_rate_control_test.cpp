#include "googcc/native/src/modules/remote_bitrate_estimator/aimd_rate_control.h"

#include <gtest/gtest.h>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

constexpr BandwidthUsage kNormal = BandwidthUsage::kBwNormal;
constexpr BandwidthUsage kOverusing = BandwidthUsage::kBwOverusing;
constexpr BandwidthUsage kUnderusing = BandwidthUsage::kBwUnderusing;

class AimdRateControlTest : public ::testing::Test {
 protected:
  explicit AimdRateControlTest(std::string_view trials = "")
      : trials_(std::move(*FieldTrials::Create(trials))), aimd_(*trials_, /*send_side=*/true) {}

  DataRate Update(BandwidthUsage state, std::optional<int64_t> throughput_bps, int64_t at_ms) {
    std::optional<DataRate> throughput;
    if (throughput_bps) throughput = DataRate::BitsPerSec(*throughput_bps);
    return aimd_.Update(RateControlInput(state, throughput), Timestamp::Millis(at_ms));
  }

  std::unique_ptr<FieldTrials> trials_;
  AimdRateControl aimd_;
};

TEST_F(AimdRateControlTest, StartsUninitializedAtTheMaximum) {
  EXPECT_FALSE(aimd_.ValidEstimate());
  EXPECT_EQ(aimd_.LatestEstimate(), DataRate::KilobitsPerSec(30'000));
  EXPECT_FALSE(aimd_.InitialTimeToReduceFurther(Timestamp::Zero()));
  // Normal and underuse change nothing before initialization.
  EXPECT_EQ(Update(kNormal, 500'000, 0), DataRate::KilobitsPerSec(30'000));
  EXPECT_EQ(Update(kUnderusing, 500'000, 100), DataRate::KilobitsPerSec(30'000));
  EXPECT_FALSE(aimd_.ValidEstimate());
  EXPECT_DOUBLE_EQ(aimd_.beta(), 0.85);
}

TEST_F(AimdRateControlTest, OveruseBeforeInitializationBacksOffFromTheThroughput) {
  EXPECT_EQ(Update(kOverusing, 1'000'000, 0), DataRate::BitsPerSec(845'000));
  EXPECT_TRUE(aimd_.ValidEstimate());
  EXPECT_TRUE(aimd_.InitialTimeToReduceFurther(Timestamp::Zero()));
  EXPECT_EQ(aimd_.state(), RateControlState::kRcHold);
  EXPECT_TRUE(aimd_.link_capacity().has_estimate());
}

TEST_F(AimdRateControlTest, FiveSecondsOfThroughputInitializeTheEstimate) {
  Update(kNormal, 400'000, 1000);
  Update(kNormal, 400'000, 6000);  // exactly 5 s: not yet
  EXPECT_FALSE(aimd_.ValidEstimate());
  const DataRate rate = Update(kNormal, 400'000, 6001);
  EXPECT_TRUE(aimd_.ValidEstimate());
  // Initialized to the throughput, then the first increase step (no time
  // since the state change: the 1 kbps minimum step).
  EXPECT_EQ(rate, DataRate::BitsPerSec(401'000));
}

TEST_F(AimdRateControlTest, OveruseBacksOffBelowTheThroughput) {
  aimd_.SetStartBitrate(DataRate::KilobitsPerSec(1500));
  EXPECT_EQ(Update(kOverusing, 1'000'000, 0), DataRate::BitsPerSec(845'000));
  EXPECT_EQ(aimd_.last_decrease(), DataRate::BitsPerSec(1'500'000 - 845'000));
  EXPECT_EQ(aimd_.link_capacity().estimate(), DataRate::KilobitsPerSec(1000));
}

TEST(AimdRateControlCapacityTest, DecreaseFarBelowTheCapacityStartsItAfresh) {
  // The first overuse learns a capacity of 1000 kbps with the minimum
  // deviation, so its lower bound is 1000 - 3 x sqrt(0.4 x 1000) = 940 kbps.
  // A later overuse below that bound forgets the old capacity and takes the
  // new throughput as it is; one above it is only blended in (5 %).
  struct Case {
    int64_t throughput_bps;
    double capacity_kbps;
  };
  const Case cases[] = {
      {500'000, 500.0},  // below the bound: afresh
      {939'000, 939.0},
      {941'000, 0.95 * 1000 + 0.05 * 941},  // above the bound: smoothed
      {1'200'000, 0.95 * 1000 + 0.05 * 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throughput_bps);
    auto trials = std::move(*FieldTrials::Create(""));
    AimdRateControl aimd(*trials, /*send_side=*/true);
    aimd.SetStartBitrate(DataRate::KilobitsPerSec(1500));
    aimd.Update(RateControlInput(kOverusing, DataRate::BitsPerSec(1'000'000)), Timestamp::Millis(0));
    ASSERT_EQ(aimd.link_capacity().estimate(), DataRate::KilobitsPerSec(1000));
    aimd.Update(RateControlInput(kOverusing, DataRate::BitsPerSec(c.throughput_bps)), Timestamp::Millis(1000));
    EXPECT_NEAR(aimd.link_capacity().estimate().kbps<double>(), c.capacity_kbps, 1e-6);
  }
}

TEST_F(AimdRateControlTest, MultiplicativeIncreaseWhileCapacityIsUnknown) {
  aimd_.SetStartBitrate(DataRate::BitsPerSec(999'000));
  // Hold -> increase: no time elapsed, so the 1 kbps minimum step.
  EXPECT_EQ(Update(kNormal, 1'000'000, 0), DataRate::BitsPerSec(1'000'000));
  // 500 ms later: 1.08^0.5 - 1 of the rate.
  EXPECT_EQ(Update(kNormal, 1'000'000, 500), DataRate::BitsPerSec(1'039'230));
  // A whole second (or more) is 8 %.
  EXPECT_EQ(Update(kNormal, 1'000'000, 2500), DataRate::BitsPerSec(1'122'368));
}

TEST_F(AimdRateControlTest, AdditiveIncreaseOnceCapacityIsKnown) {
  aimd_.SetStartBitrate(DataRate::KilobitsPerSec(1500));
  Update(kOverusing, 1'000'000, 0);                                         // 845 kbps, capacity ~1000 kbps
  EXPECT_EQ(Update(kNormal, 900'000, 100), DataRate::BitsPerSec(845'000));  // hold -> increase
  // One frame at 845 kbps is 3,521 bytes: 3 packets of 1,174 bytes, one per
  // response time (2 x 200 ms + 200 ms): 15,653 bps per second.
  EXPECT_EQ(Update(kNormal, 900'000, 1100), DataRate::BitsPerSec(845'000 + 15'653));
}

TEST_F(AimdRateControlTest, UnderuseHoldsAndIncreaseIsLimitedByThroughput) {
  aimd_.SetStartBitrate(DataRate::KilobitsPerSec(500));
  Update(kNormal, 500'000, 0);
  EXPECT_EQ(Update(kUnderusing, 500'000, 1000), DataRate::BitsPerSec(501'000));
  EXPECT_EQ(aimd_.state(), RateControlState::kRcHold);
  // 1.5 x 100 kbps + 10 kbps is below the current rate: no increase.
  Update(kNormal, 100'000, 2000);
  EXPECT_EQ(Update(kNormal, 100'000, 3000), DataRate::BitsPerSec(501'000));
  // The limit caps an increase too.
  Update(kNormal, 330'000, 4000);
  EXPECT_EQ(Update(kNormal, 330'000, 8000), DataRate::BitsPerSec(505'000));
}

TEST_F(AimdRateControlTest, NeverBelowTheMinimum) {
  aimd_.SetStartBitrate(DataRate::KilobitsPerSec(300));
  EXPECT_EQ(Update(kOverusing, 1000, 0), DataRate::BitsPerSec(5'000));
  aimd_.SetMinBitrate(DataRate::KilobitsPerSec(100));
  EXPECT_EQ(aimd_.LatestEstimate(), DataRate::KilobitsPerSec(100));
  EXPECT_EQ(Update(kOverusing, 10'000, 1000), DataRate::KilobitsPerSec(100));
}

TEST_F(AimdRateControlTest, NetworkEstimateBoundsIncreaseAndDecrease) {
  aimd_.SetStartBitrate(DataRate::KilobitsPerSec(500));
  NetworkStateEstimate estimate;
  estimate.link_capacity_upper = DataRate::KilobitsPerSec(520);
  estimate.link_capacity_lower = DataRate::KilobitsPerSec(400);
  aimd_.SetNetworkStateEstimate(estimate);
  Update(kNormal, 500'000, 0);
  EXPECT_EQ(Update(kNormal, 500'000, 5000), DataRate::KilobitsPerSec(520));
  // Backing off stops at beta x the lower bound.
  EXPECT_EQ(Update(kOverusing, 100'000, 6000), DataRate::KilobitsPerSec(340));
  // SetEstimate is clamped the same way.
  aimd_.SetEstimate(DataRate::KilobitsPerSec(900), Timestamp::Millis(7000));
  EXPECT_EQ(aimd_.LatestEstimate(), DataRate::KilobitsPerSec(520));
}

TEST_F(AimdRateControlTest, TimeToReduceFurther) {
  aimd_.SetStartBitrate(DataRate::KilobitsPerSec(1000));
  aimd_.SetRtt(TimeDelta::Millis(50));
  Update(kOverusing, 1'000'000, 1000);  // 845 kbps, changed at 1 s
  EXPECT_FALSE(aimd_.TimeToReduceFurther(Timestamp::Millis(1049), DataRate::KilobitsPerSec(800)));
  EXPECT_TRUE(aimd_.TimeToReduceFurther(Timestamp::Millis(1050), DataRate::KilobitsPerSec(800)));
  // A throughput below half the estimate is reason enough.
  EXPECT_TRUE(aimd_.TimeToReduceFurther(Timestamp::Millis(1001), DataRate::KilobitsPerSec(400)));
  // The interval is the round trip clamped to 10..200 ms.
  aimd_.SetRtt(TimeDelta::Seconds(1));
  EXPECT_TRUE(aimd_.TimeToReduceFurther(Timestamp::Millis(1200), DataRate::KilobitsPerSec(800)));
}

class AimdBackoffTrialTest : public ::testing::TestWithParam<std::tuple<const char*, double, const char*>> {};

TEST_P(AimdBackoffTrialTest, BackoffFactorFromTrial) {
  const auto& [trials_text, beta, warning] = GetParam();
  ScopedLogCapture log;
  auto trials = std::move(*FieldTrials::Create(trials_text));
  AimdRateControl aimd(*trials, true);
  EXPECT_DOUBLE_EQ(aimd.beta(), beta);
  if (warning != nullptr) {
    EXPECT_EQ(log.Count(warning), 1);
  }
  EXPECT_EQ(log.Count("Using aimd rate control with back off factor "), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Trials, AimdBackoffTrialTest,
    ::testing::Values(
        std::make_tuple("", 0.85, nullptr), std::make_tuple("WebRTC-BweBackOffFactor/Enabled-0.9/", 0.9, nullptr),
        std::make_tuple("WebRTC-BweBackOffFactor/Enabled-1.0/", 0.85, "Back-off factor must be less than 1."),
        std::make_tuple("WebRTC-BweBackOffFactor/Enabled--0.5/", 0.85, "Back-off factor must be greater than 0."),
        std::make_tuple("WebRTC-BweBackOffFactor/Enabled/", 0.85,
                        "Failed to parse parameters for AimdRateControl experiment")));

TEST(AimdRateControlAlrTest, NoIncreaseInAlrWhenTheTrialSaysSo) {
  auto trials = std::move(*FieldTrials::Create("WebRTC-DontIncreaseDelayBasedBweInAlr/Enabled/"));
  AimdRateControl aimd(*trials, true);
  aimd.SetStartBitrate(DataRate::KilobitsPerSec(500));
  aimd.SetInApplicationLimitedRegion(true);
  aimd.Update(RateControlInput(BandwidthUsage::kBwNormal, DataRate::KilobitsPerSec(500)), Timestamp::Zero());
  EXPECT_EQ(
      aimd.Update(RateControlInput(BandwidthUsage::kBwNormal, DataRate::KilobitsPerSec(500)), Timestamp::Seconds(2)),
      DataRate::KilobitsPerSec(500));
  aimd.SetInApplicationLimitedRegion(false);
  EXPECT_GT(
      aimd.Update(RateControlInput(BandwidthUsage::kBwNormal, DataRate::KilobitsPerSec(500)), Timestamp::Seconds(3)),
      DataRate::KilobitsPerSec(500));
}

TEST(AimdRateControlBoundedIncreaseTest, DisabledFlagIgnoresTheUpperBound) {
  auto trials = std::move(*FieldTrials::Create("WebRTC-Bwe-EstimateBoundedIncrease/Disabled/"));
  AimdRateControl aimd(*trials, true);
  aimd.SetStartBitrate(DataRate::KilobitsPerSec(500));
  NetworkStateEstimate estimate;
  estimate.link_capacity_upper = DataRate::KilobitsPerSec(510);
  aimd.SetNetworkStateEstimate(estimate);
  aimd.SetEstimate(DataRate::KilobitsPerSec(700), Timestamp::Zero());
  EXPECT_EQ(aimd.LatestEstimate(), DataRate::KilobitsPerSec(700));
}

}  // namespace
}  // namespace webrtc
