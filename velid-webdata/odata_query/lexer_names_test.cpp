#include "velid-webdata/odata_query/lexer_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velid_webdata_odata_query::lexer {
namespace {

std::vector<unsigned char> encode(std::uint32_t cp) {
  if (cp < 0x80) return {static_cast<unsigned char>(cp)};
  if (cp < 0x800) return {static_cast<unsigned char>(0xC0 | (cp >> 6)), static_cast<unsigned char>(0x80 | (cp & 63))};
  if (cp < 0x10000) {
    return {static_cast<unsigned char>(0xE0 | (cp >> 12)), static_cast<unsigned char>(0x80 | ((cp >> 6) & 63)),
            static_cast<unsigned char>(0x80 | (cp & 63))};
  }
  return {static_cast<unsigned char>(0xF0 | (cp >> 18)), static_cast<unsigned char>(0x80 | ((cp >> 12) & 63)),
          static_cast<unsigned char>(0x80 | ((cp >> 6) & 63)), static_cast<unsigned char>(0x80 | (cp & 63))};
}

// Every code point, tested on its UTF-8 bytes: the classes hold exactly the
// counts of Unicode 16.0.0 ("_" and L to start; L, N and "_" to continue), a
// member is taken whole, and a member cut short by the end of the text is not.
TEST(LexerNames, EveryCodePointMatchesTheUnicode16Counts) {
  std::size_t start = 0;
  std::size_t cont = 0;
  std::size_t cont_only = 0;
  std::size_t ascii_start = 0;
  std::uint32_t highest = 0;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto b = encode(cp);
    const std::size_t s = match_name_start(b.data(), b.size());
    const std::size_t c = match_name_continue(b.data(), b.size());
    ASSERT_TRUE(s == 0 || s == b.size()) << std::hex << cp;
    ASSERT_TRUE(c == 0 || c == b.size()) << std::hex << cp;
    ASSERT_TRUE(s == 0 || c != 0) << "a start character must also continue a name: " << std::hex << cp;
    if (s != 0) ++start;
    if (s != 0 && cp < 0x80) ++ascii_start;
    if (c != 0) {
      ++cont;
      highest = cp;
      if (s == 0) ++cont_only;
      // One byte short of the whole character is never a member.
      ASSERT_EQ(match_name_continue(b.data(), b.size() - 1), 0u) << std::hex << cp;
      ASSERT_EQ(match_name_start(b.data(), b.size() - 1), 0u) << std::hex << cp;
    }
  }
  EXPECT_EQ(start, 141'029u);
  EXPECT_EQ(cont, 142'940u);
  EXPECT_EQ(cont_only, 1'911u);
  EXPECT_EQ(ascii_start, 53u);
  EXPECT_EQ(highest, 0x323AFu);
}

TEST(LexerNames, SampleCharactersByCategory) {
  struct Case {
    std::uint32_t cp;
    bool start;
    bool cont;
  };
  const Case cases[] = {
      {'_', true, true},        {'a', true, true},       {'0', false, true},
      {'$', false, false},      {0xAA, true, true},      {0xB5, true, true},
      {0xBA, true, true},       {0xB2, false, true},  // ª µ º ²
      {0xB7, false, false},     {0xD7, false, false},    {0xF7, false, false},
      {0xE9, true, true},  // · × ÷ é
      {0x2B0, true, true},      {0x1C5, true, true},     {0x370, true, true},
      {0x378, false, false},  // ʰ ǅ Ͱ unassigned
      {0x300, false, false},    {0x301, false, false},   {0x661, false, true},
      {0x663, false, true},  // marks, ١ ٣
      {0x2160, false, true},    {0x2170, false, true},   {0x3007, false, true},
      {0x16EE, false, true},  // Ⅰ ⅰ 〇 runic
      {0x203F, false, false},   {0x200C, false, false},  {0x200D, false, false},
      {0xAD, false, false},     {0xFEFF, false, false},  {0xA0, false, false},
      {0xE000, false, false},   {0xFF76, true, true},    {0x30FC, true, true},
      {0x10000, true, true},    {0x10400, true, true},   {0x1D400, true, true},
      {0x1D7CE, false, true},   {0x20000, true, true},   {0x2F800, true, true},
      {0x30000, true, true},    {0x323AF, true, true},   {0x10D50, true, true},
      {0x11380, true, true},    {0x16D43, true, true},  // 16.0 letters
      {0x1F600, false, false},  {0xE0041, false, false}, {0x40000, false, false},
      {0x10FFFF, false, false},
  };
  for (const Case& c : cases) {
    const auto b = encode(c.cp);
    EXPECT_EQ(match_name_start(b.data(), b.size()) != 0, c.start) << std::hex << c.cp;
    EXPECT_EQ(match_name_continue(b.data(), b.size()) != 0, c.cont) << std::hex << c.cp;
  }
}

// Byte sequences that are no well-formed character are never members, even
// where their naive decoding would be a letter.
TEST(LexerNames, MalformedSequencesAreNoMembers) {
  const std::vector<std::vector<unsigned char>> bad = {
      {0xC1, 0x81},              // overlong "A"
      {0xE0, 0x81, 0x81},        // overlong "A"
      {0xE0, 0x83, 0xA9},        // overlong é
      {0xF0, 0x80, 0x83, 0xA9},  // overlong é
      {0xF0, 0x80, 0xA4, 0x80},  // overlong U+4900 (a CJK letter)
      {0xED, 0xA0, 0x80},        // a surrogate
      {0x80},                    // a stray continuation byte
      {0xC3, 0x29},              // lead byte, then ASCII
      {0xE4, 0xB8, 0x28},        // cut by an ASCII byte
      {0xF0, 0xA0, 0x80, 0x41},  // cut by an ASCII byte
      {0xF4, 0x80, 0x80, 0x80},  // plane 16
      {0xF8, 0x88, 0x80, 0x80},  // not UTF-8 at all
  };
  for (const auto& b : bad) {
    EXPECT_EQ(match_name_start(b.data(), b.size()), 0u) << int{b[0]} << " " << b.size();
    EXPECT_EQ(match_name_continue(b.data(), b.size()), 0u) << int{b[0]} << " " << b.size();
  }
  EXPECT_EQ(match_name_start(nullptr, 0), 0u);
  EXPECT_EQ(match_name_continue(nullptr, 0), 0u);
}

}  // namespace
}  // namespace velid_webdata_odata_query::lexer
