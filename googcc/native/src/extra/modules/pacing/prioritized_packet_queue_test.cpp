/*
 * Checks the queue through its public methods: packets are pushed with chosen times, then drained
 * or removed, and the resulting order is compared as short names. No clock is involved; time moves
 * only through the timestamps passed in, which must not decrease within a test. Each test builds
 * its own queue, so none depends on another.
 */
#include "googcc/native/src/extra/modules/pacing/prioritized_packet_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace webrtc {
namespace {

// Name() turns 1 into A and 2 into B, so these values and the letters in the expected lists must
// change together.
constexpr uint32_t kSsrcA = 1;
constexpr uint32_t kSsrcB = 2;

std::unique_ptr<RtpPacketToSend> Packet(RtpPacketMediaType type, uint32_t ssrc, uint16_t seq, size_t payload = 100) {
  auto packet = std::make_unique<RtpPacketToSend>();
  // The type set first marks what the packet was before it became a retransmission; the test of
  // split retransmissions relies on it being video.
  if (type == RtpPacketMediaType::kRetransmission) packet->set_packet_type(RtpPacketMediaType::kVideo);
  packet->set_packet_type(type);
  packet->SetSsrc(ssrc);
  packet->SetSequenceNumber(seq);
  packet->SetPayloadSize(payload);
  return packet;
}

// "A1" names the packet of ssrc A with sequence number 1.
std::string Name(const RtpPacketToSend& packet) {
  return std::string(1, static_cast<char>('A' + packet.Ssrc() - 1)) + std::to_string(packet.SequenceNumber());
}

// Empties the queue, so checks on queued packets have to come before it.
std::vector<std::string> Drain(PrioritizedPacketQueue& queue) {
  std::vector<std::string> order;
  while (auto packet = queue.Pop()) order.push_back(Name(*packet));
  return order;
}

// All of A is pushed before B, so a plain FIFO would give A1, A2, A3 first. The alternation comes
// from Pop moving a stream to the back of its level after each packet.
TEST(PrioritizedPacketQueueTest, StreamsOfOneLevelAreServedRoundRobin) {
  PrioritizedPacketQueue queue(Timestamp::Zero());
  for (uint16_t seq = 1; seq <= 3; ++seq)
    queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcA, seq));
  for (uint16_t seq = 1; seq <= 3; ++seq)
    queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcB, seq));
  EXPECT_EQ(queue.SizeInPackets(), 6);
  // Six packets of the default 100 payload bytes.
  EXPECT_EQ(queue.SizeInPayloadBytes(), DataSize::Bytes(600));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"A1", "B1", "A2", "B2", "A3", "B3"}));
  EXPECT_TRUE(queue.Empty());
}

// The pushes run from the lowest priority to the highest, so the expected order can't come from
// the order of arrival.
TEST(PrioritizedPacketQueueTest, AudioThenRetransmissionsThenVideoThenPadding) {
  PrioritizedPacketQueue queue(Timestamp::Zero());
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kPadding, kSsrcB, 9));
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcA, 1));
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kRetransmission, kSsrcA, 7));
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kAudio, kSsrcB, 3));
  EXPECT_EQ(queue.SizeInPacketsPerRtpPacketMediaType()[static_cast<size_t>(RtpPacketMediaType::kPadding)], 1);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"B3", "A7", "A1", "B9"}));
}

// A1 arrives first but lands at level 2, and B2 lands at level 1, so B2 leaves first. The leading
// time still looks at both levels: min(2 ms, 1 ms) is 1 ms.
TEST(PrioritizedPacketQueueTest, SplitRetransmissionsPutAudioOnesFirst) {
  PrioritizedPacketQueue queue(Timestamp::Zero(), /*prioritize_audio_retransmission=*/true);
  queue.Push(Timestamp::Millis(1), Packet(RtpPacketMediaType::kRetransmission, kSsrcA, 1));  // was video
  // Built by hand because Packet() would mark the retransmission as one of video.
  auto audio_retransmission = std::make_unique<RtpPacketToSend>();
  audio_retransmission->set_packet_type(RtpPacketMediaType::kAudio);
  audio_retransmission->set_packet_type(RtpPacketMediaType::kRetransmission);
  audio_retransmission->SetSsrc(kSsrcB);
  audio_retransmission->SetSequenceNumber(2);
  queue.Push(Timestamp::Millis(2), std::move(audio_retransmission));
  EXPECT_EQ(queue.LeadingPacketEnqueueTimeForRetransmission(), Timestamp::Millis(1));
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"B2", "A1"}));
  EXPECT_EQ(queue.LeadingPacketEnqueueTimeForRetransmission(), Timestamp::PlusInfinity());
}

// Packet 1 waits 50 ms, sits through a pause of 100 ms, then waits 20 ms more, which makes 70.
// Packet 2 arrives as the pause ends and waits 20. Popping the first takes its 70 off the sum of
// 90 and leaves 20 for the other.
TEST(PrioritizedPacketQueueTest, PausedTimeAddsNoQueueTime) {
  PrioritizedPacketQueue queue(Timestamp::Zero());
  EXPECT_EQ(queue.AverageQueueTime(), TimeDelta::Zero());
  EXPECT_EQ(queue.OldestEnqueueTime(), Timestamp::MinusInfinity());
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcA, 1));
  queue.UpdateAverageQueueTime(Timestamp::Millis(50));
  EXPECT_EQ(queue.AverageQueueTime(), TimeDelta::Millis(50));
  queue.SetPauseState(true, Timestamp::Millis(50));
  queue.UpdateAverageQueueTime(Timestamp::Millis(150));
  EXPECT_EQ(queue.AverageQueueTime(), TimeDelta::Millis(50));
  queue.SetPauseState(false, Timestamp::Millis(150));
  queue.Push(Timestamp::Millis(150), Packet(RtpPacketMediaType::kVideo, kSsrcA, 2));
  queue.UpdateAverageQueueTime(Timestamp::Millis(170));
  EXPECT_EQ(queue.AverageQueueTime(), TimeDelta::Millis(45));  // (70 + 20) / 2
  EXPECT_EQ(queue.OldestEnqueueTime(), Timestamp::Zero());
  auto first = queue.Pop();
  EXPECT_EQ(first->time_in_send_queue(), TimeDelta::Millis(70));
  EXPECT_EQ(queue.AverageQueueTime(), TimeDelta::Millis(20));
  EXPECT_EQ(queue.OldestEnqueueTime(), Timestamp::Millis(150));
}

TEST(PrioritizedPacketQueueTest, RemovalBySsrcAndByPredicate) {
  PrioritizedPacketQueue queue(Timestamp::Zero());
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcA, 1));
  auto key = Packet(RtpPacketMediaType::kVideo, kSsrcA, 2);
  key->set_is_key_frame(true);
  queue.Push(Timestamp::Zero(), std::move(key));
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kRetransmission, kSsrcA, 3));
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcB, 4));
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcB, 5));
  EXPECT_TRUE(queue.HasKeyframePackets(kSsrcA));
  EXPECT_FALSE(queue.HasKeyframePackets(kSsrcB));

  // A predicate that matches nothing must leave the queue as it was; the removals below count on
  // all five packets still being there.
  EXPECT_TRUE(queue.RemovePacketsIf([](const RtpPacketToSend&) { return false; }).empty());
  std::vector<std::string> taken;
  for (auto& packet : queue.RemovePacketsIf([](const RtpPacketToSend& p) { return p.SequenceNumber() == 4; })) {
    taken.push_back(Name(*packet));
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"B4"}));

  std::vector<std::string> removed;
  for (auto& packet : queue.RemovePacketsForSsrc(kSsrcA)) removed.push_back(Name(*packet));
  // The retransmission level comes before the video level.
  EXPECT_EQ(removed, (std::vector<std::string>{"A3", "A1", "A2"}));
  EXPECT_FALSE(queue.HasKeyframePackets(kSsrcA));
  EXPECT_TRUE(queue.RemovePacketsForSsrc(99).empty());
  // B5 still comes out, which shows that stream B stayed listed after losing B4 and that the top
  // level moved from retransmissions to video once A was gone.
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"B5"}));
}

// The push at 150 ms leaves A1 in place, since 150 is within the video limit of 200. At 250 ms A1
// is over it, while A2 is only 100 ms old.
TEST(PrioritizedPacketQueueTest, PacketsOlderThanTheirLevelsTimeToLiveAreDropped) {
  PrioritizedPacketQueue queue(Timestamp::Zero(), false,
                               {.video_retransmission = TimeDelta::Millis(100), .video = TimeDelta::Millis(200)});
  queue.Push(Timestamp::Zero(), Packet(RtpPacketMediaType::kVideo, kSsrcA, 1));
  queue.Push(Timestamp::Millis(150), Packet(RtpPacketMediaType::kVideo, kSsrcA, 2));
  queue.Push(Timestamp::Millis(250), Packet(RtpPacketMediaType::kVideo, kSsrcA, 3));  // purges A1 (250 ms old)
  EXPECT_EQ(queue.SizeInPackets(), 2);
  EXPECT_EQ(Drain(queue), (std::vector<std::string>{"A2", "A3"}));
}

}  // namespace
}  // namespace webrtc
