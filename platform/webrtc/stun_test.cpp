/*
 * Tests parse_stun and classify_datagram on hand-built bytes. stun_message puts a valid header
 * before the given attributes, and single cases then falsify the length field, a header byte or an
 * attribute. Parsed attributes are views, so a test that reads them keeps its datagram in a named
 * variable.
 */
#include "platform/webrtc/stun.h"

#include <gtest/gtest.h>

namespace platform::webrtc {
namespace {

using platform::crypto::Bytes;

// A binding request with the given attribute bytes and a length field that
// says `length` (the true length unless a case lies).
Bytes stun_message(Bytes attrs, std::optional<std::size_t> length = std::nullopt) {
  std::size_t len = length.value_or(attrs.size());
  // Message type 0x0001, the length in big-endian order and the magic cookie; twelve transaction
  // ID bytes 0 to 11 follow, making 20.
  Bytes m{0x00, 0x01, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(i));
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

TEST(StunTest, WellFormedMessagesParseWithTheirAttributes) {
  // USERNAME "ab:c" (4 bytes), then a 5-byte PRIORITY-like attribute padded to 8, then FINGERPRINT.
  Bytes attrs{0x00, 0x06, 0x00, 0x04, 'a', 'b', ':',  'c',  0x00, 0x24, 0x00, 0x05, 1, 2,
              3,    4,    5,    0,    0,   0,   0x80, 0x28, 0x00, 0x04, 9,    9,    9, 9};
  Bytes datagram = stun_message(attrs);  // the attribute views point into it
  auto m = parse_stun(datagram);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->message_type, 0x0001);
  EXPECT_EQ(m->transaction_id[11], 11);
  ASSERT_EQ(m->attributes.size(), 3u);
  EXPECT_EQ(m->attributes[0].type, 0x0006);
  EXPECT_EQ(std::string(m->attributes[0].value.begin(), m->attributes[0].value.end()), "ab:c");
  // The view leaves out the three padding bytes, yet the walk must skip them to find FINGERPRINT
  // next.
  EXPECT_EQ(m->attributes[1].value.size(), 5u);
  EXPECT_EQ(m->attributes[2].type, 0x8028);
}

TEST(StunTest, MalformedMessagesAreRefused) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  Bytes bad_cookie = stun_message({});
  bad_cookie[4] = 0;
  Bytes top_bits = stun_message({});
  top_bits[0] = 0x40;
  // Each row breaks the framing in one place. With 5 attribute bytes and a stated length of 5, for
  // example, the length matches the datagram and only the multiple-of-four rule fails. An
  // attribute that claims 9 bytes needs 12 with padding, but 4 are there.
  const Case cases[] = {
      {"short header", Bytes{0, 1, 0, 0, 0x21, 0x12}},
      {"length not a multiple of four", stun_message({0, 6, 0, 1, 'a'}, 5)},
      {"length longer than the datagram", stun_message({}, 8)},
      {"length shorter than the datagram", stun_message({0, 6, 0, 0}, 0)},
      {"no magic cookie", bad_cookie},
      {"type with high bits", top_bits},
      {"attribute past the end", stun_message({0, 6, 0, 9, 'a', 'b', 'c', 'd'})},
      {"attribute padding past the end", stun_message({0, 6, 0, 5, 'a', 'b', 'c', 'd'})},
      {"attribute after fingerprint", stun_message({0x80, 0x28, 0, 4, 1, 2, 3, 4, 0, 6, 0, 0})},
      {"fingerprint of the wrong size", stun_message({0x80, 0x28, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"attribute after integrity", stun_message({0, 8, 0, 0, 0, 6, 0, 0})},
  };
  for (const Case& c : cases) {
    auto m = parse_stun(c.datagram);
    // Must be fatal, since the next line reads the error, which exists only on a refusal.
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().code, ErrorCode::invalid_input) << c.name;
  }
}

TEST(StunTest, DatagramsAreSortedByTheirFirstByte) {
  struct Case {
    std::uint8_t first;
    DatagramKind kind;
  };
  // Takes the values on both sides of the range limits, such as 3 and 4, or 19 and 20.
  const Case cases[] = {{0, DatagramKind::stun},     {3, DatagramKind::stun},  {4, DatagramKind::unknown},
                        {19, DatagramKind::unknown}, {20, DatagramKind::dtls}, {63, DatagramKind::dtls},
                        {64, DatagramKind::unknown}, {128, DatagramKind::rtp}, {191, DatagramKind::rtp},
                        {192, DatagramKind::unknown}};
  for (const Case& c : cases) {
    Bytes d{c.first, 0};
    EXPECT_EQ(classify_datagram(d), c.kind) << int(c.first);
  }
  // An empty datagram has no first byte to read and must come out as unknown.
  EXPECT_EQ(classify_datagram(Bytes{}), DatagramKind::unknown);
}

}  // namespace
}  // namespace platform::webrtc
