#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator.h"

#include <gtest/gtest.h>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

std::unique_ptr<FieldTrials> Trials(std::string_view text) { return std::move(*FieldTrials::Create(text)); }

PacketResult Packet(double send_ms, double recv_ms, int64_t bytes = 1000, int64_t prior_unacked = 0) {
  PacketResult p;
  p.sent_packet.send_time = Timestamp::Micros(static_cast<int64_t>(send_ms * 1000));
  p.sent_packet.size = DataSize::Bytes(bytes);
  p.sent_packet.prior_unacked_data = DataSize::Bytes(prior_unacked);
  p.receive_time = Timestamp::Micros(static_cast<int64_t>(recv_ms * 1000));
  return p;
}

TEST(RobustThroughputEstimatorSettingsTest, DefaultsAndCorrections) {
  const RobustThroughputEstimatorSettings defaults(*Trials(""));
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.window_packets, 20u);
  EXPECT_EQ(defaults.max_window_packets, 500u);
  EXPECT_EQ(defaults.window_duration, TimeDelta::Seconds(1));
  EXPECT_EQ(defaults.max_window_duration, TimeDelta::Seconds(5));
  EXPECT_EQ(defaults.required_packets, 10u);
  EXPECT_EQ(defaults.unacked_weight, 1.0);

  ScopedLogCapture log;
  const RobustThroughputEstimatorSettings bad(
      *Trials("WebRTC-Bwe-RobustThroughputEstimatorSettings/window_packets:5,max_window_packets:2000,"
              "required_packets:1000,window_duration:50,max_window_duration:20s,unacked_weight:2/"));
  EXPECT_EQ(bad.window_packets, 20u);
  EXPECT_EQ(bad.max_window_packets, 500u);
  EXPECT_EQ(bad.required_packets, 20u);  // in range, then capped by the window
  EXPECT_EQ(bad.window_duration, TimeDelta::Millis(750));
  EXPECT_EQ(bad.max_window_duration, TimeDelta::Seconds(5));
  EXPECT_EQ(bad.unacked_weight, 1.0);
  EXPECT_EQ(log.Count("Window size must be between 10 and 1000 packets"), 1);
  EXPECT_EQ(log.Count("Max window size must be between 10 and 1000 packets"), 1);
  EXPECT_EQ(log.Count("Window duration must be between 100 and 3000 ms"), 1);
  EXPECT_EQ(log.Count("Max window duration must be between 1 and 15 s"), 1);
  EXPECT_EQ(log.Count("Weight for prior unacked size must be between 0 and 1."), 1);

  const RobustThroughputEstimatorSettings tied(*Trials(
      "WebRTC-Bwe-RobustThroughputEstimatorSettings/window_packets:600,window_duration:3000,max_window_duration:2s/"));
  EXPECT_EQ(tied.max_window_packets, 600u);  // raised to the window
  EXPECT_EQ(tied.window_duration, TimeDelta::Seconds(2));
}

TEST(RobustThroughputEstimatorTest, EstimateFromTheTenthReceivedPacket) {
  auto estimator = AcknowledgedBitrateEstimatorInterface::Create(*Trials(""));
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(estimator->bitrate().has_value()) << i;
    estimator->IncomingPacketFeedbackVector({Packet(i * 10, i * 10 + 20)});
  }
  // Nine packets' bytes (the first one opens the interval) over 90 ms.
  EXPECT_EQ(estimator->bitrate(), DataRate::BitsPerSec(800'000));
  EXPECT_EQ(estimator->PeekRate(), estimator->bitrate());
}

TEST(RobustThroughputEstimatorTest, UnreceivedAndUnsentPacketsAreIgnored) {
  RobustThroughputEstimator estimator{RobustThroughputEstimatorSettings()};
  PacketResult lost = Packet(0, 0);
  lost.receive_time = Timestamp::PlusInfinity();
  PacketResult unsent = Packet(0, 5);
  unsent.sent_packet.send_time = Timestamp::PlusInfinity();
  estimator.IncomingPacketFeedbackVector({lost, unsent});
  EXPECT_EQ(estimator.window_size_for_test(), 0u);
}

TEST(RobustThroughputEstimatorTest, SevereReorderingStartsAFreshWindow) {
  ScopedLogCapture log;
  RobustThroughputEstimator estimator{RobustThroughputEstimatorSettings()};
  std::vector<PacketResult> packets;
  for (int i = 0; i < 15; ++i) packets.push_back(Packet(i * 10, 2000 + i * 10));
  estimator.IncomingPacketFeedbackVector(packets);
  ASSERT_TRUE(estimator.bitrate().has_value());
  // Received 1.14 s before the newest packet: more than a second of reordering.
  estimator.IncomingPacketFeedbackVector({Packet(150, 1000)});
  EXPECT_EQ(estimator.window_size_for_test(), 0u);
  EXPECT_FALSE(estimator.bitrate().has_value());
  EXPECT_EQ(log.Count("Severe packet re-ordering or timestamps offset changed: 1140 ms"), 1);
}

TEST(RobustThroughputEstimatorTest, SingleStallCountsOnlyAsLongAsTheSecondLongestGap) {
  RobustThroughputEstimator estimator{RobustThroughputEstimatorSettings()};
  std::vector<PacketResult> packets;
  for (int i = 0; i < 20; ++i) {
    // Sent evenly; the network stalls 500 ms between the two halves.
    const double recv = i < 10 ? i * 10 + 20 : i * 10 + 20 + 500;
    packets.push_back(Packet(i * 10, recv));
  }
  estimator.IncomingPacketFeedbackVector(packets);
  // Receive span 690 ms, minus the 510 ms stall, plus the 10 ms second gap:
  // 19,000 bytes in 190 ms. The send rate (19,000 bytes in 190 ms) agrees.
  EXPECT_EQ(estimator.bitrate(), DataRate::BitsPerSec(800'000));
}

TEST(RobustThroughputEstimatorTest, EqualReceiveTimesKeepArrivalOrder) {
  RobustThroughputEstimator estimator{RobustThroughputEstimatorSettings()};
  std::vector<PacketResult> packets = {Packet(0, 0, 100), Packet(0.1, 0, 500)};
  for (int i = 1; i <= 8; ++i) packets.push_back(Packet(0.1 + i * 0.1, i * 10));
  estimator.IncomingPacketFeedbackVector(packets);
  // The first of the two earliest packets opens the interval: 8,500 bytes in
  // 80 ms. (Sending took under 1 ms, so the receive rate is the lower one.)
  EXPECT_EQ(estimator.bitrate(), DataRate::BitsPerSec(850'000));

  // A later packet with an earlier receive time moves in front and opens the
  // interval instead.
  estimator.IncomingPacketFeedbackVector({Packet(0.95, -5, 300)});
  // 8,600 bytes (all but the 300-byte opener) in 85 ms.
  EXPECT_EQ(estimator.bitrate(), DataRate::BitsPerSec(8600 * 8 * 1000 / 85));
}

TEST(RobustThroughputEstimatorTest, PacketsSentBeforeDiscardedOnesCountOnlyAsReceived) {
  RobustThroughputEstimator estimator{RobustThroughputEstimatorSettings()};
  std::vector<PacketResult> packets;
  for (int i = 0; i < 25; ++i) packets.push_back(Packet(i * 100, i * 100 + 50));
  estimator.IncomingPacketFeedbackVector(packets);
  ASSERT_EQ(estimator.window_size_for_test(), 20u);
  // Sent at the very start, received last (a late retransmission, say).
  estimator.IncomingPacketFeedbackVector({Packet(0, 2500)});
  ASSERT_EQ(estimator.window_size_for_test(), 20u);
  // Sent in window: packets 6..24, 18,000 bytes over 1.8 s = 80 kbps. Counting
  // the late packet as sent would stretch that to 2.4 s.
  EXPECT_EQ(estimator.bitrate(), DataRate::BitsPerSec(80'000));
}

TEST(RobustThroughputEstimatorTest, PriorUnackedDataIsWeighted) {
  RobustThroughputEstimatorSettings settings;
  settings.unacked_weight = 0.5;
  RobustThroughputEstimator estimator(settings);
  std::vector<PacketResult> packets;
  for (int i = 0; i < 10; ++i) packets.push_back(Packet(i * 10, i * 10 + 20, 1000, 1000));
  estimator.IncomingPacketFeedbackVector(packets);
  // Each packet weighs 1,500 bytes.
  EXPECT_EQ(estimator.bitrate(), DataRate::BitsPerSec(1'200'000));
}

}  // namespace
}  // namespace webrtc
