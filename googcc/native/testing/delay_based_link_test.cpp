// The delay-based chain (inter-arrival -> trendline -> AIMD) against the
// deterministic link: queues that grow and drain must show up as overuse and
// underuse at the points the detector's rules give, and the rate controller
// must turn those states into the increases and decreases its rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/testing/delay_based_pipeline.h"
#include "googcc/native/testing/link_simulator.h"

namespace tavric_googcc::testing {
namespace {

using webrtc::BandwidthUsage;
using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

constexpr DataRate kCapacity = DataRate::KilobitsPerSec(1000);
constexpr TimeDelta kPropagation = TimeDelta::Millis(20);
constexpr DataSize kPacketSize = DataSize::Bytes(1200);

std::unique_ptr<webrtc::FieldTrials> NoTrials() { return std::move(*webrtc::FieldTrials::Create("")); }

// Open loop: the sender follows a fixed schedule and every packet goes
// straight to the detector, so each detector step lines up with the queue
// the packet met.
class DetectorOnLinkTest : public ::testing::Test {
 protected:
  struct Step {
    Timestamp send_time;
    TimeDelta queue_delay;
    BandwidthUsage state;
    bool above_threshold;
  };

  struct Phase {
    DataRate rate;
    Timestamp until;
  };

  void Run(const std::vector<Phase>& phases) {
    ConstantRateSender sender(phases.front().rate, kPacketSize, Timestamp::Seconds(1));
    size_t phase = 0;
    while (true) {
      while (phase < phases.size() && sender.next_send_time() >= phases[phase].until) ++phase;
      if (phase == phases.size()) break;
      sender.SetRate(phases[phase].rate);
      const LinkDelivery d = link_.Send(sender.Next(), kPacketSize);
      const double threshold = pipeline_.trendline().threshold_for_test();
      pipeline_.OnPacket(d.send_time, *d.arrival_time, *d.arrival_time, static_cast<size_t>(kPacketSize.bytes()));
      steps_.push_back({d.send_time, d.queue_delay, pipeline_.detector_state(),
                        pipeline_.trendline().modified_trend_for_test() > threshold});
    }
  }

  // Index of the first step at or after `from` for which `pred` holds.
  template <typename Pred>
  size_t FirstFrom(size_t from, Pred pred) const {
    for (size_t i = from; i < steps_.size(); ++i) {
      if (pred(steps_[i])) return i;
    }
    return steps_.size();
  }

  std::unique_ptr<webrtc::FieldTrials> trials_ = NoTrials();
  LinkSimulator link_{{.capacity = kCapacity, .propagation_delay = kPropagation}};
  DelayBasedPipeline pipeline_{*trials_, DataRate::KilobitsPerSec(300)};
  std::vector<Step> steps_;
};

TEST_F(DetectorOnLinkTest, OverusingWhileTheQueueGrowsAndBackOnceItDrains) {
  // 0.8 of the capacity for a second, 1.5 for a second, then 0.5 until the
  // queue has long drained.
  Run({{DataRate::KilobitsPerSec(800), Timestamp::Seconds(2)},
       {DataRate::KilobitsPerSec(1500), Timestamp::Seconds(3)},
       {DataRate::KilobitsPerSec(500), Timestamp::Seconds(6)}});

  const size_t overload = FirstFrom(0, [](const Step& s) { return s.send_time >= Timestamp::Seconds(2); });
  const size_t drain = FirstFrom(0, [](const Step& s) { return s.send_time >= Timestamp::Seconds(3); });

  // Below capacity there is no queue and nothing to detect.
  for (size_t i = 0; i < overload; ++i) {
    ASSERT_EQ(steps_[i].queue_delay, TimeDelta::Zero());
    ASSERT_EQ(steps_[i].state, BandwidthUsage::kBwNormal) << i;
  }

  // Each packet now waits 3.2 ms longer than the one before. Groups are
  // 6.4 ms apart, so the overuse time is 3.2, 9.6, then 16 ms on the third
  // group above the threshold: that is where overuse must be declared.
  const size_t first_above = FirstFrom(overload, [](const Step& s) { return s.above_threshold; });
  const size_t first_overuse =
      FirstFrom(overload, [](const Step& s) { return s.state == BandwidthUsage::kBwOverusing; });
  ASSERT_LT(first_above, drain);
  EXPECT_EQ(first_overuse, first_above + 2);
  EXPECT_TRUE(steps_[first_above + 1].above_threshold);
  // That is early: well under 50 ms of queue.
  EXPECT_LT(steps_[first_overuse].queue_delay, TimeDelta::Millis(50));
  EXPECT_GT(steps_[first_overuse].queue_delay, TimeDelta::Zero());

  // While the queue keeps growing the verdict stands.
  for (size_t i = first_overuse; i < drain; ++i) {
    ASSERT_EQ(steps_[i].state, BandwidthUsage::kBwOverusing) << i;
  }

  // Draining: the verdict leaves overuse while the queue is still there,
  // reports underuse, and is normal again once the queue is empty.
  const size_t leaves_overuse = FirstFrom(drain, [](const Step& s) { return s.state != BandwidthUsage::kBwOverusing; });
  ASSERT_LT(leaves_overuse, steps_.size());
  EXPECT_GT(steps_[leaves_overuse].queue_delay, TimeDelta::Millis(100));
  const size_t underuse = FirstFrom(drain, [](const Step& s) { return s.state == BandwidthUsage::kBwUnderusing; });
  ASSERT_LT(underuse, steps_.size());
  EXPECT_GT(steps_[underuse].queue_delay, TimeDelta::Zero());

  const size_t empty = FirstFrom(drain, [](const Step& s) { return s.queue_delay.IsZero(); });
  ASSERT_LT(empty, steps_.size());
  // The trend window still holds draining groups for 20 groups after the
  // queue empties, and the smoothed delay settles geometrically after that:
  // within two windows the delay reads flat again.
  const size_t normal_again = FirstFrom(empty, [](const Step& s) { return s.state == BandwidthUsage::kBwNormal; });
  EXPECT_GT(normal_again, empty);
  EXPECT_LE(normal_again, empty + 40);
  for (size_t i = normal_again; i < steps_.size(); ++i) {
    ASSERT_EQ(steps_[i].state, BandwidthUsage::kBwNormal) << i;
  }
}

TEST_F(DetectorOnLinkTest, RateAtCapacityBuildsNoQueueAndRaisesNothing) {
  Run({{kCapacity, Timestamp::Seconds(4)}});
  for (const Step& s : steps_) {
    ASSERT_EQ(s.queue_delay, TimeDelta::Zero());
    ASSERT_EQ(s.state, BandwidthUsage::kBwNormal);
  }
}

// Closed loop: the sender sends at the delay-based rate, the receiver
// reports every 50 ms, and each report updates the rate.
class RateControlOnLinkTest : public ::testing::Test {
 protected:
  void Run(Timestamp end, Timestamp capacity_drop_at = Timestamp::PlusInfinity(),
           DataRate dropped_capacity = DataRate::Zero()) {
    ConstantRateSender sender(kStartRate, kPacketSize, Timestamp::Seconds(1));
    FeedbackBatcher feedback(TimeDelta::Millis(50), kPropagation, Timestamp::Millis(1050));
    Timestamp next_feedback = Timestamp::Millis(1050) + kPropagation;
    while (true) {
      if (sender.next_send_time() < next_feedback) {
        const Timestamp send_time = sender.Next();
        if (send_time > end) break;
        if (send_time >= capacity_drop_at) link_.SetCapacity(dropped_capacity);
        feedback.Add(link_.Send(send_time, kPacketSize));
      } else {
        for (const auto& report : feedback.Collect(next_feedback)) sender.SetRate(pipeline_.OnFeedback(report));
        next_feedback += TimeDelta::Millis(50);
      }
    }
  }

  const std::vector<DelayBasedPipeline::RateStep>& steps() const { return pipeline_.rate_steps(); }

  // The rate after the last step at or before `at`.
  DataRate RateAt(Timestamp at) const {
    DataRate rate = kStartRate;
    for (const auto& step : steps()) {
      if (step.at_time > at) break;
      rate = step.rate_after;
    }
    return rate;
  }

  static constexpr DataRate kStartRate = DataRate::KilobitsPerSec(300);
  std::unique_ptr<webrtc::FieldTrials> trials_ = NoTrials();
  LinkSimulator link_{{.capacity = kCapacity, .propagation_delay = kPropagation}};
  DelayBasedPipeline pipeline_{*trials_, kStartRate};
};

TEST_F(RateControlOnLinkTest, ProbesUpMultiplicativelyBacksOffAndThenCreepsUpAdditively) {
  Run(Timestamp::Seconds(60));
  const auto& all = steps();
  const auto first_overuse =
      std::find_if(all.begin(), all.end(), [](const auto& s) { return s.state == BandwidthUsage::kBwOverusing; });
  ASSERT_NE(first_overuse, all.end());

  // Before the capacity is known: 8 % a second, compounded per report.
  for (int second = 2; second < 15; ++second) {
    const double ratio =
        RateAt(Timestamp::Millis(second * 1000 + 100)) / RateAt(Timestamp::Millis(second * 1000 - 900));
    EXPECT_NEAR(ratio, 1.08, 0.001) << second;
  }
  // Overuse shows up only once the sender went past the capacity.
  EXPECT_GT(first_overuse->rate_before, kCapacity);
  for (auto it = all.begin(); it != first_overuse; ++it) ASSERT_EQ(it->state, BandwidthUsage::kBwNormal);

  // Every back-off lands at 0.85 x the acknowledged throughput - 5 kbps.
  int decreases = 0;
  for (const auto& step : all) {
    if (step.rate_after >= step.rate_before) continue;
    ++decreases;
    ASSERT_EQ(step.state, BandwidthUsage::kBwOverusing);
    ASSERT_TRUE(step.throughput.has_value());
    EXPECT_EQ(step.rate_after, *step.throughput * 0.85 - DataRate::KilobitsPerSec(5));
    // The link carried what it could: the measured throughput is its capacity.
    EXPECT_NEAR(step.throughput->kbps<double>(), 1000, 15);
  }
  EXPECT_GE(decreases, 3);

  // After the first back-off the capacity is known: growth is additive,
  // about one packet per response time (~13 kbps a second here).
  const Timestamp known = first_overuse->at_time + TimeDelta::Seconds(2);
  for (Timestamp t = known; t + TimeDelta::Seconds(1) < Timestamp::Seconds(60); t += TimeDelta::Seconds(1)) {
    const DataRate growth = RateAt(t + TimeDelta::Seconds(1)) - RateAt(t);
    if (growth < DataRate::Zero()) continue;  // a back-off in this second
    EXPECT_LE(growth, DataRate::KilobitsPerSec(20)) << ToString(t);
  }
  // And the rate stays close to the capacity.
  for (const auto& step : all) {
    if (step.at_time < known) continue;
    ASSERT_GT(step.rate_after, kCapacity * 0.8);
    ASSERT_LT(step.rate_after, kCapacity * 1.05);
  }
}

TEST_F(RateControlOnLinkTest, FollowsACapacityDrop) {
  Run(Timestamp::Seconds(70), Timestamp::Seconds(60), DataRate::KilobitsPerSec(500));
  // Within two seconds the rate is below the new capacity, after backing off
  // repeatedly (no more often than the reduction interval allows).
  EXPECT_LT(RateAt(Timestamp::Seconds(62)), DataRate::KilobitsPerSec(500));
  int decreases = 0;
  Timestamp last_decrease = Timestamp::MinusInfinity();
  for (const auto& step : steps()) {
    if (step.at_time < Timestamp::Seconds(60) || step.rate_after >= step.rate_before) continue;
    ++decreases;
    EXPECT_GE(step.at_time - last_decrease, TimeDelta::Millis(200));
    last_decrease = step.at_time;
  }
  EXPECT_GE(decreases, 2);
  for (const auto& step : steps()) {
    if (step.at_time < Timestamp::Seconds(62)) continue;
    ASSERT_GT(step.rate_after, DataRate::KilobitsPerSec(350));
    ASSERT_LT(step.rate_after, DataRate::KilobitsPerSec(520));
  }
}

}  // namespace
}  // namespace tavric_googcc::testing
