/*
 * Checks percent decoding through tables of received texts: the decoded text with its offset map,
 * the refusals with their spans, and the clamping of offsets past the end.
 */
#include "velid-webdata/odata_query/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velid_webdata_odata_query::percent {
namespace {

TEST(PercentDecode, TextAndMap) {
  struct Case {
    std::string received;
    std::string text;
    std::vector<std::uint32_t> map;
  };
  // A map has one entry more than its text has bytes. For `a%20%20b` the blanks map to 1 and 4,
  // `b` to 7 and the end to 8. A raw two-byte character keeps an entry for each of its bytes.
  const std::vector<Case> cases = {
      {"", "", {0}},
      {"%41", "A", {0, 3}},
      {"%c3%A9", "\xC3\xA9", {0, 3, 6}},
      {"a+b", "a+b", {0, 1, 2, 3}},
      {"a%20%20b", "a  b", {0, 1, 4, 7, 8}},
      {"%25", "%", {0, 3}},
      {"\xC3\xA9%27", "\xC3\xA9'", {0, 1, 2, 5}},
  };
  for (const Case& c : cases) {
    const auto src = Source::decode(c.received);
    ASSERT_TRUE(src.has_value()) << c.received << ": " << src.error().message;
    EXPECT_EQ(src->text, c.text) << c.received;
    EXPECT_EQ(src->map, c.map) << c.received;
  }
}

TEST(PercentDecode, Refusals) {
  struct Case {
    std::string received;
    std::string message;
    std::uint64_t start;
    std::uint64_t end;
  };
  const std::string hex = "expected two hex digits after `%`";
  const std::string utf8 = "percent-encoded bytes are not valid UTF-8";
  // A bad triple spans up to three bytes from its `%`, less at the end of the input. A UTF-8 error
  // points at the first byte of the bad sequence, not at the byte that breaks it: in `%ED%A0%80`
  // the second byte is out of range, yet the span is 0..3.
  const std::vector<Case> cases = {
      {"%", hex, 0, 1},
      {"ab%", hex, 2, 3},
      {"ab%4", hex, 2, 4},
      {"%4G", hex, 0, 3},
      {"%G4xyz", hex, 0, 3},
      {"a%%41", hex, 1, 4},
      {"%C3", utf8, 0, 3},
      {"x%C3a", utf8, 1, 4},
      {"ab%FF", utf8, 2, 5},
      {"%C0%AF", utf8, 0, 3},        // overlong "/"
      {"%ED%A0%80", utf8, 0, 3},     // a surrogate
      {"%F4%90%80%80", utf8, 0, 3},  // above U+10FFFF
      {"ok\xFF", utf8, 2, 3},        // a raw byte, clipped at the end
      {"%E2%82", utf8, 0, 3},        // cut short
  };
  for (const Case& c : cases) {
    const auto src = Source::decode(c.received);
    ASSERT_FALSE(src.has_value()) << c.received;
    EXPECT_EQ(src.error().kind, ParseErrorKind::Encoding) << c.received;
    EXPECT_EQ(src.error().message, c.message) << c.received;
    EXPECT_EQ(src.error().start, c.start) << c.received;
    EXPECT_EQ(src.error().end, c.end) << c.received;
  }
}

// The three decoded bytes start at 0, 3 and 4. Offset 3 is the end of the text and gives 7, as
// does anything beyond it.
TEST(PercentDecode, ReceivedOffsetsClampToTheEnd) {
  const auto src = Source::decode("%27a%27");
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ(src->received(0), 0U);
  EXPECT_EQ(src->received(1), 3U);
  EXPECT_EQ(src->received(2), 4U);
  EXPECT_EQ(src->received(3), 7U);
  EXPECT_EQ(src->received(1000), 7U);
}

}  // namespace
}  // namespace velid_webdata_odata_query::percent
