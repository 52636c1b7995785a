/*
 * Checks the RTCP reader and writer against hand-written bytes and against each other. Two tests
 * begin with a wire image, parse it, compare fields and then require the rewritten bytes to be
 * identical; another begins with values, writes them and compares what is read back. The rest
 * cover the expansion of NACK masks, input that must be refused, and values too large for their
 * wire fields. The tests share no state, and the helpers only build input.
 */
#include "platform/webrtc/rtcp/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::webrtc::rtcp {
namespace {

// The values probe field widths and signs: -3 travels as the 24-bit FF FF FD and must come back
// negative, and 65536 travels as 00 01 00 00, so a reader that mixed up byte order would not
// return it.
ReportBlock block(std::uint32_t ssrc) {
  return {.ssrc = ssrc,
          .fraction_lost = 25,
          .cumulative_lost = -3,
          .extended_highest_sequence = 0x00011234,
          .jitter = 77,
          .last_sender_report = 0xAABBCCDD,
          .delay_since_last_sender_report = 65536};
}

TEST(RtcpPacketTest, ReadsASenderReportByteForByte) {
  // SR from SSRC 1 with one report block about SSRC 2, then an RR with none.
  const Bytes wire = {0x81, 200,  0x00, 0x0C, 0,    0,    0, 1,    0xE0, 0,    0,    1, 0x80, 0,  0,
                      0,    0,    0,    0x30, 0x39, 0,    0, 0,    10,   0,    0,    4, 0,    0,  0,
                      0,    2,    25,   0xFF, 0xFF, 0xFD, 0, 1,    0x12, 0x34, 0,    0, 0,    77, 0xAA,
                      0xBB, 0xCC, 0xDD, 0,    1,    0,    0, 0x80, 201,  0x00, 0x01, 0, 0,    0,  9};
  // The first length field is 0x000C, or 12 words after the first, so the sender report takes 13 *
  // 4 = 52 bytes and the receiver report begins at byte 52 of 60.
  auto packets = parse_compound(wire);
  ASSERT_TRUE(packets) << packets.error().message;
  ASSERT_EQ(packets->size(), 2u);
  const auto& sr = std::get<SenderReport>((*packets)[0]);
  EXPECT_EQ(sr.ssrc, 1u);
  // The seconds word E0000001 must land in the high half and the fraction 80000000 in the low
  // half.
  EXPECT_EQ(sr.ntp_time, 0xE000000180000000ull);
  EXPECT_EQ(sr.rtp_time, 12345u);
  EXPECT_EQ(sr.packet_count, 10u);
  EXPECT_EQ(sr.octet_count, 1024u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0], block(2));
  EXPECT_EQ(std::get<ReceiverReport>((*packets)[1]).ssrc, 9u);
  auto again = marshal_compound(*packets);
  ASSERT_TRUE(again) << again.error().message;
  // Comparing bytes as well as fields catches a writer and a reader that make the same mistake.
  EXPECT_EQ(*again, wire);
}

TEST(RtcpPacketTest, EveryKindWritesAndReadsBack) {
  // The 40 statuses start at sequence number 65530, so the numbers wrap past 65535 inside the
  // packet. The reference time is negative to check that its sign survives.
  TransportFeedback fb{
      .sender_ssrc = 1, .media_ssrc = 0, .base_sequence = 65530, .reference_time = -2, .feedback_count = 9};
  // A mix that needs every chunk form: a long run, one-bit and two-bit vectors.
  for (int i = 0; i < 20; ++i) fb.statuses.push_back(PacketStatus::small_delta);
  // Gives five lost packets, at i = 0, 3, 6, 9 and 12, among nine small deltas. With only two
  // kinds of status, one bit per packet is enough.
  for (int i = 0; i < 14; ++i) fb.statuses.push_back(i % 3 ? PacketStatus::small_delta : PacketStatus::not_received);
  // Large deltas at i = 1 and 3 bring in a third kind of status, which one-bit symbols cannot
  // express.
  for (int i = 0; i < 5; ++i) fb.statuses.push_back(i % 2 ? PacketStatus::large_delta : PacketStatus::small_delta);
  fb.statuses.push_back(PacketStatus::not_received);
  // A received packet has exactly one delta and a lost one has none, so the deltas must follow the
  // order of the statuses. Here 32 small and 2 large ones make 34. The modulo keeps small deltas
  // within one unsigned byte, while -1000 needs the signed 16-bit form.
  for (PacketStatus s : fb.statuses) {
    if (s == PacketStatus::small_delta) fb.deltas.push_back(static_cast<std::int16_t>(fb.deltas.size() % 256));
    if (s == PacketStatus::large_delta) fb.deltas.push_back(-1000);
  }
  // The variants include optional parts both present and absent, such as a BYE with and without a
  // reason and an SDES chunk with no items. The last entry is payload feedback with format 15,
  // which must come back as an UnknownPacket with its body unchanged.
  const std::vector<Packet> all = {
      SenderReport{.ssrc = 5,
                   .ntp_time = 1,
                   .rtp_time = 2,
                   .packet_count = 3,
                   .octet_count = 4,
                   .reports = {block(6), block(7)},
                   .profile_extension = {1, 2, 3, 4}},
      ReceiverReport{.ssrc = 8, .reports = {block(9)}},
      SourceDescription{.chunks = {{.ssrc = 5, .items = {{1, "tavric-cname"}, {6, "x"}}}, {.ssrc = 6}}},
      Goodbye{.sources = {5, 6}, .reason = "closing"},
      Goodbye{.sources = {5}},
      Nack{.sender_ssrc = 1, .media_ssrc = 5, .pairs = {{100, 0x0005}, {65535, 0x8000}}},
      PictureLossIndication{.sender_ssrc = 1, .media_ssrc = 5},
      fb,
      UnknownPacket{.count = 15, .type = kPayloadFeedbackType, .body = {0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B'}},
  };
  auto wire = marshal_compound(all);
  ASSERT_TRUE(wire) << wire.error().message;
  // RTCP lengths count 32-bit words, so items of odd length, such as the SDES texts, have to be
  // padded by the writer.
  EXPECT_EQ(wire->size() % 4, 0u);
  auto back = parse_compound(*wire);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), all.size());
  // Compares by index, so the order of the packets is checked along with their content.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ((*back)[i], all[i]) << "packet " << i;
}

// In 0x20DD the top bit 0 marks a run, the next two bits 01 mean a small delta, and the low 13
// bits, 0x0DD, give the run of 221.
TEST(RtcpPacketTest, ReadsTheDraftsRunLengthChunk) {
  // 221 packets received with small deltas from 0x0100, reference time 5,
  // feedback 3, deltas 1, 2, 3...; one run-length chunk 0x20DD.
  Bytes wire = {0x8F, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x00, 0x00, 221, 0, 0, 5, 3, 0x20, 0xDD};
  for (int i = 0; i < 221; ++i) wire.push_back(static_cast<std::uint8_t>(i + 1));
  while (wire.size() % 4) wire.push_back(0);
  // 22 fixed bytes and 221 deltas make 243, one zero pads that to 244, and 244 / 4 - 1 gives a
  // length field of 60. It can only be filled in once the padding is there.
  std::size_t words = wire.size() / 4 - 1;
  wire[2] = static_cast<std::uint8_t>(words >> 8);
  wire[3] = static_cast<std::uint8_t>(words);
  auto p = parse_packet(wire);
  ASSERT_TRUE(p) << p.error().message;
  const auto& fb = std::get<TransportFeedback>(*p);
  EXPECT_EQ(fb.base_sequence, 0x0100);
  EXPECT_EQ(fb.reference_time, 5);
  EXPECT_EQ(fb.feedback_count, 3);
  ASSERT_EQ(fb.statuses.size(), 221u);
  // 221 is over 127, so this fails if small deltas are read as signed bytes.
  EXPECT_EQ(fb.deltas.back(), 221);
  auto again = marshal_compound(std::vector<Packet>{*p});
  ASSERT_TRUE(again);
  // Holds only if the writer also picks a single run chunk for 221 equal statuses and pads with
  // zeros.
  EXPECT_EQ(*again, wire);
}

TEST(RtcpPacketTest, NackMasksNameTheLostPackets) {
  Nack nack{.pairs = {{100, 0x0005}, {65534, 0x8001}}};
  // Bit n of the mask stands for the first number plus n + 1. 0x0005 adds 101 and 103 to 100;
  // 0x8001 adds 65535 and 65534 + 16, which wraps to 14.
  EXPECT_EQ(nack.lost_sequence_numbers(), (std::vector<std::uint16_t>{100, 101, 103, 65534, 65535, 14}));
  // A NACK without pairs is refused by the writer, just as the reader refuses one.
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{Nack{}}));
}

// Sets the length field from the real size, so that a case fails for its own defect and not for a
// wrong length. Needs at least four bytes, and a multiple of four, since the division drops a
// remainder.
Bytes with_length(Bytes b) {
  std::size_t words = b.size() / 4 - 1;
  b[2] = static_cast<std::uint8_t>(words >> 8);
  b[3] = static_cast<std::uint8_t>(words);
  return b;
}

TEST(RtcpPacketTest, RefusesHostileCompounds) {
  const Bytes rr = {0x80, 201, 0, 1, 0, 0, 0, 9};
  // Builds transport feedback with a 20-byte fixed part, the given status count and a tail of
  // chunks and deltas. Tails need a multiple of four bytes to suit with_length.
  auto twcc = [](std::uint16_t count, Bytes tail) {
    Bytes b = {0x8F,
               205,
               0,
               0,
               0,
               0,
               0,
               1,
               0,
               0,
               0,
               2,
               0,
               0,
               static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count),
               0,
               0,
               0,
               0};
    b.insert(b.end(), tail.begin(), tail.end());
    return with_length(b);
  };
  // For the feedback cases, 0x2007 announces seven one-byte deltas but two bytes follow, and
  // 0x4002 announces two 2-byte deltas but one follows. 0x6001 uses the symbol 11, and 0x0000 is a
  // run of length zero.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"header cut", {0x80, 201}},
      {"length past the end", {0x80, 201, 0, 2, 0, 0, 0, 9}},
      {"second packet past the end",
       [&] {
         Bytes b = rr;
         // Length 5 claims 24 bytes where 8 remain. The valid first packet must not make the
         // compound succeed.
         b.insert(b.end(), {0x80, 201, 0, 5, 0, 0, 0, 1});
         return b;
       }()},
      {"trailing bytes",
       [&] {
         Bytes b = rr;
         b.insert(b.end(), {0x80, 201});
         return b;
       }()},
      {"version 0", {0x00, 201, 0, 1, 0, 0, 0, 9}},
      {"reports past the packet", {0x82, 201, 0, 1, 0, 0, 0, 9}},
      {"sender info cut", {0x80, 200, 0, 1, 0, 0, 0, 9}},
      {"padding count 0", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
      {"padding past the body", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
      {"SDES chunk without end", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 3, 'a', 'b'}},
      {"SDES item past the packet", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}},
      {"SDES chunks past the packet", {0x82, 202, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"BYE sources past the packet", {0x83, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"BYE reason past the packet", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}},
      {"NACK with no pair", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
      // Padding leaves 3 bytes of FCI: less than one pair.
      {"NACK with part of a pair", {0xA1, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 100, 0, 1}},
      {"feedback SSRCs cut", {0x81, 206, 0, 1, 0, 0, 0, 1}},
      {"status count past the packet", twcc(200, {0x20, 0x07, 0, 0})},
      {"status count past any chunks", twcc(65535, {})},
      {"deltas past the packet", twcc(7, {0x20, 0x07, 1, 2})},
      {"large deltas past the packet", twcc(2, {0x40, 0x02, 0, 1})},
      {"reserved symbol", twcc(1, {0x60, 0x01, 0, 0})},
      {"empty run", twcc(1, {0x00, 0x00, 0, 0})},
  };
  for (const auto& [name, wire] : cases) {
    auto p = parse_compound(wire);
    ASSERT_FALSE(p) << name;
    EXPECT_FALSE(p.error().message.empty()) << name;
  }
  // The same feedback shapes when they fit are read.
  EXPECT_TRUE(parse_compound(twcc(7, {0x20, 0x07, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0}))) << "seven small deltas";
  // The chunk and two 2-byte deltas take six bytes, and two zeros fill the last word.
  EXPECT_TRUE(parse_compound(twcc(2, {0x40, 0x02, 0, 1, 0, 2, 0, 0}))) << "two large deltas";
}

TEST(RtcpPacketTest, PaddingIsRemovedAndWritingRefusesWhatTheFieldsCannotSay) {
  // RR with 4 bytes of padding.
  auto p = parse_compound(Bytes{0xA0, 201, 0, 2, 0, 0, 0, 9, 0, 0, 0, 4});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(std::get<ReceiverReport>((*p)[0]), (ReceiverReport{.ssrc = 9}));
  // The report count has five bits, so 31 blocks are the most a packet can announce.
  std::vector<ReportBlock> many(32);
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{ReceiverReport{.reports = many}}));
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{Goodbye{.reason = std::string(256, 'x')}}));
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{SourceDescription{.chunks = {{.items = {{0, "x"}}}}}}));
  // A small delta is one unsigned byte, so 256 is the first value that does not fit.
  TransportFeedback fb{.statuses = {PacketStatus::small_delta}, .deltas = {256}};
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{fb}));
  // Now a received status has no delta to go with it, which must also be refused.
  fb.deltas.clear();
  EXPECT_FALSE(marshal_compound(std::vector<Packet>{fb}));
  // Bytes already in the buffer show whether a refusal restores it to its earlier size and
  // content.
  Bytes out = {1, 2};
  EXPECT_FALSE(append_packet(out, fb));
  EXPECT_EQ(out, (Bytes{1, 2}));  // a refused packet leaves nothing behind
}

}  // namespace
}  // namespace platform::webrtc::rtcp
