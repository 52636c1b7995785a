/*
 * Drives the adapter through whole send and report cycles: SendPacket adds a packet and reports
 * its write, Report builds the feedback, and the checks read the results, the bytes in flight and
 * the log. Each fixture test gets a fresh adapter, whose unwrapper, receive-time offset and last
 * acknowledged number carry over from call to call, so the order of sends and reports within a
 * test matters. The last test covers the congestion control handler and needs no fixture.
 */
#include "googcc/native/feedback/transport_feedback_adapter.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "googcc/native/extra/modules/congestion_controller/rtp/control_handler.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

constexpr uint32_t kSsrc = 0x1000;
constexpr uint32_t kRtxSsrc = 0x2000;
constexpr size_t kOverhead = 28;

// One sent packet's identity for the fixture.
struct Send {
  uint16_t transport_seq;
  uint16_t rtp_seq;
  uint32_t ssrc = kSsrc;
  RtpPacketMediaType type = RtpPacketMediaType::kVideo;
  std::optional<uint32_t> original_ssrc = std::nullopt;
};

class TransportFeedbackAdapterTest : public ::testing::Test {
 protected:
  // Adds and reports the write of one packet of 100 payload bytes at now.
  std::optional<SentPacket> SendPacket(const Send& send) {
    RtpPacketToSend packet;
    packet.SetSsrc(send.ssrc);
    packet.SetSequenceNumber(send.rtp_seq);
    packet.SetPayloadSize(100);
    packet.set_packet_type(send.type);
    packet.set_transport_sequence_number(send.transport_seq);
    if (send.original_ssrc) packet.set_original_ssrc(*send.original_ssrc);
    adapter_.AddPacket(packet, PacedPacketInfo(), kOverhead, now_);
    // The write report carries the raw 16-bit number; the adapter unwraps it again with a step of
    // 0 and finds the entry just added.
    return adapter_.ProcessSentPacket(SentPacketInfo(send.transport_seq, now_.ms()));
  }

  // A report from base_seq to the last arrival; arrivals are (sequence,
  // time after the reference time).
  static rtcp::TransportFeedback Report(uint16_t base_seq, Timestamp reference,
                                        const std::vector<std::pair<uint16_t, TimeDelta>>& arrivals) {
    // A number skipped between the base and the last arrival is reported lost, as 11 is when only
    // 10 and 12 arrive.
    rtcp::TransportFeedback feedback;
    feedback.SetBase(base_seq, reference);
    for (const auto& [seq, after] : arrivals) EXPECT_TRUE(feedback.AddReceivedPacket(seq, reference + after));
    return feedback;
  }

  static std::vector<int64_t> Sequences(const TransportPacketsFeedback& feedback) {
    std::vector<int64_t> out;
    out.reserve(feedback.packet_feedbacks.size());
    for (const PacketResult& result : feedback.packet_feedbacks) out.push_back(result.sent_packet.sequence_number);
    return out;
  }

  TransportFeedbackAdapter adapter_;
  Timestamp now_ = Timestamp::Millis(10'000);
  // The 12 bytes are the fixed RTP header; with 100 of payload and 28 of overhead a packet counts
  // 140 bytes.
  static constexpr DataSize kPacketSize = DataSize::Bytes(12 + 100 + kOverhead);
};

TEST_F(TransportFeedbackAdapterTest, SequenceNumbersUnwrapForwardAcross65535) {
  // 0 follows 65535 by a step of 1 and becomes 65536. Reporting 65535 then steps the shared
  // unwrapper back by 1, and reporting 0 steps it forward again.
  ASSERT_TRUE(SendPacket({65535, 1}));
  ASSERT_TRUE(SendPacket({0, 2}));
  const Timestamp reference = Timestamp::Millis(64'000);
  const auto first = adapter_.ProcessTransportFeedback(Report(65535, reference, {{65535, TimeDelta::Millis(3)}}), now_);
  const auto second = adapter_.ProcessTransportFeedback(Report(0, reference, {{0, TimeDelta::Millis(4)}}), now_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Sequences(*first), (std::vector<int64_t>{65535}));
  EXPECT_EQ(Sequences(*second), (std::vector<int64_t>{65536}));
  // Both reports have the same base time, so the second delta is 0 and the offset stays at now_.
  EXPECT_EQ(first->packet_feedbacks[0].receive_time, now_ + TimeDelta::Millis(3));
  EXPECT_EQ(second->packet_feedbacks[0].receive_time, now_ + TimeDelta::Millis(4));
  EXPECT_EQ(second->packet_feedbacks[0].rtp_info->rtp_sequence_number, 2);
}

TEST_F(TransportFeedbackAdapterTest, LostThenReceivedAndReceivedTwice) {
  for (uint16_t seq = 10; seq < 13; ++seq) ASSERT_TRUE(SendPacket({seq, seq}));
  EXPECT_EQ(adapter_.GetOutstandingData(), kPacketSize * 3);
  const Timestamp reference = Timestamp::Millis(640);

  // 11 lost: it leaves the bytes in flight like the others but stays
  // matchable.
  const auto first = adapter_.ProcessTransportFeedback(
      Report(10, reference, {{10, TimeDelta::Millis(1)}, {12, TimeDelta::Millis(2)}}), now_);
  ASSERT_TRUE(first);
  ASSERT_EQ(Sequences(*first), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_TRUE(first->packet_feedbacks[0].IsReceived());
  EXPECT_FALSE(first->packet_feedbacks[1].IsReceived());
  EXPECT_TRUE(first->packet_feedbacks[2].IsReceived());
  EXPECT_EQ(first->data_in_flight, DataSize::Zero());
  EXPECT_EQ(adapter_.GetOutstandingData(), DataSize::Zero());

  // 11 is below the last acknowledged 12, so nothing is swept and its bytes are not taken off
  // again. The entry kept after the loss is matched and, now received, erased.
  const auto recovered = adapter_.ProcessTransportFeedback(Report(11, reference, {{11, TimeDelta::Millis(5)}}), now_);
  ASSERT_TRUE(recovered);
  ASSERT_EQ(Sequences(*recovered), (std::vector<int64_t>{11}));
  EXPECT_TRUE(recovered->packet_feedbacks[0].IsReceived());

  // Reported received again: no result, one failed lookup.
  ScopedLogCapture log;
  // Two messages are expected: one from the lookup of 11 and one summary for the report, which
  // uses the singular for a count of 1.
  EXPECT_FALSE(adapter_.ProcessTransportFeedback(Report(11, reference, {{11, TimeDelta::Millis(5)}}), now_));
  EXPECT_EQ(log.Count("Failed to lookup send time for packet with 11. Send time history too small or packet was "
                      "reported as received twice."),
            1);
  EXPECT_EQ(log.Count("Failed to lookup send time for 1 packet. Packets reordered or send time history too small?"), 1);
}

TEST_F(TransportFeedbackAdapterTest, OneRtpPacketUnderTwoTransportSequencesMarksBothAmbiguous) {
  ASSERT_TRUE(SendPacket({1, 500}));
  ASSERT_TRUE(SendPacket({2, 501}));
  ASSERT_TRUE(SendPacket({3, 500}));  // the same RTP packet again
  // Retransmissions: on the media SSRC itself (ambiguous) and on RTX with
  // the original SSRC named (not).
  ASSERT_TRUE(SendPacket({4, 502, kSsrc, RtpPacketMediaType::kRetransmission}));
  ASSERT_TRUE(SendPacket({5, 503, kRtxSsrc, RtpPacketMediaType::kRetransmission, kSsrc}));
  const Timestamp reference = Timestamp::Millis(64);
  const auto feedback = adapter_.ProcessTransportFeedback(Report(1, reference,
                                                                 {{1, TimeDelta::Millis(1)},
                                                                  {2, TimeDelta::Millis(2)},
                                                                  {3, TimeDelta::Millis(3)},
                                                                  {4, TimeDelta::Millis(4)},
                                                                  {5, TimeDelta::Millis(5)}}),
                                                          now_);
  ASSERT_TRUE(feedback);
  ASSERT_EQ(feedback->packet_feedbacks.size(), 5u);
  std::vector<bool> ambiguous;
  for (const PacketResult& result : feedback->packet_feedbacks) ambiguous.push_back(result.ambiguous_receive_time);
  // 1 and 3 share RTP number 500, and 4 is a retransmission that names no original SSRC. 2 is the
  // only copy of 501, and 5 names kSsrc while it is sent on kRtxSsrc.
  EXPECT_EQ(ambiguous, (std::vector<bool>{true, false, true, true, false}));
  EXPECT_TRUE(feedback->packet_feedbacks[4].rtp_info->is_retransmission);
  EXPECT_EQ(feedback->packet_feedbacks[4].rtp_info->ssrc, kRtxSsrc);
}

TEST_F(TransportFeedbackAdapterTest, ReceiveTimeBaseFollowsTheReferenceTimeAcrossItsWrap) {
  for (uint16_t seq = 0; seq < 3; ++seq) ASSERT_TRUE(SendPacket({seq, seq}));
  // 64 ms before the wrap, so the second report's base sits right on it and the third's 64 ms past
  // it.
  const Timestamp near_wrap = Timestamp::Zero() + rtcp::TransportFeedback::kTimeWrapPeriod - TimeDelta::Millis(64);
  const Timestamp receive = Timestamp::Millis(50'000);
  const auto first = adapter_.ProcessTransportFeedback(Report(0, near_wrap, {{0, TimeDelta::Millis(2)}}), receive);
  // 64 ms later by reference time; the local receive time is ignored.
  const auto second = adapter_.ProcessTransportFeedback(
      Report(1, near_wrap + TimeDelta::Millis(64), {{1, TimeDelta::Millis(2)}}), receive + TimeDelta::Millis(500));
  // Past the 24-bit wrap: still a 64 ms step forward.
  const auto third = adapter_.ProcessTransportFeedback(
      Report(2, near_wrap + TimeDelta::Millis(128), {{2, TimeDelta::Millis(2)}}), receive);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->packet_feedbacks[0].receive_time, receive + TimeDelta::Millis(2));
  // 64 ms of base step plus the packet's own 2 ms; the third report adds another 64 to reach 130.
  EXPECT_EQ(second->packet_feedbacks[0].receive_time, receive + TimeDelta::Millis(66));
  EXPECT_EQ(third->packet_feedbacks[0].receive_time, receive + TimeDelta::Millis(130));
  EXPECT_EQ(second->feedback_time, receive + TimeDelta::Millis(500));
}

TEST_F(TransportFeedbackAdapterTest, BaseTimeSteppingBackPastTheOffsetRestartsAtTheReceiveTime) {
  for (uint16_t seq = 0; seq < 2; ++seq) ASSERT_TRUE(SendPacket({seq, seq}));
  // References on whole 64 ms ticks, so arrivals are exact.
  const Timestamp reference = Timestamp::Millis(64 * 1000);
  const Timestamp receive = Timestamp::Millis(1'000);
  // The first report sets the offset to 1000 ms. A step back of up to that much would only lower
  // the offset; a larger one would make it negative.
  ASSERT_TRUE(adapter_.ProcessTransportFeedback(Report(0, reference, {{0, TimeDelta::Zero()}}), receive));
  ScopedLogCapture log;
  // 64 * 40 is 2560 ms back, more than the offset of 1000, so the offset restarts at 1007 and the
  // 1 ms delta gives 1008, which is receive plus 8.
  const auto back = adapter_.ProcessTransportFeedback(
      Report(1, reference - TimeDelta::Millis(64 * 40), {{1, TimeDelta::Millis(1)}}), receive + TimeDelta::Millis(7));
  ASSERT_TRUE(back);
  EXPECT_EQ(log.Count("Unexpected feedback timestamp received."), 1);
  EXPECT_EQ(back->packet_feedbacks[0].receive_time, receive + TimeDelta::Millis(8));
}

TEST_F(TransportFeedbackAdapterTest, UntrackedSendsJoinTheNextTrackedPacketsPriorUnackedData) {
  // packet_id stays at -1 and included_in_feedback at false, which together lead to the untracked
  // branch.
  SentPacketInfo untracked;
  untracked.send_time_ms = now_.ms();
  untracked.info.included_in_allocation = true;
  untracked.info.packet_size_bytes = 300;
  EXPECT_FALSE(adapter_.ProcessSentPacket(untracked));
  untracked.info.packet_size_bytes = 200;
  EXPECT_FALSE(adapter_.ProcessSentPacket(untracked));
  const auto sent = SendPacket({7, 7});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->prior_unacked_data, DataSize::Bytes(500));
  EXPECT_EQ(sent->size, kPacketSize);
  EXPECT_EQ(sent->data_in_flight, kPacketSize);  // untracked bytes are not in flight
  // A repeated write report returns nothing and does not count twice.
  EXPECT_FALSE(adapter_.ProcessSentPacket(SentPacketInfo(7, now_.ms())));
  EXPECT_EQ(adapter_.GetOutstandingData(), kPacketSize);
  const auto next = SendPacket({8, 8});
  ASSERT_TRUE(next);
  // Packet 7 took the waiting bytes and reset the sum to zero.
  EXPECT_EQ(next->prior_unacked_data, DataSize::Zero());
}

TEST_F(TransportFeedbackAdapterTest, FeedbackForUnsentOrUnknownPacketsGivesNothing) {
  RtpPacketToSend packet;
  packet.set_transport_sequence_number(1);
  adapter_.AddPacket(packet, PacedPacketInfo(), kOverhead, now_);  // never reported written
  ScopedLogCapture log;
  // All three lookups fail, so the result list is empty and the report as a whole returns nothing.
  EXPECT_FALSE(adapter_.ProcessTransportFeedback(
      Report(1, Timestamp::Millis(64), {{1, TimeDelta::Millis(1)}, {3, TimeDelta::Millis(2)}}), now_));
  // 2 and 3 were never added; 1 was added but not written.
  EXPECT_EQ(log.Count("Failed to lookup send time for 3 packets."), 1);
}

TEST_F(TransportFeedbackAdapterTest, HistoryOlderThanSixtySecondsLeavesFlightAndMatching) {
  ASSERT_TRUE(SendPacket({1, 1}));
  now_ += TimeDelta::Seconds(60);
  ASSERT_TRUE(SendPacket({2, 2}));  // exactly 60 s: the first stays
  EXPECT_EQ(adapter_.GetOutstandingData(), kPacketSize * 2);
  now_ += TimeDelta::Micros(1);
  ASSERT_TRUE(SendPacket({3, 3}));  // now the first is more than 60 s old
  // Adding 3 drops 1 and its 140 bytes before 3 itself is counted, so the total is again two
  // packets.
  EXPECT_EQ(adapter_.GetOutstandingData(), kPacketSize * 2);
  const auto feedback = adapter_.ProcessTransportFeedback(
      Report(1, Timestamp::Millis(64), {{1, TimeDelta::Millis(1)}, {2, TimeDelta::Millis(2)}}), now_);
  ASSERT_TRUE(feedback);
  // 1 is reported received but has no entry left; the report still succeeds with 2 alone.
  EXPECT_EQ(Sequences(*feedback), (std::vector<int64_t>{2}));
  EXPECT_EQ(feedback->data_in_flight, kPacketSize);
}

TEST(CongestionControlHandlerTest, LongPacerQueuePausesTheEncoderOnce) {
  ScopedLogCapture log;
  CongestionControlHandler handler;
  EXPECT_FALSE(handler.GetUpdate());
  TargetTransferRate target;
  target.at_time = Timestamp::Millis(1);
  target.target_rate = DataRate::KilobitsPerSec(800);
  handler.SetTargetRate(target);
  handler.SetPacerQueue(TimeDelta::Millis(2000));
  // The first update comes through with the queue at exactly 2000 ms; the pause shows only above
  // that, at 2001.
  ASSERT_TRUE(handler.GetUpdate());
  EXPECT_FALSE(handler.GetUpdate());  // unchanged

  handler.SetPacerQueue(TimeDelta::Millis(2001));
  const auto paused = handler.GetUpdate();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->target_rate, DataRate::Zero());
  // The message gives the estimate of 800 kbps, not the zero rate that the update carries.
  EXPECT_EQ(log.Count("Bitrate estimate state changed, BWE: 800 kbps."), 1);
  // A changed round trip does not matter while the target is zero.
  target.network_estimate.round_trip_time = TimeDelta::Millis(90);
  handler.SetTargetRate(target);
  EXPECT_FALSE(handler.GetUpdate());
  EXPECT_EQ(log.Count("Bitrate estimate state changed"), 1);

  // Once the queue is short again, the last target of 800 kbps returns without another
  // SetTargetRate call.
  handler.SetPacerQueue(TimeDelta::Millis(10));
  const auto resumed = handler.GetUpdate();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->target_rate, DataRate::KilobitsPerSec(800));
  EXPECT_EQ(log.Count("Bitrate estimate state changed"), 2);

  // Losing the network also forces the rate to zero, though the queue is short and the target is
  // still 800 kbps.
  handler.SetNetworkAvailability(false);
  const auto unavailable = handler.GetUpdate();
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->target_rate, DataRate::Zero());
}

}  // namespace
}  // namespace webrtc
