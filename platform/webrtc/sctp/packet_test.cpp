/*
 * Holds the SCTP packet codec to hand-written wire bytes, and the serial-number comparisons to
 * tables of pairs around the wrap. Expected checksums come from a separate bitwise CRC32c, so an
 * error in the codec's own checksum cannot cancel itself out in a round trip. Valid chunks and
 * packets are encoded, decoded and compared with what went in. Malformed chunks are wrapped with a
 * correct checksum, so decoding gets past that check and fails on the one fault under test.
 * Refusals are matched by pieces of their message, which makes the decoder's wording part of what
 * these tests fix.
 */
#include "platform/webrtc/sctp/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.h"
#include "platform/webrtc/sctp/serial.h"

namespace platform::webrtc::sctp {
namespace {

// Bytes from hex with spaces for readability.
Bytes hex(std::string text) {
  // The text is taken by value, so only this copy loses its spaces. Grouping in a literal is
  // therefore free: "0003 0013" and "00030013" give the same bytes.
  std::erase(text, ' ');
  auto b = platform::crypto::hex_decode(text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns Bytes. A mistyped literal is reported with its text, and the
  // test goes on with empty bytes.
  EXPECT_TRUE(b) << text;
  return b.value_or(Bytes{});
}

// Bit at a time, straight from the polynomial: the reference the sliced
// tables must agree with.
std::uint32_t crc32c_bitwise(ByteView data) {
  // The register starts as all ones and is inverted on return, so no input at all gives ~~0 = 0,
  // the value the empty case expects.
  std::uint32_t crc = ~0U;
  for (std::uint8_t b : data) {
    crc ^= b;
    // The bits are in reflected order: the lowest bit decides whether the polynomial is folded in
    // after the shift right. A register of 1 becomes 0x82F63B78, while a register of 2 just
    // becomes 1.
    for (int k = 0; k < 8; ++k) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
  }
  return ~crc;
}

// A packet around `chunks` with a zero tag (unless given) and a correct
// checksum, least significant byte first.
Bytes packet_of(const Bytes& chunks, std::uint32_t tag = 0) {
  // Source port 5000 (0x1388) and destination port 5001 (0x1389).
  Bytes p = hex("1388 1389");
  // The tag goes most significant byte first, so 5 is appended as 00 00 00 05. The shift must be
  // signed: the loop ends when it reaches -8, where an unsigned one would wrap and go on.
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(tag >> s));
  // Holds the place of the checksum, bytes 8 to 11. The sum is taken over the whole packet with
  // this field zero, so the field can only be filled in after the chunks are appended.
  p.insert(p.end(), 4, 0);
  p.insert(p.end(), chunks.begin(), chunks.end());
  std::uint32_t crc = crc32c_bitwise(p);
  // Unlike the tag and ports, the checksum is stored lowest byte first: 0x11223344 would land as
  // 44 33 22 11.
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return p;
}

TEST(SctpCrc32cTest, MatchesTheCheckValuesAndTheBitwiseReference) {
  EXPECT_EQ(crc32c(platform::crypto::as_bytes("123456789")), 0xE3069283U);
  // iSCSI's test vectors (RFC 3720 §B.4).
  EXPECT_EQ(crc32c(Bytes(32, 0x00)), 0x8A9136AAU);
  EXPECT_EQ(crc32c(Bytes(32, 0xFF)), 0x62A8AB43U);
  Bytes ascending(32);
  // Differing bytes catch a table that mixes up positions within a slice, which the two constant
  // inputs above could miss.
  for (std::size_t i = 0; i < 32; ++i) ascending[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(crc32c(ascending), 0x46DD794EU);
  EXPECT_EQ(crc32c({}), 0U);
  // Every length around the 8-byte slices, so the tail loop is covered too.
  Bytes data;
  // The byte is pushed after the check, so n is the length just tested. Lengths run from 0 to 39,
  // which is four full slices and a tail of seven.
  for (std::size_t n = 0; n < 40; ++n) {
    EXPECT_EQ(crc32c(data), crc32c_bitwise(data)) << n << " bytes";
    // Multiplying by an odd number keeps all 40 bytes distinct modulo 256, even after the cast
    // wraps (n = 7 gives 270, stored as 14).
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(SctpPacketTest, ChunksEncodeToTheirRfcLayouts) {
  struct Case {
    const char* name;
    Chunk chunk;
    std::string wire;  // hex, padding included
  };
  // A chunk's length field leaves out its own final pad but counts the pads between parameters.
  // DATA "abc" says 0x13, 16 + 3, though 20 bytes go out. The INIT row says 0x20: 20 fixed bytes,
  // a 6-byte parameter, its 2 bytes of pad and a 4-byte parameter.
  const Case cases[] = {
      {"DATA, B and E, 3 bytes padded to 4",
       DataChunk{.tsn = 0x01020304,
                 .stream_id = 5,
                 .ssn = 6,
                 .ppid = 51,
                 .beginning = true,
                 .ending = true,
                 .user_data = {'a', 'b', 'c'}},
       "0003 0013 01020304 0005 0006 00000033 616263 00"},
      {"DATA, unordered middle fragment with the I bit",
       DataChunk{.tsn = 7,
                 .stream_id = 1,
                 .ssn = 0,
                 .ppid = 53,
                 .unordered = true,
                 .immediate = true,
                 .user_data = {1, 2, 3, 4}},
       "000C 0014 00000007 0001 0000 00000035 01020304"},
      {"INIT with supported extensions and Forward-TSN-Supported",
       InitChunk{.initiate_tag = 0xA1B2C3D4,
                 .a_rwnd = 0x20000,
                 .outbound_streams = 1024,
                 .inbound_streams = 1024,
                 .initial_tsn = 0x11223344,
                 .forward_tsn_supported = true,
                 .supported_extensions = Bytes{0x82, 0xC0}},
       "0100 0020 A1B2C3D4 00020000 0400 0400 11223344 8008 0006 82C0 0000 C000 0004"},
      {"INIT-ACK whose last parameter's pad is outside the chunk length",
       InitChunk{.ack = true,
                 .initiate_tag = 1,
                 .a_rwnd = 2,
                 .outbound_streams = 3,
                 .inbound_streams = 4,
                 .initial_tsn = 5,
                 .state_cookie = Bytes{1, 2, 3, 4, 5}},
       "0200 001D 00000001 00000002 0003 0004 00000005 0007 0009 0102030405 000000"},
      {"SACK with two gap blocks and a duplicate",
       SackChunk{.cumulative_tsn_ack = 0x10, .a_rwnd = 0x1000, .gap_blocks = {{2, 3}, {5, 5}}, .duplicate_tsns = {0xE}},
       "0300 001C 00000010 00001000 0002 0001 0002 0003 0005 0005 0000000E"},
      {"HEARTBEAT", HeartbeatChunk{.info = {0xAA, 0xBB}}, "0400 000A 0001 0006 AABB 0000"},
      {"HEARTBEAT-ACK", HeartbeatChunk{.ack = true, .info = {0xAA, 0xBB, 0xCC, 0xDD}}, "0500 000C 0001 0008 AABBCCDD"},
      {"ABORT with the T bit and a user-initiated cause", AbortChunk{.tag_reflected = true, .causes = {{12, {'x'}}}},
       "0601 0009 000C 0005 78 000000"},
      {"SHUTDOWN", ShutdownChunk{0x01020304}, "0700 0008 01020304"},
      {"SHUTDOWN-ACK", ShutdownAckChunk{}, "0800 0004"},
      {"ERROR: invalid stream identifier", ErrorChunk{{{1, {0, 5, 0, 0}}}}, "0900 000C 0001 0008 0005 0000"},
      {"COOKIE-ECHO", CookieEchoChunk{{1, 2, 3}}, "0A00 0007 010203 00"},
      {"COOKIE-ACK", CookieAckChunk{}, "0B00 0004"},
      {"SHUTDOWN-COMPLETE with the T bit", ShutdownCompleteChunk{true}, "0E01 0004"},
      {"FORWARD-TSN with one stream", ForwardTsnChunk{0x64, {{1, 2}}}, "C000 000C 00000064 0001 0002"},
      {"RE-CONFIG: outgoing reset of three streams", ReconfigChunk{{OutgoingResetRequest{0x10, 0x20, 0x30, {1, 2, 3}}}},
       "8200 001A 000D 0016 00000010 00000020 00000030 0001 0002 0003 0000"},
      {"RE-CONFIG: incoming reset request and a response",
       ReconfigChunk{{IncomingResetRequest{7, {4}}, ReconfigResponse{5, 1, std::nullopt, std::nullopt}}},
       "8200 001C 000E 000A 00000007 0004 0000 0010 000C 00000005 00000001"},
      {"RE-CONFIG: response with the next TSNs", ReconfigChunk{{ReconfigResponse{5, 1, 0x100, 0x200}}},
       "8200 0018 0010 0014 00000005 00000001 00000100 00000200"},
      {"an unknown chunk kept with its flags", UnknownChunk{0x40, 0x05, {9}}, "4005 0005 09 000000"},
  };
  for (const auto& c : cases) {
    // The assertions below do not print the row's name themselves; the trace adds it to their
    // failures.
    SCOPED_TRACE(c.name);
    Bytes wire;
    ASSERT_TRUE(encode_chunk(c.chunk, wire));
    // Taking the table's text through bytes and back drops its spaces and gives both sides the
    // same letter case, and a mismatch prints as readable hex.
    EXPECT_EQ(platform::crypto::hex_encode(wire), platform::crypto::hex_encode(hex(c.wire)));
    // The size must include the final pad: 20 for the first row, not the 19 in its length field.
    EXPECT_EQ(encoded_size(c.chunk), wire.size());
    auto back = decode_chunks(wire);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->size(), 1U);
    // Full equality also shows that pad bytes do not leak into user data, cookies or other values
    // of variable length.
    EXPECT_EQ(back->front(), c.chunk);
    // The type is the first byte on the wire, and this must hold for the unknown chunk as well,
    // whose 0x40 is kept rather than mapped.
    EXPECT_EQ(chunk_type(back->front()), wire[0]);
  }
}

TEST(SctpPacketTest, PacketsCarryTheirChecksumAndRoundTrip) {
  Packet p{.header = {.source_port = 5000, .destination_port = 5001, .verification_tag = 0xDEADBEEF}};
  p.chunks.push_back(SackChunk{.cumulative_tsn_ack = 99, .a_rwnd = 1 << 20, .gap_blocks = {{2, 4}}});
  p.chunks.push_back(DataChunk{.tsn = 100, .stream_id = 2, .ssn = 9, .ppid = 53, .beginning = true, .user_data = {7}});
  p.chunks.push_back(DataChunk{.tsn = 101, .stream_id = 2, .ssn = 9, .ppid = 53, .ending = true, .user_data = {8, 9}});
  p.chunks.push_back(ForwardTsnChunk{98, {{2, 8}}});
  p.chunks.push_back(ReconfigChunk{{OutgoingResetRequest{1, 0, 97, {}}}});
  Bytes wire = encode_packet(p).value();
  // Only the ports and tag are compared here; the four checksum bytes that follow are checked
  // separately below.
  EXPECT_EQ(platform::crypto::hex_encode(ByteView(wire).first(8)), "13881389deadbeef");
  Bytes zeroed = wire;
  // The checksum field has to be zero again before the reference runs, since the sum was made over
  // the packet in that state.
  std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
  std::uint32_t want = crc32c_bitwise(zeroed);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wire[8 + i], static_cast<std::uint8_t>(want >> (8 * i))) << i;
  auto back = decode_packet(wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
  // Any flipped bit is caught by the checksum.
  for (std::size_t i = 0; i < wire.size(); i += 5) {
    // A fresh copy each time, so exactly one bit is wrong. Steps of five sample the header, the
    // stored checksum itself (byte 10) and the chunks.
    Bytes bent = wire;
    bent[i] ^= 0x10;
    auto r = decode_packet(bent);
    ASSERT_FALSE(r) << "byte " << i;
    // The reason matters as much as the refusal: a flipped bit in a tag, type or length must be
    // reported as a checksum failure, so the checksum has to be judged ahead of complaints about
    // those fields.
    EXPECT_NE(r.error().message.find("CRC32c"), std::string::npos) << r.error().message;
  }
}

TEST(SctpPacketTest, ALastParameterPadCountedInTheChunkLengthIsAcceptedToo) {
  // The INIT-ACK of the layout table with its length saying 32 instead of 29.
  auto back =
      decode_packet(packet_of(hex("0200 0020 00000001 00000002 0003 0004 00000005 0007 0009 0102030405 000000")));
  ASSERT_TRUE(back) << back.error().message;
  // The parameter's own length, 9, bounds the cookie: 4 bytes of header and 5 of value. The three
  // zero bytes counted by the chunk must not become part of it.
  EXPECT_EQ(std::get<InitChunk>(back->chunks.front()).state_cookie, (Bytes{1, 2, 3, 4, 5}));
}

TEST(SctpPacketTest, MalformedPacketsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* reason;  // a piece of the message
  };
  // The 16 valid bytes that follow an INIT's chunk header, so a bare INIT has length 0x14. Rows
  // that add a 4-byte parameter header raise it to 0x18, leaving the addition as the only fault.
  const std::string init_body = "00000001 00010000 0001 0001 00000001";
  // Apart from the first row, which is too short to hold a checksum, the packets come from
  // packet_of and have a valid one. Lengths are chosen to break one rule each: the SACK with one
  // gap block and one duplicate needs 16 + 4 + 4 = 24 bytes but declares 0x14, 20.
  const Case cases[] = {
      {"shorter than the common header", hex("1388 1389 0000 0000 0000"), "shorter than the 12-byte common header"},
      {"no chunk", packet_of({}), "carries no chunk"},
      {"a stray half header after a chunk", packet_of(hex("0B00 0004 0B00")), "too few for a chunk header"},
      {"chunk length below its header", packet_of(hex("0B00 0002")), "shorter than its header"},
      {"chunk past the packet", packet_of(hex("0300 0020 00000001 00000002 0000 0000")),
       "runs past the end of the packet"},
      {"chunk padding past the packet", packet_of(hex("0A00 0005 01")), "padding runs past the end"},
      {"DATA without user data", packet_of(hex("0003 0010 00000001 0000 0000 00000033")), "carries no user data"},
      {"DATA shorter than its header", packet_of(hex("0003 000C 00000001 0000 0000")), "shorter than its 16-byte"},
      {"INIT shorter than its header", packet_of(hex("0100 0010 00000001 00010000 0001 0001")), "shorter than its 20"},
      {"INIT with a zero initiate tag", packet_of(hex("0100 0014 00000000 00010000 0001 0001 00000001")),
       "initiate tag of zero"},
      {"INIT offering no outbound streams", packet_of(hex("0100 0014 00000001 00010000 0000 0001 00000001")),
       "zero inbound or outbound"},
      {"INIT under a nonzero tag", packet_of(hex("0100 0014 " + init_body), 5), "nonzero verification tag"},
      {"INIT with a state cookie", packet_of(hex("0100 0018 " + init_body + " 0007 0004")), "carries a state cookie"},
      {"INIT bundled after a chunk", packet_of(hex("0B00 0004 0100 0014 " + init_body)), "INIT chunk is bundled"},
      {"INIT bundled before a chunk", packet_of(hex("0100 0014 " + init_body + " 0B00 0004")), "INIT chunk is bundled"},
      {"SHUTDOWN-COMPLETE bundled", packet_of(hex("0E00 0004 0B00 0004")), "SHUTDOWN-COMPLETE chunk is bundled"},
      {"INIT-ACK without a state cookie", packet_of(hex("0200 0014 " + init_body)), "carries no state cookie"},
      {"INIT parameter past its chunk", packet_of(hex("0100 0018 " + init_body + " 8008 0008")),
       "runs past the end of its chunk"},
      {"INIT parameter length below its header", packet_of(hex("0100 0018 " + init_body + " 8008 0002")),
       "shorter than its header"},
      {"INIT parameter header cut short", packet_of(hex("0100 0016 " + init_body + " 8008 0000")),
       "parameter header runs past"},
      {"Forward-TSN-Supported with a value", packet_of(hex("0100 001C " + init_body + " C000 0008 00000000")),
       "has a value"},
      {"SACK whose counts do not fill it", packet_of(hex("0300 0014 00000001 00000002 0001 0001 0001 0002")),
       "is 20 bytes long, not 24"},
      {"SACK gap block at the cumulative ack", packet_of(hex("0300 0014 00000001 00000002 0001 0000 0000 0002")),
       "starts at the cumulative ack"},
      {"SACK gap block ending before it starts", packet_of(hex("0300 0014 00000001 00000002 0001 0000 0005 0002")),
       "is empty"},
      {"HEARTBEAT without its info", packet_of(hex("0400 0004")), "carries no Heartbeat Info"},
      {"HEARTBEAT with another parameter", packet_of(hex("0400 0008 0002 0004")), "besides its one Heartbeat Info"},
      {"SHUTDOWN of the wrong length", packet_of(hex("0700 0004")), "not 8 bytes long"},
      {"SHUTDOWN-ACK with a body", packet_of(hex("0800 0008 00000000")), "has a body"},
      {"COOKIE-ECHO without a cookie", packet_of(hex("0A00 0004")), "carries no cookie"},
      {"ABORT cause past its chunk", packet_of(hex("0600 0008 000C 0008")), "error cause of 8 bytes runs past"},
      {"FORWARD-TSN with half a stream entry", packet_of(hex("C000 000A 00000001 0001 0000")), "not whole stream"},
      {"RE-CONFIG without a parameter", packet_of(hex("8200 0004")), "carries no parameter"},
      {"RE-CONFIG with three parameters",
       packet_of(hex("8200 0028 0010 000C 00000001 00000000 0010 000C 00000002 00000000 0010 000C 00000003 00000000")),
       "more than two parameters"},
      {"RE-CONFIG response of a wrong length", packet_of(hex("8200 0014 0010 0010 00000001 00000000 00000000")),
       "neither 12 nor 20"},
      {"outgoing reset request with half a stream",
       packet_of(hex("8200 0015 000D 0011 00000001 00000000 00000000 00 000000")), "half a stream number"},
      {"outgoing reset request cut short", packet_of(hex("8200 0010 000D 000C 00000001 00000000")),
       "shorter than its 16-byte"},
  };
  for (const auto& c : cases) {
    auto r = decode_packet(c.packet);
    ASSERT_FALSE(r) << c.name;
    // The rows share one error code, so only the message tells one refusal from another.
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input) << c.name;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message.back(), '.') << c.name;
  }
}

TEST(SctpPacketTest, ALargeStreamResetDecodesWithinItsChunk) {
  // As many streams as one chunk can name: 32,757 of them.
  Packet p{.header = {.verification_tag = 1}};
  // The chunk header takes 4 bytes and the request's fixed part 16, which leaves 65,515 for stream
  // numbers of 2 bytes each, hence 32,757. The chunk is then 20 + 65,514 = 65,534 bytes long and
  // is padded to 65,536.
  OutgoingResetRequest q{1, 2, 3, {}};
  // Each stream number is different and fits 16 bits, so a lost, repeated or reordered entry shows
  // in the comparison at the end.
  for (std::uint32_t s = 0; s < 32757; ++s) q.streams.push_back(static_cast<std::uint16_t>(s));
  p.chunks.push_back(ReconfigChunk{{q}});
  Bytes wire = encode_packet(p).value();
  ASSERT_EQ(wire.size(), 12U + 65536U);  // 65,535 bytes and one of padding
  auto back = decode_packet(wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
}

TEST(SctpPacketTest, AChunkLongerThanItsLengthFieldIsRefusedNotWrapped) {
  // One byte past 65,535 in each kind of body the encoder builds: the
  // length field would wrap to a few bytes and the peer would read the rest
  // as chunks of its own.
  std::vector<std::uint16_t> streams(32758);
  struct Case {
    const char* name;
    Chunk chunk;
  };
  // Each count is picked from the chunk's fixed size. The SACK rows make 16 + 4 × 16,380 = 65,536,
  // which 16 bits would hold as 0; the FORWARD-TSN row makes 8 + 4 × 16,383 = 65,540, which they
  // would hold as 4.
  const Case over[] = {
      {"DATA", DataChunk{.tsn = 1, .beginning = true, .ending = true, .user_data = Bytes(65536 - 16, 1)}},
      {"INIT-ACK cookie", InitChunk{.ack = true,
                                    .initiate_tag = 1,
                                    .outbound_streams = 1,
                                    .inbound_streams = 1,
                                    .state_cookie = Bytes(65536 - 24, 2)}},
      {"SACK gap blocks", SackChunk{.gap_blocks = std::vector<GapBlock>(16380, GapBlock{1, 1})}},
      {"SACK duplicates", SackChunk{.duplicate_tsns = std::vector<std::uint32_t>(16380, 7)}},
      {"HEARTBEAT info", HeartbeatChunk{.info = Bytes(65536 - 8, 3)}},
      {"ABORT cause", AbortChunk{.causes = {ErrorCause{1, Bytes(65536 - 8, 4)}}}},
      {"COOKIE-ECHO", CookieEchoChunk{Bytes(65536 - 4, 5)}},
      {"FORWARD-TSN streams", ForwardTsnChunk{1, std::vector<ForwardTsnStream>(16383, ForwardTsnStream{1, 1})}},
      {"RE-CONFIG streams", ReconfigChunk{{OutgoingResetRequest{1, 2, 3, streams}}}},
      {"unknown", UnknownChunk{0x40, 0, Bytes(65536 - 4, 6)}},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.name);
    // The buffer starts with a byte in it because encoding appends: a refusal must leave what was
    // already there, and add nothing.
    Bytes out = {0xAB};
    auto r = encode_chunk(c.chunk, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
    EXPECT_NE(r.error().message.find("longer than its length field"), std::string::npos) << r.error().message;
    EXPECT_EQ(out, Bytes{0xAB});  // nothing half-written
    // A valid chunk goes first, so one oversized chunk later in the list must fail the whole
    // packet rather than be dropped from it.
    Packet p{.header = {.verification_tag = 1}, .chunks = {CookieAckChunk{}, c.chunk}};
    EXPECT_FALSE(encode_packet(p));
  }
  // 65,535 bytes exactly still goes out, and comes back whole.
  Packet edge{.header = {.verification_tag = 1}, .chunks = {UnknownChunk{0x40, 0, Bytes(65535 - 4, 6)}}};
  // 4 + 65,531 = 65,535 is the largest value the length field can hold. One byte of pad follows it
  // on the wire, and the comparison below shows that it is not read as data.
  auto wire = encode_packet(edge);
  ASSERT_TRUE(wire) << wire.error().message;
  auto back = decode_packet(*wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, edge);
}

TEST(SctpSerialTest, ComparesAcrossTheWrap) {
  struct Case {
    std::uint32_t a, b;
    bool before;
  };
  // One number is before another when the forward distance, modulo 2^32, is from 1 to 0x7FFFFFFF.
  // So 0xFFFFFFF0 is before 0x10, at distance 0x20. At exactly 0x80000000 neither is before the
  // other, which the two rows with that value pin down from both sides.
  const Case tsns[] = {
      {1, 2, true},           {2, 1, false},
      {5, 5, false},          {0xFFFFFFFF, 0, true},
      {0, 0xFFFFFFFF, false}, {0, 0x7FFFFFFF, true},
      {0x7FFFFFFF, 0, false}, {0, 0x80000000, false},
      {0x80000000, 0, false}, {0xFFFFFFF0, 0x10, true},
  };
  for (const auto& c : tsns) {
    EXPECT_EQ(tsn_before(c.a, c.b), c.before) << c.a << " " << c.b;
    // The inclusive form adds equality and nothing else: at half the range it stays false in both
    // directions.
    EXPECT_EQ(tsn_at_or_before(c.a, c.b), c.before || c.a == c.b) << c.a << " " << c.b;
  }
  // The same rule in 16 bits, with the halfway point at 0x8000.
  const Case ssns[] = {
      {1, 2, true},       {0xFFFF, 0, true},  {0, 0xFFFF, false}, {0, 0x7FFF, true},
      {0, 0x8000, false}, {0x8000, 0, false}, {7, 7, false},
  };
  for (const auto& c : ssns) {
    // The rows are stored in 32 bits; narrowing them first makes the comparison wrap at 0xFFFF.
    auto a = static_cast<std::uint16_t>(c.a);
    auto b = static_cast<std::uint16_t>(c.b);
    EXPECT_EQ(ssn_before(a, b), c.before) << c.a << " " << c.b;
    EXPECT_EQ(ssn_at_or_before(a, b), c.before || a == b) << c.a << " " << c.b;
  }
  // Counted forward through the wrap: 0xFFFFFFFF, 0, 1, 2, 3 are five steps.
  EXPECT_EQ(tsn_distance(0xFFFFFFFE, 3), 5U);
}

}  // namespace
}  // namespace platform::webrtc::sctp
