/*
 * Exercises the delay-trend detector and its settings with synthetic timings. TrendlineFeeder
 * keeps a send clock and an arrival clock, so a test states a delay pattern as extra milliseconds
 * per group and reads back the verdict and the side of the threshold the trend was on. Most
 * detector tests first feed flat delay to bring window and threshold to a known state, then apply
 * the pattern of interest. The settings test pairs parsed values with captured warnings, and the
 * scripted test replays a data file through send-time grouping and the detector together.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/trendline_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/api/network_state_predictor.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/inter_arrival_delta.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// Create's result is dereferenced unchecked, so the text has to be a valid field trial string.
std::unique_ptr<FieldTrials> Trials(std::string_view text) { return std::move(*FieldTrials::Create(text)); }

// Feeds groups sent `send_delta_ms` apart whose arrivals are `send_delta_ms
// + extra_ms` apart, recording the state and whether the scaled trend was
// above the threshold the detector compared it with.
class TrendlineFeeder {
 public:
  explicit TrendlineFeeder(std::string_view trials = "") : trials_(Trials(trials)), estimator_(*trials_, nullptr) {}

  struct Step {
    BandwidthUsage state;
    bool above;
    bool below;
  };

  // A positive extra_ms makes the queue grow and a negative one drains it. Feed(20, 4) moves the
  // send clock by 20 ms and the arrival clock by 24 ms.
  Step Feed(double send_delta_ms, double extra_ms) {
    send_ms_ += send_delta_ms;
    arrival_ms_ += send_delta_ms + extra_ms;
    // Read before Update, because Update adapts the threshold after comparing the trend with it.
    const double threshold = estimator_.threshold_for_test();
    estimator_.Update(send_delta_ms + extra_ms, send_delta_ms, static_cast<int64_t>(send_ms_),
                      static_cast<int64_t>(arrival_ms_), 1200, true);
    const double trend = estimator_.modified_trend_for_test();
    // After the very first group the modified trend is still NaN. Comparisons with NaN are false,
    // so both flags are false then.
    return {estimator_.State(), trend > threshold, trend < -threshold};
  }

  TrendlineEstimator& estimator() { return estimator_; }

 private:
  // Declared before estimator_, whose construction dereferences it.
  std::unique_ptr<FieldTrials> trials_;
  TrendlineEstimator estimator_;
  double send_ms_ = 0;
  // The offset from the send clock has no effect on the trend, which depends on differences and on
  // arrival times relative to the first.
  double arrival_ms_ = 1000;
};

TEST(TrendlineEstimatorSettingsTest, DefaultsAndValidation) {
  const TrendlineEstimatorSettings defaults(*Trials(""));
  EXPECT_FALSE(defaults.enable_sort);
  EXPECT_FALSE(defaults.enable_cap);
  EXPECT_EQ(defaults.beginning_packets, 7u);
  EXPECT_EQ(defaults.end_packets, 7u);
  EXPECT_EQ(defaults.cap_uncertainty, 0.0);
  EXPECT_EQ(defaults.window_size, 20u);

  ScopedLogCapture log;
  struct Case {
    const char* trials;
    unsigned window_size;
    bool cap;
    const char* warning;
  };
  // Rejected values fall back to the default window of 20 or turn the cap off. In the cap cases,
  // 15 + 10 = 25 exceeds the window, while 0 + 7 fits and so reaches the separate check for counts
  // below 1. An uncertainty of 0.1 resets that value alone, so the cap stays on.
  const Case cases[] = {
      {"WebRTC-BweWindowSizeInPackets/Enabled-50/", 50, false, nullptr},
      {"WebRTC-BweWindowSizeInPackets/Enabled-1/", 20, false, "Window size must be greater than 1."},
      {"WebRTC-BweWindowSizeInPackets/Enabled-x/", 20, false, "Failed to parse parameters for BweWindowSizeInPackets"},
      {"WebRTC-Bwe-TrendlineEstimatorSettings/window_size:5/", 20, false,
       "Window size must be between 10 and 200 packets"},
      {"WebRTC-Bwe-TrendlineEstimatorSettings/cap:true,beginning_packets:15,end_packets:10/", 20, false,
       "Size of beginning plus end can't exceed the window size"},
      {"WebRTC-Bwe-TrendlineEstimatorSettings/cap:true,beginning_packets:0/", 20, false,
       "Size of beginning and end must be between 1 and 20"},
      {"WebRTC-Bwe-TrendlineEstimatorSettings/cap:true,cap_uncertainty:0.1/", 20, true,
       "Cap uncertainty must be between 0 and 0.025"},
      {"WebRTC-Bwe-TrendlineEstimatorSettings/sort:true,cap:true,window_size:30/", 30, true, nullptr},
  };
  for (const Case& c : cases) {
    // Each count below must cover the warnings of one case alone.
    log.Clear();
    const TrendlineEstimatorSettings settings(*Trials(c.trials));
    EXPECT_EQ(settings.window_size, c.window_size) << c.trials;
    EXPECT_EQ(settings.enable_cap, c.cap) << c.trials;
    // A null warning means that the case must log nothing at all.
    if (c.warning != nullptr) {
      EXPECT_EQ(log.Count(c.warning), 1) << c.trials;
    } else {
      EXPECT_TRUE(log.entries().empty()) << c.trials;
    }
  }
}

TEST(TrendlineEstimatorTest, LogsItsSettingsWhenBuilt) {
  ScopedLogCapture log;
  auto trials = Trials("");
  TrendlineEstimator estimator(*trials, nullptr);
  EXPECT_EQ(log.Count("Using Trendline filter for delay change estimation with settings sort:false,cap:false,"
                      "beginning_packets:7,end_packets:7,cap_uncertainty:0,window_size:20 and no network state "
                      "predictor"),
            1);
}

TEST(TrendlineEstimatorTest, NoTrendUntilTheWindowIsFull) {
  TrendlineFeeder feeder;
  // Strongly growing delay, but with fewer than 20 deltas there is no trend.
  for (int i = 0; i < 19; ++i) {
    EXPECT_EQ(feeder.Feed(10, 5).state, BandwidthUsage::kBwNormal) << i;
    // The first delta leaves the modified trend at NaN, which equals nothing, so the check starts
    // with the second.
    if (i >= 1) {
      EXPECT_EQ(feeder.estimator().modified_trend_for_test(), 0.0) << i;
    }
  }
  // The twentieth delta fills the window: now there is a trend.
  feeder.Feed(10, 5);
  EXPECT_GT(feeder.estimator().modified_trend_for_test(), 0.0);
}

TEST(TrendlineEstimatorTest, SteadyQueueGrowthTurnsOverusingOnceTheRulesAreMet) {
  TrendlineFeeder feeder;
  // Forty flat groups fill the 20-point window with zero delay and pull the threshold down to its
  // floor of 6.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(feeder.Feed(20, 0).state, BandwidthUsage::kBwNormal);
  // Each group now arrives 4 ms later than it was sent apart. With 20 ms
  // between groups the overuse time passes 10 ms on the second group above
  // the threshold, which is also when the counter first exceeds 1.
  int first_above = -1;
  int first_overuse = -1;
  // The first group above the threshold sets the overuse time to 20 / 2 = 10 ms, which does not
  // exceed the limit of 10. The second brings it to 30 ms with a count of 2.
  for (int i = 0; i < 60 && first_overuse < 0; ++i) {
    const auto step = feeder.Feed(20, 4);
    if (step.above && first_above < 0) first_above = i;
    if (step.state == BandwidthUsage::kBwOverusing) first_overuse = i;
    if (first_above < 0) {
      EXPECT_NE(step.state, BandwidthUsage::kBwOverusing);
    }
  }
  ASSERT_GE(first_above, 0);
  EXPECT_EQ(first_overuse, first_above + 1);
}

TEST(TrendlineEstimatorTest, ShortSendGapsNeedThreeGroupsAboveTheThreshold) {
  TrendlineFeeder feeder;
  for (int i = 0; i < 40; ++i) feeder.Feed(6, 0);
  // 6 ms apart: 3 ms, then 9 ms, then 15 ms of overuse time.
  int first_above = -1;
  int first_overuse = -1;
  // The second group already satisfies the count, so it is the time rule that delays the verdict:
  // 9 ms is not above 10, but 15 ms is.
  for (int i = 0; i < 60 && first_overuse < 0; ++i) {
    const auto step = feeder.Feed(6, 3);
    if (step.above && first_above < 0) first_above = i;
    if (step.state == BandwidthUsage::kBwOverusing) first_overuse = i;
  }
  ASSERT_GE(first_above, 0);
  EXPECT_EQ(first_overuse, first_above + 2);
}

TEST(TrendlineEstimatorTest, OneGroupAboveTheThresholdIsNotOveruse) {
  TrendlineFeeder feeder;
  for (int i = 0; i < 40; ++i) feeder.Feed(20, 0);
  // A delay spike lifts the trend over the threshold for one group, with
  // 20 ms of overuse time already (half the 40 ms send gap)...
  TrendlineFeeder::Step step = feeder.Feed(40, 400);
  EXPECT_TRUE(step.above);
  // The time rule is already met here, so the verdict stays normal because the counter is still 1
  // and has to exceed 1.
  EXPECT_EQ(step.state, BandwidthUsage::kBwNormal);
  // ...and a long quiet gap that drains the queue pulls it back below.
  step = feeder.Feed(1000, -999);
  // The accumulated delay went from 400 to -599 ms and the smoothed delay from 40 to -23.9, which
  // flattens the fitted slope.
  EXPECT_FALSE(step.above);
  EXPECT_EQ(step.state, BandwidthUsage::kBwNormal);
}

TEST(TrendlineEstimatorTest, DrainingQueueIsUnderuseAndSteadyDelayIsNormal) {
  TrendlineFeeder feeder;
  for (int i = 0; i < 40; ++i) feeder.Feed(20, 0);
  bool saw_underuse = false;
  // The groups arrive 15 ms apart after being sent 20 ms apart. One underuse verdict anywhere in
  // the run is enough.
  for (int i = 0; i < 30; ++i) saw_underuse |= feeder.Feed(20, -5).state == BandwidthUsage::kBwUnderusing;
  EXPECT_TRUE(saw_underuse);
  BandwidthUsage state = BandwidthUsage::kBwUnderusing;
  // Sixty groups are far more than the window holds. The smoothed delay also needs time to settle:
  // with a weight of 0.9, about 1.5 % of its gap to the accumulated delay is left after 40 groups.
  for (int i = 0; i < 60; ++i) state = feeder.Feed(20, 0).state;
  EXPECT_EQ(state, BandwidthUsage::kBwNormal);
}

TEST(TrendlineEstimatorTest, ThresholdAdaptsWithinItsBounds) {
  TrendlineFeeder feeder;
  // Two groups are needed because Detect returns early on the first delta, before any threshold
  // update.
  feeder.Feed(20, 0);
  feeder.Feed(20, 0);
  // The first adaptation has no elapsed time to work with.
  EXPECT_DOUBLE_EQ(feeder.estimator().threshold_for_test(), 12.5);
  // With a flat trend the first 20 ms step would already take the threshold from 12.5 to 2.75, so
  // it is clamped to 6 at once and stays there.
  for (int i = 0; i < 30; ++i) feeder.Feed(20, 0);
  // A flat trend pulls the threshold down to its floor.
  EXPECT_DOUBLE_EQ(feeder.estimator().threshold_for_test(), 6.0);
  // A sustained rise pulls it up (while the trend stays within 15 of it).
  double highest = 6.0;
  // One extra ms per 21 ms of arrival time is a slope of about 0.048. Scaled by 240 that is about
  // 11.4, which is above the floor of 6 but less than 15 away from it, so the threshold adapts
  // upwards.
  for (int i = 0; i < 200; ++i) {
    feeder.Feed(20, 1.0);
    highest = std::max(highest, feeder.estimator().threshold_for_test());
  }
  EXPECT_GT(highest, 6.0);
  EXPECT_LE(highest, 600.0);
}

// Scripted packet arrivals fed through send-time grouping and the detector,
// compared packet by packet with an independent model of both
// (testdata/gen_trendline_cases.py). Each case stops at its first mismatch:
// everything after it would differ too.
TEST(TrendlineEstimatorTest, AgreesWithTheModelOnScriptedArrivals) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/trendline_cases.txt");
  ASSERT_TRUE(in.good());
  // Everything that belongs to one case, so a new case starts with empty grouping and detector
  // state. The trials come before the estimator because members are initialized in order and the
  // estimator reads them.
  struct Run {
    std::string name;
    std::unique_ptr<FieldTrials> trials = Trials("");
    InterArrivalDelta grouping{TimeDelta::Millis(5)};
    TrendlineEstimator estimator{*trials, nullptr};
    int packet = 0;
    bool failed = false;
  };
  std::unique_ptr<Run> run;
  int cases = 0;
  // NaN has to match NaN, since the modified trend is NaN until the second delta. The tolerance is
  // relative for large values and absolute below 1: an expected 200 allows 2e-7, an expected 0.01
  // allows 1e-9.
  const auto close = [](double expected, double got) {
    if (std::isnan(expected) || std::isnan(got)) return std::isnan(expected) && std::isnan(got);
    return std::fabs(expected - got) <= 1e-9 * std::max(1.0, std::fabs(expected));
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.starts_with("case ")) {
      run = std::make_unique<Run>();
      run->name = line.substr(5);
      ++cases;
      continue;
    }
    ASSERT_TRUE(run) << "packet before the first case: " << line;
    if (run->failed) continue;
    std::istringstream fields(line);
    int64_t send_us = 0;
    int64_t arrival_us = 0;
    size_t size = 0;
    std::string bar;
    int deltas = 0;
    char state = 0;
    // Read as text and converted with std::stod, which accepts "nan"; extracting straight into a
    // double cannot be relied on for that.
    std::string threshold;
    std::string trend;
    std::string modified;
    fields >> send_us >> arrival_us >> size >> bar >> deltas >> state >> threshold >> trend >> modified;
    ASSERT_TRUE(fields && bar == "|") << "malformed line: " << line;

    const Timestamp send_time = Timestamp::Micros(send_us);
    const Timestamp arrival_time = Timestamp::Micros(arrival_us);
    TimeDelta send_delta = TimeDelta::Zero();
    TimeDelta recv_delta = TimeDelta::Zero();
    int size_delta = 0;
    // The arrival time is passed twice, so the two clocks that the grouping takes always agree in
    // this test.
    const bool calculated =
        run->grouping.ComputeDeltas(send_time, arrival_time, arrival_time, size, &send_delta, &recv_delta, &size_delta);
    // Called for every packet, even when no deltas were computed. The detector must then keep its
    // state, threshold and trend, and the comparison below checks that too.
    run->estimator.Update(recv_delta.ms<double>(), send_delta.ms<double>(), send_time.ms(), arrival_time.ms(), size,
                          calculated);

    const char got_state = run->estimator.State() == BandwidthUsage::kBwOverusing    ? 'O'
                           : run->estimator.State() == BandwidthUsage::kBwUnderusing ? 'U'
                                                                                     : 'N';
    // The file stores the deltas flag as a number, so it is turned into a bool before comparing.
    const bool same = calculated == (deltas == 1) && got_state == state &&
                      close(std::stod(threshold), run->estimator.threshold_for_test()) &&
                      close(std::stod(trend), run->estimator.trend_for_test()) &&
                      close(std::stod(modified), run->estimator.modified_trend_for_test());
    if (!same) {
      run->failed = true;
      ADD_FAILURE() << run->name << ", packet " << run->packet << " (" << line << "): got deltas " << calculated
                    << " state " << got_state << " threshold " << run->estimator.threshold_for_test() << " trend "
                    << run->estimator.trend_for_test() << " modified trend "
                    << run->estimator.modified_trend_for_test();
    }
    ++run->packet;
  }
  // Guards against a data file without cases, which would otherwise pass.
  EXPECT_GT(cases, 0) << "no cases read";
}

// Ignores its inputs and returns a verdict that the detector itself cannot give on a first delta.
class FixedPredictor final : public NetworkStatePredictor {
 public:
  BandwidthUsage Update(int64_t, int64_t, BandwidthUsage) override { return BandwidthUsage::kBwUnderusing; }
};

TEST(TrendlineEstimatorTest, PredictorOverridesTheReportedState) {
  auto trials = Trials("");
  FixedPredictor predictor;
  TrendlineEstimator estimator(*trials, &predictor);
  // With a single delta the detector's own verdict is normal, so an underusing state can come from
  // the predictor alone.
  estimator.Update(10, 10, 0, 0, 1200, true);
  EXPECT_EQ(estimator.State(), BandwidthUsage::kBwUnderusing);
}

}  // namespace
}  // namespace webrtc
