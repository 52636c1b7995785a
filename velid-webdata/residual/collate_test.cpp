#include "velid-webdata/residual/collate.h"

#include <gtest/gtest.h>

namespace velid_webdata_residual::collate {
namespace {

using velid_webdata_ir::collation::CaseMode;
using velid_webdata_ir::collation::Collation;

constexpr Coll kCs(CaseMode::Sensitive);
constexpr Coll kAscii(CaseMode::AsciiInsensitive);
constexpr Coll kCi(CaseMode::Insensitive);

TEST(CollTest, LikeTable) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool matches;
  };
  const Case cases[] = {
      {"abc", "a%", true},
      {"abc", "%c", true},
      {"abc", "a_c", true},
      {"abc", "%", true},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"abc", "_", false},
      {"", "%", true},
      {"", "", true},
      {"", "_", false},
      {"50%", "50\\%", true},
      {"50%", "5_\\%", true},
      {"500", "50\\%", false},
      {"a_b", "a\\_b", true},
      {"axb", "a\\_b", false},
      {"a\\b", "a\\\\b", true},
      {"ab\\", "ab\\", true},
      {"ab", "ab\\", false},
      {"aXbXc", "%X%c", true},
      {"aXbXd", "%X%c", false},
      {"mississippi", "%iss%pi", true},
      {"mississippi", "%iss%ps", false},
      {"aaa", "%a%a%a%", true},
      {"aa", "%a%a%a%", false},
      {"héllo", "h_llo", true},  // one character, two bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kCs.like(c.text, c.pattern), c.matches) << c.text << " like " << c.pattern;
  }
}

TEST(CollTest, LikeFoldsTextAndPattern) {
  EXPECT_TRUE(kAscii.like("ABC", "a%"));
  EXPECT_FALSE(kCs.like("ABC", "a%"));
  EXPECT_FALSE(kAscii.like("É", "é"));
  EXPECT_TRUE(kCi.like("É", "é"));
}

TEST(CollTest, CompareOrdersFoldedCodePoints) {
  EXPECT_EQ(kCs.compare("B", "a"), std::strong_ordering::less);
  EXPECT_EQ(kAscii.compare("a", "B"), std::strong_ordering::less);
  EXPECT_EQ(kCi.compare("a", "B"), std::strong_ordering::less);
  EXPECT_EQ(kAscii.compare("É", "é"), std::strong_ordering::less);  // U+00C9 before U+00E9
  EXPECT_EQ(kCi.compare("É", "é"), std::strong_ordering::equal);
  EXPECT_EQ(kCs.compare("ab", "abc"), std::strong_ordering::less);
  EXPECT_EQ(kCs.compare("", ""), std::strong_ordering::equal);
  // Byte order of UTF-8 is code-point order, even across lengths.
  EXPECT_EQ(kCs.compare("\xEF\xBF\xBF", "\xF0\x9F\x98\x80"), std::strong_ordering::less);
}

TEST(CollTest, IndexOfCountsCodePointsOfTheFoldedText) {
  EXPECT_EQ(kCs.index_of("hello", "l"), 2U);
  EXPECT_EQ(kCs.index_of("hello", ""), 0U);
  EXPECT_EQ(kCs.index_of("hi", "hello"), std::nullopt);
  EXPECT_EQ(kCs.index_of("héllo", "l"), 2U);
  EXPECT_EQ(kCs.index_of("hello", "L"), std::nullopt);
  EXPECT_EQ(kAscii.index_of("hello", "L"), 2U);
  EXPECT_EQ(kAscii.index_of("ÉA", "éa"), std::nullopt);
  EXPECT_EQ(kCi.index_of("xÉA", "éa"), 1U);
}

TEST(CollTest, PrefixesAndSuffixes) {
  EXPECT_TRUE(kCs.starts_with("abc", ""));
  EXPECT_TRUE(kCs.ends_with("abc", ""));
  EXPECT_TRUE(kCs.ends_with("", ""));
  EXPECT_FALSE(kCs.starts_with("ab", "abc"));
  EXPECT_TRUE(kAscii.starts_with("ABC", "ab"));
  EXPECT_TRUE(kCi.ends_with("xyzÉ", "zé"));
  EXPECT_FALSE(kAscii.ends_with("xyzÉ", "zé"));
}

TEST(CollTest, Resolve) {
  auto unresolved = Coll::resolve(Collation::unresolved(CaseMode::Insensitive));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().to_string(),
            "unsupported: an unresolved collation reached the executor (run typing::resolve first)");
  auto named = Coll::resolve(velid_webdata_ir::collation::named("de", CaseMode::Insensitive));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, *Coll::resolve(Collation::codepoint(CaseMode::Insensitive)));
  EXPECT_EQ(named->compare("É", "é"), std::strong_ordering::equal);
}

TEST(CollTest, UnitsKeepMalformedBytesDistinct) {
  EXPECT_EQ(Coll::units("a\xC3\xA9"), (std::vector<std::uint32_t>{'a', 0xE9}));
  EXPECT_EQ(Coll::units("\xFF"), (std::vector<std::uint32_t>{0xDCFF}));
  EXPECT_EQ(Coll::units("\xC3"), (std::vector<std::uint32_t>{0xDCC3}));
}

}  // namespace
}  // namespace velid_webdata_residual::collate
