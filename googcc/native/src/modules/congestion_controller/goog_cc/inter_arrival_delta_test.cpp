#include "googcc/native/src/modules/congestion_controller/goog_cc/inter_arrival_delta.h"

#include <gtest/gtest.h>

#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

struct Deltas {
  TimeDelta send = TimeDelta::Zero();
  TimeDelta arrival = TimeDelta::Zero();
  int size = 0;
};

class InterArrivalDeltaTest : public ::testing::Test {
 protected:
  // Adds a packet (times in ms, system time = arrival time unless given).
  std::optional<Deltas> Add(double send_ms, double arrival_ms, size_t size = 100,
                            std::optional<double> system_ms = std::nullopt) {
    Deltas d;
    const auto us = [](double ms) { return Timestamp::Micros(static_cast<int64_t>(ms * 1000)); };
    if (!inter_arrival_.ComputeDeltas(us(send_ms), us(arrival_ms), us(system_ms.value_or(arrival_ms)), size, &d.send,
                                      &d.arrival, &d.size)) {
      return std::nullopt;
    }
    return d;
  }

  InterArrivalDelta inter_arrival_{TimeDelta::Millis(5)};
};

TEST_F(InterArrivalDeltaTest, PacketsWithinTheGroupLengthFormOneGroup) {
  EXPECT_FALSE(Add(0, 100));
  EXPECT_FALSE(Add(3, 103));   // 3 ms after the group's first send time: same group
  EXPECT_FALSE(Add(10, 110));  // second group; no previous group to compare yet
  const auto d = Add(20, 122);
  ASSERT_TRUE(d);
  // Second group against the first: latest send times 10 vs 3, completions 110 vs 103.
  EXPECT_EQ(d->send, TimeDelta::Millis(7));
  EXPECT_EQ(d->arrival, TimeDelta::Millis(7));
  EXPECT_EQ(d->size, 100 - 200);
}

TEST_F(InterArrivalDeltaTest, BurstArrivalsJoinTheGroup) {
  EXPECT_FALSE(Add(0, 100));
  // Sent 8 ms later (beyond the group length) but arriving 2 ms after the
  // group completed: the queue released a burst.
  EXPECT_FALSE(Add(8, 102));
  EXPECT_FALSE(Add(30, 130));
  const auto d = Add(60, 160);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->send, TimeDelta::Millis(22));  // 30 - 8: the burst counts as one group
  EXPECT_EQ(d->arrival, TimeDelta::Millis(28));
  EXPECT_EQ(d->size, 100 - 200);
}

TEST_F(InterArrivalDeltaTest, PacketSentBeforeTheCurrentGroupIsIgnored) {
  EXPECT_FALSE(Add(0, 100));
  EXPECT_FALSE(Add(10, 110));
  EXPECT_FALSE(Add(5, 111, 5000));  // before the current group's first send time
  const auto d = Add(20, 120);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->arrival, TimeDelta::Millis(10));  // the ignored packet did not complete anything
  EXPECT_EQ(d->size, 0);
}

// A group completes with its last packet. A late second packet of a group
// (it joins by send time) can complete the group before the previous one.
TEST_F(InterArrivalDeltaTest, ThreeConsecutiveReorderedGroupsReset) {
  ScopedLogCapture log;
  EXPECT_FALSE(Add(0, 100));
  EXPECT_FALSE(Add(10, 110));
  EXPECT_FALSE(Add(11, 90));   // group 10 now completes at 90, before group 0
  EXPECT_FALSE(Add(20, 120));  // first reordered group
  EXPECT_FALSE(Add(21, 80));
  EXPECT_FALSE(Add(30, 130));  // second
  EXPECT_FALSE(Add(31, 70));
  EXPECT_EQ(log.Count("arrived out of order"), 0);
  EXPECT_FALSE(Add(40, 140));  // third: reset
  EXPECT_EQ(log.Count("Packets between send burst arrived out of order, resetting: arrival_time_delta_ms=-10, "
                      "send_time_delta_ms=10"),
            1);
  // Fresh state: the first deltas need three groups again.
  EXPECT_FALSE(Add(50, 200));
  EXPECT_FALSE(Add(60, 210));
  EXPECT_TRUE(Add(70, 220));
}

TEST_F(InterArrivalDeltaTest, TwoReorderedGroupsDoNotReset) {
  ScopedLogCapture log;
  EXPECT_FALSE(Add(0, 100));
  EXPECT_FALSE(Add(10, 110));
  EXPECT_FALSE(Add(11, 90));
  EXPECT_FALSE(Add(20, 120));  // first reordered group
  EXPECT_FALSE(Add(21, 80));
  EXPECT_FALSE(Add(30, 130));  // second
  EXPECT_FALSE(Add(31, 140));  // this group completes in order
  const auto d = Add(40, 150);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->send, TimeDelta::Millis(10));     // 31 - 21
  EXPECT_EQ(d->arrival, TimeDelta::Millis(60));  // 140 - 80
  EXPECT_EQ(log.Count("arrived out of order"), 0);
}

TEST_F(InterArrivalDeltaTest, ArrivalClockJumpResets) {
  ScopedLogCapture log;
  EXPECT_FALSE(Add(0, 100, 100, 100));
  EXPECT_FALSE(Add(10, 110, 100, 110));
  EXPECT_TRUE(Add(20, 3120, 100, 120));
  // The group completed at 3120 moved the arrival clock 3 s ahead of the
  // local one.
  EXPECT_FALSE(Add(30, 3130, 100, 130));
  EXPECT_EQ(log.Count("The arrival time clock offset has changed (diff = 3000 ms), resetting."), 1);
  EXPECT_FALSE(Add(40, 3140, 100, 140));  // first packet of the fresh state
}

}  // namespace
}  // namespace webrtc
