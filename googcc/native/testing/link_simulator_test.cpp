/*
 * Checks the link, the sender and the feedback batcher against times worked out by hand. The model
 * is plain arithmetic, so results are compared exactly, often in microseconds. Many cases rest on
 * 1200 bytes being 9600 bits, which take 9.6 ms at 1000 kbps. Each test builds its own objects and
 * so starts with an empty queue and sequence number 0.
 */
#include "googcc/native/testing/link_simulator.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavric_googcc::testing {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

TEST(LinkSimulatorTest, IdleLinkDeliversAfterTransmissionAndPropagation) {
  LinkSimulator link({.capacity = DataRate::KilobitsPerSec(1000), .propagation_delay = TimeDelta::Millis(20)});
  const LinkDelivery d = link.Send(Timestamp::Millis(100), DataSize::Bytes(1200));
  EXPECT_EQ(d.sequence_number, 0);
  ASSERT_TRUE(d.arrival_time);
  // 100 ms sending time, 9.6 ms transmission and 20 ms propagation give 129.6 ms.
  EXPECT_EQ(*d.arrival_time, Timestamp::Micros(100'000 + 9'600 + 20'000));
  EXPECT_EQ(d.queue_delay, TimeDelta::Zero());
  EXPECT_EQ(d.queued_before, DataSize::Zero());
}

TEST(LinkSimulatorTest, BackToBackPacketsQueueBehindEachOther) {
  LinkSimulator link({.capacity = DataRate::KilobitsPerSec(1000), .propagation_delay = TimeDelta::Millis(10)});
  std::vector<LinkDelivery> deliveries;
  deliveries.reserve(3);
  for (int i = 0; i < 3; ++i) deliveries.push_back(link.Send(Timestamp::Zero(), DataSize::Bytes(1200)));
  // The third packet waits for two transmissions, ends its own at 28.8 ms and arrives at 38.8 ms.
  // Propagation is added once per packet and does not hold up the next one.
  EXPECT_EQ(*deliveries[2].arrival_time, Timestamp::Micros(3 * 9'600 + 10'000));
  EXPECT_EQ(deliveries[2].queue_delay, TimeDelta::Micros(2 * 9'600));
  EXPECT_EQ(deliveries[2].queued_before, DataSize::Bytes(2400));
  // At exactly 9.6 ms the first packet has finished and no longer counts, leaving two of 1200
  // bytes. The last one finishes at 28.8 ms.
  EXPECT_EQ(link.QueuedBytes(Timestamp::Micros(9'600)), DataSize::Bytes(2400));
  EXPECT_EQ(link.QueuedBytes(Timestamp::Micros(28'800)), DataSize::Zero());
  // Once drained, a packet goes straight out again.
  const LinkDelivery later = link.Send(Timestamp::Millis(100), DataSize::Bytes(1200));
  EXPECT_EQ(later.queue_delay, TimeDelta::Zero());
}

// Two packets make 2400 bytes and fit under 3000; a third would make 3600. Once the first has
// left, 1200 bytes remain and another packet fits.
TEST(LinkSimulatorTest, DropTailQueueRefusesWhatDoesNotFit) {
  LinkSimulator link({.capacity = DataRate::KilobitsPerSec(1000), .queue_limit = DataSize::Bytes(3000)});
  EXPECT_TRUE(link.Send(Timestamp::Zero(), DataSize::Bytes(1200)).arrival_time);
  EXPECT_TRUE(link.Send(Timestamp::Zero(), DataSize::Bytes(1200)).arrival_time);
  const LinkDelivery dropped = link.Send(Timestamp::Zero(), DataSize::Bytes(1200));
  EXPECT_FALSE(dropped.arrival_time);
  // A refused packet still takes a number, so a gap in the arrivals reveals the drop.
  EXPECT_EQ(dropped.sequence_number, 2);
  // The first packet has left by 9.6 ms: room again.
  EXPECT_TRUE(link.Send(Timestamp::Micros(9'600), DataSize::Bytes(1200)).arrival_time);
}

// The first packet keeps its 9.6 ms at the old rate. The second starts when that ends and takes
// 19.2 ms at 500 kbps, arriving at 28.8 ms with no propagation delay set.
TEST(LinkSimulatorTest, CapacityChangeAppliesToLaterPackets) {
  LinkSimulator link({.capacity = DataRate::KilobitsPerSec(1000)});
  link.Send(Timestamp::Zero(), DataSize::Bytes(1200));
  link.SetCapacity(DataRate::KilobitsPerSec(500));
  const LinkDelivery d = link.Send(Timestamp::Zero(), DataSize::Bytes(1200));
  EXPECT_EQ(*d.arrival_time, Timestamp::Micros(9'600 + 19'200));
}

TEST(ConstantRateSenderTest, SpacesPacketsByTheirTransmissionTimeAtTheRate) {
  ConstantRateSender sender(DataRate::KilobitsPerSec(1500), DataSize::Bytes(1200), Timestamp::Millis(5));
  EXPECT_EQ(sender.Next(), Timestamp::Millis(5));
  EXPECT_EQ(sender.Next(), Timestamp::Micros(5'000 + 6'400));
  sender.SetRate(DataRate::KilobitsPerSec(500));
  // This time was already fixed by the previous call at 1500 kbps, so the gap is still 6.4 ms. The
  // 19.2 ms gap of the new rate first shows in the packet after it.
  EXPECT_EQ(sender.Next(), Timestamp::Micros(5'000 + 12'800));
  EXPECT_EQ(sender.next_send_time(), Timestamp::Micros(5'000 + 12'800 + 19'200));
}

TEST(FeedbackBatcherTest, ReportsArrivalsPerIntervalAndLossesOnceOvertaken) {
  FeedbackBatcher batcher(TimeDelta::Millis(50), TimeDelta::Millis(20), Timestamp::Millis(50));
  // Builds deliveries by hand so the batcher is tested without a link; no arrival time means the
  // packet was lost.
  auto delivery = [](int64_t seq, int64_t send_ms, std::optional<int64_t> arrival_ms) {
    LinkDelivery d;
    d.sequence_number = seq;
    d.send_time = Timestamp::Millis(send_ms);
    d.size = DataSize::Bytes(1000);
    if (arrival_ms) d.arrival_time = Timestamp::Millis(*arrival_ms);
    return d;
  };
  batcher.Add(delivery(0, 0, 30));
  batcher.Add(delivery(1, 10, std::nullopt));
  batcher.Add(delivery(2, 20, 60));
  // The first report closes at 50 ms and needs 20 ms to get back, so at 69 ms nothing is due.
  EXPECT_TRUE(batcher.Collect(Timestamp::Millis(69)).empty());

  auto reports = batcher.Collect(Timestamp::Millis(70));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].feedback_time, Timestamp::Millis(70));
  // Only packet 0 had arrived by 50 ms, and it was sent before the lost one. Packet 2 arrives at
  // 60 ms and has to wait.
  ASSERT_EQ(reports[0].packet_feedbacks.size(), 1u);  // the loss is not yet overtaken
  EXPECT_EQ(reports[0].packet_feedbacks[0].sent_packet.sequence_number, 0);

  // The second report closes at 100 ms. Packet 2, sent at 20 ms, has arrived by then and overtakes
  // the loss sent at 10 ms, so both are reported in the order they were added.
  reports = batcher.Collect(Timestamp::Millis(120));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].packet_feedbacks.size(), 2u);
  EXPECT_FALSE(reports[0].packet_feedbacks[0].IsReceived());
  EXPECT_EQ(reports[0].packet_feedbacks[1].receive_time, Timestamp::Millis(60));
}

}  // namespace
}  // namespace tavric_googcc::testing

namespace tavric_googcc::testing {
namespace {

// 125 bytes take 1 ms at 1000 kbps. Sequence numbers 3 and 7 are lost, so the last arrival is
// number 6, the seventh packet, at 7 ms. It would come at 6 ms if number 3 had used no link time.
TEST(LinkSimulatorLossTest, EveryNthPacketIsLostButStillOccupiesTheBottleneck) {
  LinkSimulator link({.capacity = webrtc::DataRate::KilobitsPerSec(1000), .loss_period = 4});
  std::vector<bool> arrived;
  webrtc::Timestamp last_arrival = webrtc::Timestamp::MinusInfinity();
  for (int i = 0; i < 8; ++i) {
    const LinkDelivery d = link.Send(webrtc::Timestamp::Zero(), webrtc::DataSize::Bytes(125));
    arrived.push_back(d.arrival_time.has_value());
    if (d.arrival_time) last_arrival = *d.arrival_time;
  }
  EXPECT_EQ(arrived, (std::vector<bool>{true, true, true, false, true, true, true, false}));
  EXPECT_EQ(last_arrival, webrtc::Timestamp::Millis(7));  // the lost ones took their 1 ms too
}

}  // namespace
}  // namespace tavric_googcc::testing
