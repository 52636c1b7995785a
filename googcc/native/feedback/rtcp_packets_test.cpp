/*
 * Runs byte messages through the RTCP readers and writers and checks the decoded fields, the
 * logged lines and the flushed bytes. The usual path is CommonHeader::Parse over the bytes, then
 * the message's own Parse over that header. Malformed input must be refused with its log line, and
 * an object that held an earlier message must come out empty. Builders are checked by parsing back
 * what they wrote, also with buffers too small for the whole message. The last two tests need no
 * header: they read a bare report block and convert compact time values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "googcc/native/feedback/rtcp_packet.h"
#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/reports/nack.h"
#include "googcc/native/reports/report_block.h"
#include "googcc/native/testing/log_capture.h"

namespace webrtc::rtcp {
namespace {

using tavric_googcc::testing::ScopedLogCapture;

// A transport feedback message for sender 1, media 2, with the given fixed
// fields and the bytes after them (chunks and deltas), header length derived
// from the payload and no padding.
std::vector<uint8_t> Twcc(uint16_t base, uint16_t count, uint32_t ref_ticks, const std::vector<uint8_t>& tail) {
  std::vector<uint8_t> payload = {0, 0, 0, 1, 0, 0, 0, 2};
  payload.push_back(static_cast<uint8_t>(base >> 8));
  payload.push_back(static_cast<uint8_t>(base));
  payload.push_back(static_cast<uint8_t>(count >> 8));
  payload.push_back(static_cast<uint8_t>(count));
  // The reference time is a 24-bit field, so bits of ref_ticks above that are dropped.
  payload.push_back(static_cast<uint8_t>(ref_ticks >> 16));
  payload.push_back(static_cast<uint8_t>(ref_ticks >> 8));
  payload.push_back(static_cast<uint8_t>(ref_ticks));
  payload.push_back(7);  // feedback count
  payload.insert(payload.end(), tail.begin(), tail.end());
  while (payload.size() % 4 != 0) payload.push_back(0);
  // 0x8F is version 2, no padding bit, format 15. The length field leaves out the header word, so
  // it equals the payload's word count. Only its low byte is filled in, which limits the payload
  // to 1020 bytes.
  std::vector<uint8_t> packet = {0x8F, 205, 0, static_cast<uint8_t>(payload.size() / 4)};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// Lost packets are listed too, with an infinite delta, so entries line up with consecutive
// sequence numbers.
std::vector<std::pair<uint16_t, TimeDelta>> AllPackets(const TransportFeedback& feedback) {
  std::vector<std::pair<uint16_t, TimeDelta>> out;
  feedback.ForAllPackets([&](uint16_t seq, TimeDelta delta) { out.emplace_back(seq, delta); });
  return out;
}

// The header points into bytes, which must stay alive until feedback has parsed it; a temporary
// passed as the argument does. False can come from either parser, so tests of a refusal also look
// at the log.
bool ParseTwcc(const std::vector<uint8_t>& bytes, TransportFeedback* feedback) {
  CommonHeader header;
  if (!header.Parse(bytes.data(), bytes.size())) return false;
  return feedback->Parse(header);
}

TEST(RtcpCommonHeaderTest, RefusesMalformedHeadersWithTheirExactLines) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string line;
  };
  // 0x80 is version 2 alone, 0xA0 adds the padding bit and 0x40 is version 1. The padding cases
  // carry a length that matches their size, since the size check runs first and would otherwise
  // refuse them.
  const std::vector<Case> cases = {
      {{0x80, 205, 0}, "Too little data (3 bytes) remaining in buffer to parse RTCP header (4 bytes)."},
      {{0x80}, "Too little data (1 byte) remaining in buffer to parse RTCP header (4 bytes)."},
      {{0x40, 205, 0, 0}, "Invalid RTCP header: Version must be 2 but was 1"},
      // Length announces 8 payload bytes, 4 are there.
      {{0x80, 205, 0, 2, 1, 2, 3, 4}, "Buffer too small (8 bytes) to fit an RtcpPacket with a header and 8 bytes."},
      {{0xA0, 205, 0, 0}, "Invalid RTCP header: Padding bit set but 0 payload size specified."},
      {{0xA0, 205, 0, 1, 1, 2, 3, 0}, "Invalid RTCP header: Padding bit set but 0 padding size specified."},
      {{0xA0, 205, 0, 1, 1, 2, 3, 5},
       "Invalid RTCP header: Too many padding bytes (5) for a packet payload size of 4 bytes."},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that the count of one line below covers this case alone.
    ScopedLogCapture log;
    CommonHeader header;
    EXPECT_FALSE(header.Parse(c.bytes.data(), c.bytes.size())) << c.line;
    ASSERT_EQ(log.messages().size(), 1u) << c.line;
    EXPECT_EQ(log.messages()[0], c.line);
  }
}

TEST(RtcpCommonHeaderTest, PaddingShrinksThePayloadAndNextPacketSkipsIt) {
  // Padding bit, format 15, 8-byte payload whose last byte says 5 bytes of
  // padding; a second packet follows.
  const std::vector<uint8_t> bytes = {0xAF, 205, 0, 2, 9, 8, 7, 0, 0, 0, 0, 5, 0x81, 201, 0, 0};
  CommonHeader header;
  ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(header.fmt(), 15);
  EXPECT_EQ(header.type(), 205);
  // The length field 2 announces 8 bytes. The final 5 counts itself as padding, which leaves 9, 8
  // and 7 as payload.
  EXPECT_EQ(header.payload_size_bytes(), 3u);
  EXPECT_EQ(header.padding_size(), 5u);
  EXPECT_EQ(header.packet_size(), 12u);
  EXPECT_EQ(header.payload()[0], 9);
  EXPECT_EQ(header.NextPacket(), bytes.data() + 12);
  CommonHeader next;
  // packet_size includes the padding: 4 + 3 + 5 = 12 of the 16 bytes. The four left are a complete
  // header with an empty payload.
  ASSERT_TRUE(next.Parse(header.NextPacket(), bytes.size() - header.packet_size()));
  EXPECT_EQ(next.type(), 201);
  EXPECT_EQ(next.count(), 1);
}

TEST(TransportFeedbackTest, RunOfOneByteDeltasGivesCumulativeArrivals) {
  // Status count 3, one run chunk of symbol 1 and length 3, deltas 4, 4, 4.
  TransportFeedback feedback;
  // 0x2003 in bits is 0 for a run, 01 for the symbol, then 13 bits of length, here 3.
  ASSERT_TRUE(ParseTwcc(Twcc(100, 3, 5, {0x20, 0x03, 4, 4, 4}), &feedback));
  EXPECT_EQ(feedback.sender_ssrc(), 1u);
  EXPECT_EQ(feedback.media_ssrc(), 2u);
  EXPECT_EQ(feedback.GetBaseSequence(), 100);
  EXPECT_EQ(feedback.GetFeedbackSequenceNumber(), 7);
  EXPECT_TRUE(feedback.IncludeTimestamps());
  // Five ticks of 64 ms are 320 ms, and BaseTime lies one whole wrap period above that.
  EXPECT_EQ(feedback.BaseTime(), Timestamp::Zero() + TransportFeedback::kTimeWrapPeriod + TimeDelta::Millis(320));
  // A delta of 4 units of 250 us is 1 ms, counted from the packet before, so the arrivals add up
  // to 1, 2 and 3 ms.
  const std::vector<std::pair<uint16_t, TimeDelta>> expected = {
      {100, TimeDelta::Millis(1)}, {101, TimeDelta::Millis(2)}, {102, TimeDelta::Millis(3)}};
  EXPECT_EQ(AllPackets(feedback), expected);
}

TEST(TransportFeedbackTest, RunLongerThanTheStatusCountYieldsOnlyTheCount) {
  TransportFeedback feedback;
  // Run of length 10 of symbol 1, status count 4: four deltas are read and
  // the message ends there (the trailing bytes are ignored).
  ASSERT_TRUE(ParseTwcc(Twcc(65534, 4, 0, {0x20, 0x0A, 1, 2, 3, 4, 99, 99, 99, 99, 99, 99}), &feedback));
  EXPECT_EQ(feedback.GetPacketStatusCount(), 4u);
  const auto packets = AllPackets(feedback);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].first, 65534);
  EXPECT_EQ(packets[2].first, 0);  // 16-bit wrap
  // The deltas 1 + 2 + 3 + 4 make 10 units of 250 us. The 26 bytes counted below are rounded up to
  // a multiple of four, giving 28.
  EXPECT_EQ(packets[3], std::make_pair(uint16_t{1}, TimeDelta::Micros(2500)));
  // 4 header + 16 fixed + 2 chunk + 4 deltas.
  EXPECT_EQ(feedback.BlockLength(), 28u);
}

TEST(TransportFeedbackTest, TooShortForItsDeltasReportsArrivalsWithoutTimes) {
  // Two-bit vector: received (1), lost (0), large (2); needs 3 delta bytes,
  // the payload has 2 after the chunk.
  TransportFeedback feedback;
  // 0xD2 is 1101 0010: a vector chunk, two-bit symbols, then 01, 00 and 10. Twcc fills the 18
  // payload bytes up to 20, and those two zeros are all that follows the chunk.
  ASSERT_TRUE(ParseTwcc(Twcc(10, 3, 0, {0xD2, 0x00}), &feedback));
  EXPECT_FALSE(feedback.IncludeTimestamps());
  // Without times a received packet has delta zero and a lost one stays infinite, so
  // IncludeTimestamps is what tells this zero from a measured one.
  const std::vector<std::pair<uint16_t, TimeDelta>> expected = {
      {10, TimeDelta::Zero()}, {11, TimeDelta::PlusInfinity()}, {12, TimeDelta::Zero()}};
  EXPECT_EQ(AllPackets(feedback), expected);
}

TEST(TransportFeedbackTest, HostileMessagesAreRefusedAndLeaveNoPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string line;
  };
  // The first case has runs of 10 and 3 for a count of 30; in the second, 0x3FFF is a run of 8191
  // for a count of 65535. 0xF000 is a two-bit vector that starts with symbol 3, at base sequence
  // 5, the number its log line names.
  const std::vector<Case> cases = {
      {"status count past the chunks", Twcc(0, 30, 0, {0x20, 0x0A, 0x20, 0x03}),
       "Buffer overflow while parsing packet."},
      {"status count 65535 with one chunk", Twcc(0, 0xFFFF, 0, {0x3F, 0xFF}), "Buffer overflow while parsing packet."},
      {"empty", Twcc(0, 0, 0, {0x20, 0x01}), "Empty feedback messages not allowed."},
      {"invalid symbol", Twcc(5, 2, 0, {0xF0, 0x00, 1, 0, 0}), "Invalid delta_size for seq_no 5"},
  };
  for (const Case& c : cases) {
    // A good message first, so that a refusal must also forget its packets.
    TransportFeedback feedback;
    ASSERT_TRUE(ParseTwcc(Twcc(100, 3, 5, {0x20, 0x03, 4, 4, 4}), &feedback));
    ScopedLogCapture log;
    EXPECT_FALSE(ParseTwcc(c.bytes, &feedback)) << c.name;
    EXPECT_EQ(log.Count(c.line), 1) << c.name;
    EXPECT_TRUE(feedback.GetReceivedPackets().empty()) << c.name;
    EXPECT_TRUE(AllPackets(feedback).empty()) << c.name;
  }

  // A payload shorter than the fixed fields.
  const std::vector<uint8_t> short_payload = {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};
  CommonHeader header;
  // The common header is consistent, with 4 words for 16 bytes, so it parses. The refusal must
  // come from the feedback parser, whose fixed fields and first chunk need 18.
  ASSERT_TRUE(header.Parse(short_payload.data(), short_payload.size()));
  ScopedLogCapture log;
  TransportFeedback feedback;
  // Filled first, so that the empty list below shows that this early refusal clears old packets as
  // well.
  ASSERT_TRUE(ParseTwcc(Twcc(100, 3, 5, {0x20, 0x03, 4, 4, 4}), &feedback));
  EXPECT_FALSE(feedback.Parse(header));
  EXPECT_TRUE(AllPackets(feedback).empty());
  EXPECT_EQ(log.Count("Buffer too small (16 bytes) to fit a FeedbackPacket. Minimum size = 18"), 1);
}

TEST(TransportFeedbackTest, BuiltMessagesParseBackToTheSameArrivals) {
  // Arrivals with gaps, reordering-sized negative deltas, deltas above one
  // byte and a sequence wrap; long runs and mixed vectors both occur.
  const Timestamp base_time = Timestamp::Millis(123'456);
  std::vector<std::pair<uint16_t, Timestamp>> arrivals;
  Timestamp at = base_time + TimeDelta::Micros(750);
  uint16_t seq = 65'500;
  for (int i = 0; i < 400; ++i) {
    arrivals.emplace_back(seq, at);
    // A step of 3 leaves two sequence numbers unreported, which the message must carry as lost.
    seq = static_cast<uint16_t>(seq + ((i % 37 == 5) ? 3 : 1));
    // In units of 250 us, -1000 us is -4, 90,000 us is 360 and needs two bytes, and the others are
    // 0 to 4. The negative step is tested first and wins when both conditions hold.
    const int64_t step_us = (i % 50 == 10) ? -1'000 : (i % 23 == 0 ? 90'000 : 250 * (i % 5));
    at += TimeDelta::Micros(step_us);
  }
  // A long run of losses, then one more packet.
  seq = static_cast<uint16_t>(seq + 9000);
  // seq already stood one past the last arrival, so 9000 numbers are lost, more than the 8191 that
  // one run chunk can count.
  arrivals.emplace_back(seq, at + TimeDelta::Millis(5));

  TransportFeedback built;
  built.SetSenderSsrc(0xAABBCCDD);
  built.SetMediaSsrc(0x11223344);
  built.SetBase(65'500, base_time);
  built.SetFeedbackSequenceNumber(42);
  for (const auto& [number, time] : arrivals) ASSERT_TRUE(built.AddReceivedPacket(number, time));

  const std::vector<uint8_t> bytes = built.Build();
  // Build trims its buffer to what Create wrote, so equal sizes show that BlockLength predicted it
  // exactly.
  ASSERT_EQ(bytes.size(), built.BlockLength());
  ASSERT_EQ(bytes.size() % 4, 0u);
  TransportFeedback parsed;
  ASSERT_TRUE(ParseTwcc(bytes, &parsed));
  EXPECT_EQ(parsed.sender_ssrc(), 0xAABBCCDDu);
  EXPECT_EQ(parsed.media_ssrc(), 0x11223344u);
  EXPECT_EQ(parsed.GetFeedbackSequenceNumber(), 42);
  EXPECT_EQ(parsed.GetBaseTimeTicks(), built.GetBaseTimeTicks());
  EXPECT_EQ(parsed.GetPacketStatusCount(), built.GetPacketStatusCount());
  EXPECT_EQ(parsed.BlockLength(), built.BlockLength());
  // Compared with the builder's own list, not with arrivals, because both lists include the lost
  // packets.
  EXPECT_EQ(AllPackets(parsed), AllPackets(built));

  // Every arrival within a quarter millisecond of its true time.
  std::vector<Timestamp> times;
  parsed.ForAllPackets([&](uint16_t, TimeDelta delta) {
    // Lost entries are skipped, so that times and arrivals share an index.
    if (delta.IsFinite()) times.push_back(parsed.BaseTime() + delta);
  });
  ASSERT_EQ(times.size(), arrivals.size());
  // The builder's reference time is the base rounded down to 64 ms.
  const Timestamp reference = Timestamp::Millis(int64_t{parsed.GetBaseTimeTicks()} * 64);
  for (size_t i = 0; i < arrivals.size(); ++i) {
    // Each side is measured from its own base, because BaseTime carries the extra wrap period and
    // the true arrival times do not.
    const TimeDelta error = (times[i] - parsed.BaseTime()) - (arrivals[i].second - reference);
    // 125 us is half a unit, the most that rounding to the nearest one can be off.
    EXPECT_LE(error.us() < 0 ? -error.us() : error.us(), 125) << i;
  }
}

TEST(TransportFeedbackTest, BuilderRefusesADeltaBeyondSixteenBits) {
  TransportFeedback built;
  built.SetBase(1, Timestamp::Millis(64));
  ASSERT_TRUE(built.AddReceivedPacket(1, Timestamp::Millis(64)));
  const size_t length = built.BlockLength();
  // 32,768 ticks of 250 us is one past the largest signed delta.
  EXPECT_FALSE(built.AddReceivedPacket(5, Timestamp::Millis(64) + TimeDelta::Micros(250 * 32'768)));
  // A refused packet must not leave its gap behind either: sequence numbers 2 to 4 may not have
  // been added as lost.
  EXPECT_EQ(built.GetPacketStatusCount(), 1u);
  EXPECT_EQ(built.BlockLength(), length);
  EXPECT_TRUE(built.AddReceivedPacket(5, Timestamp::Millis(64) + TimeDelta::Micros(250 * 32'767)));
  // Packets 1 and 5 are received, and 2, 3 and 4 now count as lost.
  EXPECT_EQ(built.GetPacketStatusCount(), 5u);
}

TEST(TransportFeedbackTest, BaseDeltaTakesTheShortStepAcrossTheReferenceWrap) {
  TransportFeedback before;
  before.SetBase(0, Timestamp::Zero() + TransportFeedback::kTimeWrapPeriod - TimeDelta::Millis(64));
  TransportFeedback after;
  after.SetBase(0, Timestamp::Zero() + TransportFeedback::kTimeWrapPeriod + TimeDelta::Millis(64));
  // Ticks are 64 ms in a 24-bit counter, so one tick before the wrap is its highest value and one
  // after it is 1.
  EXPECT_EQ(before.GetBaseTimeTicks(), (1 << 24) - 1);
  EXPECT_EQ(after.GetBaseTimeTicks(), 1);
  // From 2^24 - 1 to 1 is two ticks forward, 128 ms. Plain subtraction would give nearly a whole
  // wrap period backwards.
  EXPECT_EQ(after.GetBaseDelta(before.BaseTime()), TimeDelta::Millis(128));
  EXPECT_EQ(before.GetBaseDelta(after.BaseTime()), TimeDelta::Millis(-128));
  // The result is this base minus the given time, so an infinite argument comes back with the
  // opposite sign.
  EXPECT_EQ(after.GetBaseDelta(Timestamp::MinusInfinity()), TimeDelta::PlusInfinity());
  EXPECT_EQ(after.GetBaseDelta(Timestamp::PlusInfinity()), TimeDelta::MinusInfinity());
}

TEST(TransportFeedbackTest, CreateFlushesWhatWasWrittenWhenTheMessageDoesNotFit) {
  TransportFeedback built;
  built.SetBase(0, Timestamp::Zero());
  ASSERT_TRUE(built.AddReceivedPacket(0, Timestamp::Millis(1)));
  std::vector<uint8_t> buffer(40, 0xEE);
  std::vector<std::vector<uint8_t>> flushed;
  const auto callback = [&](std::span<const uint8_t> bytes) { flushed.emplace_back(bytes.begin(), bytes.end()); };
  size_t index = 0;
  // The message is 4 + 16 + 2 + 1 bytes, rounded up to 24, so a limit of 23 is one short.
  EXPECT_FALSE(built.Create(buffer.data(), &index, built.BlockLength() - 1, callback));  // nothing to flush
  index = 20;  // pretend an earlier message sits in the buffer
  // 20 + 24 exceeds 30, so the 20 bytes are flushed and the message is written from the start,
  // where 24 fit.
  ASSERT_TRUE(built.Create(buffer.data(), &index, 30, callback));
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].size(), 20u);
  EXPECT_EQ(index, built.BlockLength());
  EXPECT_FALSE(TransportFeedback().Create(buffer.data(), &index, buffer.size(), callback));  // empty
}

TEST(NackTest, ParsesItemsAndWrapsTheBitmaskPastSixtyFiveThousand) {
  const std::vector<uint8_t> bytes = {0x81, 205, 0,    4,    0,    0,    0,    1,    0,    0,
                                      0,    2,   0xFF, 0xFF, 0x00, 0x01, 0x00, 0x10, 0x80, 0x00};
  CommonHeader header;
  ASSERT_TRUE(header.Parse(bytes.data(), bytes.size()));
  Nack nack;
  ASSERT_TRUE(nack.Parse(header));
  // Mask bit n names the id n + 1 after the item's own. Item 65535 with mask 0x0001 adds 0 by
  // wrapping, and item 16 with mask 0x8000 adds 32.
  EXPECT_EQ(nack.packet_ids(), (std::vector<uint16_t>{65535, 0, 16, 32}));

  // Eight payload bytes hold the SSRC pair and no item. The same nack object is reused, so its
  // four earlier ids must go.
  const std::vector<uint8_t> short_nack = {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  ASSERT_TRUE(header.Parse(short_nack.data(), short_nack.size()));
  ScopedLogCapture log;
  EXPECT_FALSE(nack.Parse(header));
  EXPECT_TRUE(nack.packet_ids().empty());
  EXPECT_EQ(log.Count("Payload length 8 is too small for a Nack."), 1);
}

TEST(NackTest, BuiltListsRoundTripAndSplitAcrossSmallBuffers) {
  std::vector<uint16_t> lost;
  uint16_t id = 65'000;
  // Steps of 1 and 7 let some ids share a 16-bit mask while others start a new item, and 200 ids
  // from 65,000 run past the wrap.
  for (int i = 0; i < 200; ++i, id = static_cast<uint16_t>(id + ((id % 3 == 0) ? 1 : 7))) lost.push_back(id);
  Nack built;
  built.SetSenderSsrc(3);
  built.SetMediaSsrc(4);
  built.SetPacketIds(lost);

  const std::vector<uint8_t> whole = built.Build();
  ASSERT_EQ(whole.size(), built.BlockLength());
  CommonHeader header;
  ASSERT_TRUE(header.Parse(whole.data(), whole.size()));
  EXPECT_EQ(header.packet_size(), whole.size());
  Nack parsed;
  ASSERT_TRUE(parsed.Parse(header));
  EXPECT_EQ(parsed.packet_ids(), lost);
  EXPECT_EQ(parsed.media_ssrc(), 4u);

  // A 40-byte buffer carries at most 7 items per message; the messages
  // together list every id, in order.
  std::vector<uint8_t> buffer(40);
  // Header and SSRC pair take 12 of the 40 bytes; the other 28 hold seven items of four.
  std::vector<uint16_t> collected;
  size_t messages = 0;
  // A failed ASSERT_TRUE returns from the lambda only, so it ends this walk while the test goes
  // on.
  const auto collect = [&](std::span<const uint8_t> bytes) {
    const uint8_t* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      CommonHeader part;
      ASSERT_TRUE(part.Parse(at, left));
      Nack piece;
      ASSERT_TRUE(piece.Parse(part));
      collected.insert(collected.end(), piece.packet_ids().begin(), piece.packet_ids().end());
      ++messages;
      // Parse has checked the packet against left, so this cannot go below zero.
      left -= part.packet_size();
      at = part.NextPacket();
    }
  };
  size_t index = 0;
  ASSERT_TRUE(built.Create(buffer.data(), &index, buffer.size(), collect));
  // Create hands over only the buffers it had to flush. The last messages remain in buffer up to
  // index, and without this call their ids would be missing.
  collect(std::span<const uint8_t>(buffer.data(), index));
  EXPECT_EQ(collected, lost);
  EXPECT_GT(messages, 1u);

  size_t tiny_index = 0;
  // The smallest message is 12 bytes plus one item, 16 in all.
  EXPECT_FALSE(built.Create(buffer.data(), &tiny_index, 15, collect));
}

TEST(ReportBlockTest, ReadsFieldsAndSignExtendsCumulativeLoss) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 0x40, 0xFF, 0xFF, 0xFE, 0, 1, 0,    2,
                                      0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0x80, 0};
  ReportBlock block;
  ASSERT_TRUE(block.Parse(bytes.data(), bytes.size()));
  EXPECT_EQ(block.source_ssrc(), 0x01020304u);
  EXPECT_EQ(block.fraction_lost(), 0x40);
  // The field is 24 bits wide: 0xFFFFFE is -2 only if its top bit is extended, otherwise it would
  // read as 16,777,214.
  EXPECT_EQ(block.cumulative_lost(), -2);
  EXPECT_EQ(block.extended_high_seq_num(), 0x00010002u);
  EXPECT_EQ(block.jitter(), 9u);
  EXPECT_EQ(block.last_sr(), 0xAABBCCDDu);
  EXPECT_EQ(block.delay_since_last_sr(), 0x8000u);

  ScopedLogCapture log;
  // One byte less than a block, although the array behind it is complete: the size argument alone
  // decides.
  EXPECT_FALSE(block.Parse(bytes.data(), 23));
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].severity, LS_ERROR);
  EXPECT_EQ(log.messages()[0], "Report Block should be 24 bytes long");
}

TEST(CompactNtpTest, RoundTripIsAtLeastOneMillisecond) {
  // Values count 1/65536 s, so 0x8000 is half a second and 0x100 is 3906.25 us, given as 3906.
  // 0x41 is about 992 us and comes out as the 1 ms minimum, as does 0. Values above 0x80000000
  // also give 1 ms, while 0x80000000 itself is still 32,768 s.
  const std::vector<std::pair<uint32_t, TimeDelta>> cases = {
      {0x00010000, TimeDelta::Seconds(1)}, {0x00008000, TimeDelta::Millis(500)},
      {0x00000041, TimeDelta::Millis(1)},  {0x00000100, TimeDelta::Micros(3906)},
      {0, TimeDelta::Millis(1)},           {0xFFFFFFFF, TimeDelta::Millis(1)},
      {0x80000001, TimeDelta::Millis(1)},  {0x80000000, TimeDelta::Seconds(32768)},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(CompactNtpRttToTimeDelta(value), expected) << value;
}

}  // namespace
}  // namespace webrtc::rtcp
