/*
 * Checks pacer budgets, feedback filtering and ordering, and the defaults of the plain records.
 * The feedback tests build their packets with a small helper in which a missing receive time
 * stands for a loss.
 */
#include "googcc/native/src/api/transport/network_types.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

PacketResult Result(int64_t seq, int64_t send_ms, std::optional<int64_t> recv_ms) {
  PacketResult r;
  r.sent_packet.sequence_number = seq;
  r.sent_packet.send_time = Timestamp::Millis(send_ms);
  // Plus infinity is the value IsReceived() treats as lost, so nullopt here produces a lost
  // packet.
  r.receive_time = recv_ms ? Timestamp::Millis(*recv_ms) : Timestamp::PlusInfinity();
  return r;
}

TEST(PacerConfigTest, ZeroWindowMeansOneSecondButIsKept) {
  const PacerConfig config =
      PacerConfig::Create(Timestamp::Millis(7), DataRate::BitsPerSec(1'000'000), DataRate::Zero(), TimeDelta::Zero());
  // One million bits over the substituted one second is 1,000,000 / 8 = 125,000 bytes.
  EXPECT_EQ(config.data_window, DataSize::Bytes(125'000));
  EXPECT_EQ(config.time_window, TimeDelta::Zero());
  EXPECT_EQ(config.pad_window, DataSize::Zero());
  EXPECT_EQ(config.at_time, Timestamp::Millis(7));
  // The stored window is still zero, so this passes only because data_rate() applies the same
  // one-second reading as Create; changing one without the other would break the round trip.
  EXPECT_EQ(config.data_rate(), DataRate::BitsPerSec(1'000'000));
}

TEST(PacerConfigTest, WindowScalesBothBudgets) {
  const PacerConfig config = PacerConfig::Create(Timestamp::Zero(), DataRate::KilobitsPerSec(2000),
                                                 DataRate::KilobitsPerSec(100), TimeDelta::Millis(40));
  // 2,000,000 bps for 0.04 s is 80,000 bits, or 10,000 bytes; the padding budget is 4,000 bits, or
  // 500 bytes.
  EXPECT_EQ(config.data_window, DataSize::Bytes(10'000));
  EXPECT_EQ(config.pad_window, DataSize::Bytes(500));
  EXPECT_EQ(config.data_rate(), DataRate::KilobitsPerSec(2000));
  EXPECT_EQ(config.pad_rate(), DataRate::KilobitsPerSec(100));
}

TEST(TransportPacketsFeedbackTest, ViewsDropLostPacketsAndSortByReceiveTime) {
  TransportPacketsFeedback report;
  // Packets 3, 4 and 5 share receive time 20 to force the tie-breaks: 4 and 5 were sent at 1,
  // before 3 at 2, and 4 beats 5 on sequence number. Packet 1 arrives last, at 30, and packet 2 is
  // lost.
  report.packet_feedbacks = {Result(1, 0, 30), Result(2, 1, std::nullopt), Result(3, 2, 20), Result(4, 1, 20),
                             Result(5, 1, 20)};
  const auto received = report.ReceivedWithSendInfo();
  ASSERT_EQ(received.size(), 4u);
  // The unsorted view keeps report order, so packet 1 stays first although it arrived last.
  EXPECT_EQ(received[0].sent_packet.sequence_number, 1);
  EXPECT_EQ(received[1].sent_packet.sequence_number, 3);

  const auto sorted = report.SortedByReceiveTime();
  ASSERT_EQ(sorted.size(), 4u);
  // Receive time, then send time, then sequence number.
  EXPECT_EQ(sorted[0].sent_packet.sequence_number, 4);
  EXPECT_EQ(sorted[1].sent_packet.sequence_number, 5);
  EXPECT_EQ(sorted[2].sent_packet.sequence_number, 3);
  EXPECT_EQ(sorted[3].sent_packet.sequence_number, 1);
}

TEST(TransportPacketsFeedbackTest, AllLostGivesEmptyViews) {
  TransportPacketsFeedback report;
  report.packet_feedbacks = {Result(1, 0, std::nullopt), Result(2, 1, std::nullopt)};
  EXPECT_TRUE(report.SortedByReceiveTime().empty());
  EXPECT_TRUE(report.ReceivedWithSendInfo().empty());
}

TEST(NetworkControlUpdateTest, DefaultChangesNothing) {
  const NetworkControlUpdate update;
  EXPECT_FALSE(update.congestion_window);
  EXPECT_FALSE(update.pacer_config);
  EXPECT_FALSE(update.target_rate);
  EXPECT_TRUE(update.probe_cluster_configs.empty());
  EXPECT_EQ(PacedPacketInfo().probe_cluster_id, PacedPacketInfo::kNotAProbe);
  // Pins the numeric value, since the integers are shared with the event log.
  EXPECT_EQ(static_cast<int>(BandwidthUsage::kBwOverusing), 2);
}

}  // namespace
}  // namespace webrtc
