#include "host/lanes/capacity_lane/capacity_train.h"

#include <gtest/gtest.h>

namespace tavric_host::capacity_lane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

class TrainTest : public ::testing::Test {
 protected:
  Instant t0_ = Instant{} + std::chrono::seconds(10);
  WtCapacityTrain train_{{0, 1, 7}, 42, 8'000'000, t0_};
};

TEST_F(TrainTest, WindowBudgetTable) {
  struct Case {
    Duration at;
    std::uint64_t allowed;
  };
  // 8 Mbit/s: 1,000 bytes per ms, counted 5 ms ahead, never past 300 ms.
  const Case cases[] = {{milliseconds(0), 5'000},     {milliseconds(1), 6'000},     {microseconds(1'500), 6'500},
                        {milliseconds(150), 155'000}, {milliseconds(295), 300'000}, {milliseconds(300), 300'000},
                        {milliseconds(900), 300'000}, {-milliseconds(1), 5'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(train_.allowed_at(t0_ + c.at), c.allowed);
  }
  EXPECT_EQ(train_.burst_room(), 10'000u);
  EXPECT_EQ(train_.deadline, t0_ + milliseconds(300));
}

// Media shares the burst with the markers. A picture that fills the burst
// ends it: markers go on 5 ms later, within the window budget, for the rest
// of the window; a smaller one leaves the burst's rest to a marker.
TEST_F(TrainTest, MediaThatFillsTheBurstIsFollowedByAGapNotTheWindowsEnd) {
  const Instant t = t0_ + milliseconds(100);
  train_.add_media(12'000, t);  // over the 10,000-byte burst
  EXPECT_EQ(train_.marker_len_with_cap(t, 1'000, 0), std::nullopt);
  EXPECT_EQ(train_.marker_len_with_cap(t + microseconds(4'999), 1'000, 0), std::nullopt);
  EXPECT_EQ(train_.marker_len_with_cap(t + milliseconds(5), 1'000, 0), 1'005u);
  EXPECT_EQ(train_.marker_len_with_cap(t + milliseconds(150), 1'000, 0), 1'005u);

  WtCapacityTrain small{{0, 1, 8}, 43, 8'000'000, t0_};
  small.add_media(4'000, t);
  EXPECT_EQ(small.marker_len_with_cap(t, 10'000, 0), 6'000u);  // the burst's rest
}

TEST_F(TrainTest, BurstsOfTwoThenAFiveMillisecondGap) {
  const Instant t = t0_ + milliseconds(100);
  ASSERT_EQ(train_.marker_len_with_cap(t, 1'000, 0), 1'005u);
  train_.note_marker(1'005, t, t);
  EXPECT_EQ(train_.next_marker_at, t);  // a second marker may follow at once
  ASSERT_TRUE(train_.marker_len_with_cap(t, 1'000, 0));
  train_.note_marker(1'005, t, t);
  // Budget is left, but a third marker waits 5 ms.
  EXPECT_GT(train_.headroom_at(t), 19u);
  EXPECT_FALSE(train_.marker_len_with_cap(t, 1'000, 0));
  EXPECT_FALSE(train_.marker_len_with_cap(t + microseconds(4'999), 1'000, 0));
  EXPECT_TRUE(train_.marker_len_with_cap(t + milliseconds(5), 1'000, 0));
  ASSERT_EQ(train_.markers.size(), 2u);
  EXPECT_EQ(train_.markers[0].due_us, 0u);  // due since the train began
  EXPECT_EQ(train_.markers[1].ended_us, 100'000u);
}

TEST_F(TrainTest, NineteenBytesOfRoomAfterOverhead) {
  // At the start 5,000 bytes are allowed; leave exactly 19 + 14 of headroom.
  train_.probe_framed_bytes = 5'000 - 33;
  EXPECT_EQ(train_.marker_len_with_cap(t0_, 1'000, 14), 19u);
  train_.probe_framed_bytes += 1;
  EXPECT_FALSE(train_.marker_len_with_cap(t0_, 1'000, 14));
  EXPECT_TRUE(train_.marker_len_with_cap(t0_, 1'000, 0));
  // The burst room counts too.
  WtCapacityTrain b({0, 1, 8}, 1, 8'000'000, t0_);
  b.burst_bytes = 10'000 - 18;
  EXPECT_FALSE(b.marker_len_with_cap(t0_, 1'000, 0));
}

TEST_F(TrainTest, NoMarkerInLastTwentyMillisecondsOrPast128) {
  EXPECT_TRUE(train_.marker_len_with_cap(t0_ + milliseconds(280), 100, 0));
  EXPECT_FALSE(train_.marker_len_with_cap(t0_ + milliseconds(280) + microseconds(1), 100, 0));
  // Pacing alone (bursts of two, 5 ms apart) cannot reach 128 markers in
  // one window; the count is a bound of its own.
  WtCapacityTrain many({0, 1, 9}, 1, 100'000'000, t0_);
  many.markers.resize(127);
  EXPECT_TRUE(many.marker_len_with_cap(t0_, 10, 0));
  many.note_marker(15, t0_, t0_);
  EXPECT_EQ(many.markers.capacity(), 128u);  // never grown past its reserve
  EXPECT_FALSE(many.marker_len_with_cap(many.next_marker_at, 10, 0));
}

// A greedy marker sender never gets ahead of the window budget and fills it.
TEST_F(TrainTest, MarkerBytesFollowTheWindowBudget) {
  for (const std::uint32_t rate : {2'000'000u, 8'000'000u, 40'000'000u}) {
    SCOPED_TRACE(rate);
    WtCapacityTrain t({0, 1, 3}, 1, rate, t0_);
    std::uint64_t last_marker_end = 0;
    for (Instant now = t0_; now < t.deadline; now += microseconds(250)) {
      while (auto len = t.marker_len_with_cap(now, std::uint64_t{16} * 1024, 0)) {
        t.note_marker(*len, now, now);
        last_marker_end = t.probe_framed_bytes;
      }
      ASSERT_LE(t.used(), t.allowed_at(now));
    }
    // The last 20 ms send nothing; up to then the budget is spent.
    const std::uint64_t budget_at_cutoff = t.allowed_at(t0_ + milliseconds(280));
    EXPECT_LE(last_marker_end, budget_at_cutoff);
    EXPECT_GE(last_marker_end, budget_at_cutoff * 95 / 100);
  }
}

}  // namespace
}  // namespace tavric_host::capacity_lane
