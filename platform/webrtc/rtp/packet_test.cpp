/*
 * Checks the trip between RTP packet structs and wire bytes in both directions, and that malformed
 * or unrepresentable input is refused. The reading tests start from hand-written bytes, so the
 * parser is not judged only against the marshaller's own output. The writing tests build a packet,
 * check its size and flag bits, then read it back and compare. One sample packet serves the
 * field-by-field read and, with a few bytes changed, many of the refusals. The tests share no
 * mutable state, so their order does not matter.
 */
#include "platform/webrtc/rtp/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::webrtc::rtp {
namespace {

// V=2 P=0 X=1 CC=1, M=1 PT=111, seq 0x1234, ts 0xDEADBEEF, SSRC 0x01020304,
// CSRC 0x0A0B0C0D, one-byte extensions: id 1 (2 bytes 0xAA 0xBB), a padding
// byte, id 3 (1 byte 0xCC), zeros to the word; payload "hi".
Bytes one_byte_wire() {
  // Later tests patch this by offset: the extension head is at 16, its word count at 18..19, the
  // elements at 20..27 and the payload at 28. An element's first byte holds the id in the high
  // four bits and the length minus one in the low four, so 0x11 is id 1 with 2 bytes and 0x30 is
  // id 3 with 1.
  return {0x91, 0xEF, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C,
          0x0D, 0xBE, 0xDE, 0x00, 0x02, 0x11, 0xAA, 0xBB, 0x00, 0x30, 0xCC, 0x00, 0x00, 'h',  'i'};
}

TEST(RtpPacketTest, ReadsEveryHeaderField) {
  // The wire bytes are a temporary; the packet can outlive them because its extensions and payload
  // are held in Bytes of its own.
  auto p = Packet::unmarshal(one_byte_wire());
  ASSERT_TRUE(p) << p.error().message;
  const Header& h = p->header;
  EXPECT_FALSE(h.padding);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 111);
  EXPECT_EQ(h.sequence_number, 0x1234);
  EXPECT_EQ(h.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(h.ssrc, 0x01020304u);
  EXPECT_EQ(h.csrcs, std::vector<std::uint32_t>{0x0A0B0C0D});
  EXPECT_EQ(h.extension_profile, kOneByteProfile);
  ASSERT_EQ(h.extensions.size(), 2u);
  EXPECT_EQ(Bytes(h.get_extension(1)->begin(), h.get_extension(1)->end()), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(h.get_extension(3)->size(), 1u);
  EXPECT_FALSE(h.get_extension(2));
  EXPECT_EQ(p->payload_view().size(), 2u);
  EXPECT_EQ(p->padding_size, 0);
  // Written again, the inner padding byte moves to the end of the block.
  auto again = p->marshal();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), one_byte_wire().size());
  // Id 1 fills bytes 20..22, so without the inner padding id 3 starts at 23, not 24. The elements
  // take 3 + 2 = 5 bytes, which still round up to two words, hence the equal size.
  EXPECT_EQ((*again)[23], 0x30);
  auto back = Packet::unmarshal(*again);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *p);
}

TEST(RtpPacketTest, WritesTheFormTheFirstExtensionPicksAndRoundTrips) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint8_t, Bytes>> set;
    std::uint16_t profile;
    std::size_t block;  // bytes of the extension block, head included
  };
  // Each block is a 4-byte head plus the elements rounded up to whole words. An element costs 1
  // byte over its value in the one-byte form and 2 in the two-byte form: sixteen bytes give 17,
  // rounded to 20; the last case gives 257 + 2 = 259, rounded to 260.
  const std::vector<Case> cases = {
      {"twcc placeholder", {{5, {0, 0}}}, kOneByteProfile, 8},
      {"sixteen bytes", {{14, Bytes(16, 1)}}, kOneByteProfile, 4 + 20},
      {"id over 14", {{15, {1}}}, kTwoByteProfile, 8},
      {"empty value", {{2, {}}}, kTwoByteProfile, 8},
      {"seventeen bytes", {{1, Bytes(17, 2)}}, kTwoByteProfile, 4 + 20},
      {"two one-byte", {{1, {1, 2, 3}}, {2, {4}}}, kOneByteProfile, 4 + 8},
      {"two two-byte", {{200, Bytes(255, 3)}, {2, {}}}, kTwoByteProfile, 4 + 260},
  };
  for (const auto& c : cases) {
    Packet p;
    p.header = {.payload_type = 96, .sequence_number = 7, .timestamp = 9, .ssrc = 11};
    for (const auto& [id, v] : c.set) ASSERT_TRUE(p.header.set_extension(id, v)) << c.name;
    p.payload = share(Bytes{1, 2, 3});
    EXPECT_EQ(p.header.extension_profile, c.profile) << c.name;
    EXPECT_EQ(p.header.marshal_size(), kFixedHeaderSize + c.block) << c.name;
    auto wire = p.marshal();
    ASSERT_TRUE(wire) << c.name;
    ASSERT_EQ(wire->size(), p.marshal_size()) << c.name;
    EXPECT_EQ((*wire)[0] & 0x10, 0x10) << c.name;
    auto back = Packet::unmarshal(*wire);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, p) << c.name;
  }
}

TEST(RtpPacketTest, SetReplacesRemoveDropsAndAMisfitIsRefusedWithAText) {
  Header h;
  ASSERT_TRUE(h.set_extension(3, Bytes{0, 0}));
  ASSERT_TRUE(h.set_extension(3, Bytes{0x12, 0x34}));  // the stamper overwrites the placeholder
  EXPECT_EQ(h.extensions.size(), 1u);
  EXPECT_EQ(Bytes(h.get_extension(3)->begin(), h.get_extension(3)->end()), (Bytes{0x12, 0x34}));
  std::size_t size = h.marshal_size();
  // The one-byte form is kept: a misfit does not grow the header under the caller.
  for (auto [id, len] : {std::pair<int, std::size_t>{15, 1}, {4, 17}, {4, 0}}) {
    // Each pair breaks one limit of the one-byte form: id 15 is reserved there, and a length field
    // of four bits storing length minus one can say neither 17 nor 0.
    auto r = h.set_extension(static_cast<std::uint8_t>(id), Bytes(len, 1));
    ASSERT_FALSE(r) << id;
    EXPECT_NE(r.error().message.find("one-byte"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(h.marshal_size(), size);
  // Id 0 marks padding on the wire, so it cannot name an extension.
  EXPECT_FALSE(h.set_extension(0, Bytes{1}));
  Header two;
  ASSERT_TRUE(two.set_extension(20, Bytes{1}));
  // The two-byte form has an eight-bit length, so 255 is the longest value it can carry.
  EXPECT_FALSE(two.set_extension(21, Bytes(256, 0)));
  EXPECT_TRUE(h.remove_extension(3));
  EXPECT_FALSE(h.remove_extension(3));
  EXPECT_EQ(h.marshal_size(), kFixedHeaderSize);
}

TEST(RtpPacketTest, PaddingOnlyPacketsCarryTheirCountInTheLastByte) {
  for (std::size_t n : {1u, 4u, 255u}) {
    auto p = padding_only({.payload_type = 96, .sequence_number = 1, .ssrc = 5}, n);
    ASSERT_TRUE(p) << n;
    auto wire = p->marshal();
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), kFixedHeaderSize + n);
    EXPECT_EQ((*wire)[0] & 0x20, 0x20);
    EXPECT_EQ(wire->back(), n);
    // Stops before the last byte, which holds the count; for n = 1 there is no other padding byte
    // and the loop does not run.
    for (std::size_t i = kFixedHeaderSize; i + 1 < wire->size(); ++i) EXPECT_EQ((*wire)[i], 0);
    auto back = Packet::unmarshal(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->padding_size, n);
    EXPECT_TRUE(back->payload_view().empty());
  }
  // The count includes its own byte, so 0 is impossible, and 256 does not fit in that byte.
  EXPECT_FALSE(padding_only({}, 0));
  EXPECT_FALSE(padding_only({}, 256));
}

TEST(RtpPacketTest, RefusesInconsistentInput) {
  // Changing one byte of a packet known to parse ties the refusal to that byte.
  auto with = [](std::size_t at, std::uint8_t v) {
    Bytes b = one_byte_wire();
    b[at] = v;
    return b;
  };
  // The patched values claim more than the packet holds: 0x9F asks for 15 CSRCs (60 bytes) where
  // 18 bytes follow the fixed header, word count 9 asks for 36 bytes where 10 remain, and 0x3F
  // gives id 3 a 16-byte value with 3 bytes left in its block. In the last case three zeros are
  // skipped as padding, leaving id 5 on the block's final byte.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"short",
       [] {
         Bytes b = one_byte_wire();
         b.resize(11);
         return b;
       }()},
      {"version 1", with(0, 0x51)},
      {"CSRCs past the end", with(0, 0x9F)},
      {"extension words past the end", with(19, 0x09)},
      {"one-byte element past its block", with(24, 0x3F)},
      {"padding count 0",
       [] {
         Bytes b = one_byte_wire();
         b[0] |= 0x20;
         b.back() = 0;
         return b;
       }()},
      {"padding past the body",
       [] {
         Bytes b = one_byte_wire();
         b[0] |= 0x20;
         b.back() = 3;
         return b;
       }()},
      {"padding bit, no body", {0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"extension head cut", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE}},
      {"two-byte element past its block",
       {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0x00, 0x01, 0x05, 0x03, 0xAA, 0xBB}},
      {"two-byte element without a length",
       {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05}},
  };
  for (const auto& [name, wire] : cases) {
    auto p = Packet::unmarshal(wire);
    ASSERT_FALSE(p) << name;
    EXPECT_FALSE(p.error().message.empty()) << name;
  }
  // Padding that is the whole body reads as a padding-only packet.
  Bytes all = one_byte_wire();
  // A count of 2 covers exactly the two payload bytes, the largest value this body allows; the
  // case above with 3 is refused.
  all[0] |= 0x20;
  all.back() = 2;
  auto p = Packet::unmarshal(all);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->payload_view().empty());
}

TEST(RtpPacketTest, StopsAtTheReservedIdAndKeepsAnUnknownProfileWhole) {
  // One-byte block: id 2 (1 byte), then id 15, which ends the walk.
  Bytes reserved = {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0x00, 0x01, 0x20, 0x07, 0xF0, 0x55};
  auto p = Packet::unmarshal(reserved);
  ASSERT_TRUE(p) << p.error().message;
  // Read as an ordinary element, 0xF0 0x55 would be id 15 with one byte and would fit the block,
  // so only the reserved-id rule keeps the count at 1.
  ASSERT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(p->header.extensions[0].id, 2);
  for (std::uint16_t profile : {0x1234, 0x0000}) {
    Bytes other = {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x00, 0x01, 1, 2, 3, 4, 9};
    other[12] = static_cast<std::uint8_t>(profile >> 8);
    other[13] = static_cast<std::uint8_t>(profile);
    auto q = Packet::unmarshal(other);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->header.extension_profile, profile);
    // Profile 0 is also the value of a header without extensions, so the profile alone cannot tell
    // the two apart; the opaque block must still cause the refusal.
    EXPECT_FALSE(q->header.set_extension(1, Bytes{1})) << profile;
    auto wire = q->marshal();
    ASSERT_TRUE(wire);
    EXPECT_EQ(*wire, other) << profile;
  }
}

TEST(RtpPacketTest, MarshalRefusesWhatTheHeaderCannotSay) {
  Packet p;
  // The CSRC count has four bits on the wire, so 16 would not fit.
  p.header.csrcs.assign(16, 1);
  EXPECT_FALSE(p.marshal());
  p.header.csrcs.clear();
  // The type has seven bits and shares its byte with the marker, which 128 would land on. The
  // CSRCs are cleared first so that this is the only reason left to refuse.
  p.header.payload_type = 128;
  EXPECT_FALSE(p.marshal());
  p.header.payload_type = 0;
  // The header is valid again here, so the refusal comes from the buffer: 5 bytes against the 12
  // of the fixed header.
  Bytes small(5);
  EXPECT_FALSE(p.marshal_to(small));
}

}  // namespace
}  // namespace platform::webrtc::rtp
