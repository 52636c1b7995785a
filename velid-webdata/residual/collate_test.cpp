/*
 * Checks text comparison, searching and LIKE under three case modes, first with fixed examples and
 * then against slower reference code. `contains` is held to `index_of` over a grid of texts and
 * parts. The byte-level LIKE and the eight-byte comparison are held to plain definitions on
 * generated texts: a recursive matcher over code points, and a comparison of texts folded
 * beforehand. The generator's seed is fixed, so a failing pair comes up again on the next run.
 */
#include "velid-webdata/residual/collate.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velid_webdata_residual::collate {
namespace {

using velid_webdata_ir::collation::CaseMode;
using velid_webdata_ir::collation::Collation;

// The modes take different paths: in `like`, the first two match bytes directly, while `kCi` folds
// both sides and matches decoded code points.
constexpr Coll kCs(CaseMode::Sensitive);
constexpr Coll kAscii(CaseMode::AsciiInsensitive);
constexpr Coll kCi(CaseMode::Insensitive);

TEST(CollTest, LikeTable) {
  struct Case {
    std::string_view text;
    std::string_view pattern;
    bool matches;
  };
  // In "%iss%pi" over "mississippi" the second run first stops at the p at 8, fails on the p at 9
  // where i is due, then restarts at 9 and matches to the end. A backslash that ends the pattern
  // stands for itself, so "ab\" matches only a text that has it.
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
  // ASCII folding leaves both two-byte characters as they are, so they differ in their second
  // byte.
  EXPECT_FALSE(kAscii.like("É", "é"));
  EXPECT_TRUE(kCi.like("É", "é"));
}

TEST(CollTest, CompareOrdersFoldedCodePoints) {
  EXPECT_EQ(kCs.compare("B", "a"), std::strong_ordering::less);
  // Folding turns B (0x42) into b (0x62), which puts it after a (0x61), the reverse of the
  // case-sensitive order above.
  EXPECT_EQ(kAscii.compare("a", "B"), std::strong_ordering::less);
  EXPECT_EQ(kCi.compare("a", "B"), std::strong_ordering::less);
  EXPECT_EQ(kAscii.compare("É", "é"), std::strong_ordering::less);  // U+00C9 before U+00E9
  EXPECT_EQ(kCi.compare("É", "é"), std::strong_ordering::equal);
  // When one text is a prefix of the other, the shorter comes first.
  EXPECT_EQ(kCs.compare("ab", "abc"), std::strong_ordering::less);
  EXPECT_EQ(kCs.compare("", ""), std::strong_ordering::equal);
  // Byte order of UTF-8 is code-point order, even across lengths.
  EXPECT_EQ(kCs.compare("\xEF\xBF\xBF", "\xF0\x9F\x98\x80"), std::strong_ordering::less);
}

TEST(CollTest, IndexOfCountsCodePointsOfTheFoldedText) {
  EXPECT_EQ(kCs.index_of("hello", "l"), 2U);
  EXPECT_EQ(kCs.index_of("hello", ""), 0U);
  EXPECT_EQ(kCs.index_of("hi", "hello"), std::nullopt);
  // The l stands at byte 3, since é takes two bytes, but it is character 2.
  EXPECT_EQ(kCs.index_of("héllo", "l"), 2U);
  EXPECT_EQ(kCs.index_of("hello", "L"), std::nullopt);
  EXPECT_EQ(kAscii.index_of("hello", "L"), 2U);
  EXPECT_EQ(kAscii.index_of("ÉA", "éa"), std::nullopt);
  EXPECT_EQ(kCi.index_of("xÉA", "éa"), 1U);
  // ASCII on both sides after folding: the byte position, in every mode.
  EXPECT_EQ(kCi.index_of("HeLLo", "ll"), 2U);
  // An empty part is found at 0 even in an empty text.
  EXPECT_EQ(kAscii.index_of("", ""), 0U);
  EXPECT_EQ(kCs.index_of("", "a"), std::nullopt);
  EXPECT_EQ(kCs.index_of("é hello", "hello"), 2U);
}

// Whether a part is found: the same answer as the code-point search, in every
// mode, over texts with non-ASCII, folded and malformed bytes.
TEST(CollTest, ContainsIsWhetherIndexOfFindsThePart) {
  // U+212A (Kelvin sign) and U+0130 (dotted capital I) are not ASCII, but their Unicode lower case
  // begins with the ASCII letters k and i. Folding can therefore create a match for an ASCII part
  // that the raw bytes do not show.
  const std::vector<std::string> texts = {"",
                                          "a",
                                          "hello",
                                          "HeLLo",
                                          "h\xC3\xA9llo",
                                          "\xC3\x89\x41",  // ÉA
                                          "x\xA9",
                                          "\xC3 a",
                                          "d'Artagnan",
                                          "\xE2\x84\xAAilo",
                                          "\xC4\xB0x",
                                          "\xFF\xFE",
                                          "apple pie",
                                          "\xC3\x84rger 7"};
  // "\xC3" and "\xA9" are the two halves of é. A plain byte search would find them inside
  // "h\xC3\xA9llo", where the code-point search sees U+00E9 and finds neither.
  const std::vector<std::string> parts = {"",    "a",         "l", "LL",   "\xC3\xA9", "\xA9", "\xC3",      "'", "k",
                                          "ilo", "i\xCC\x87", " ", "\xFF", "\xC3\xA4", "e p",  "hello wor", "A"};
  for (const Coll c : {kCs, kAscii, kCi}) {
    for (const std::string& text : texts) {
      for (const std::string& part : parts) {
        EXPECT_EQ(c.contains(text, part), c.index_of(text, part).has_value())
            << velid_webdata_ir::collation::keyword(c.mode()) << " [" << text << "] [" << part << "]";
      }
    }
  }
}

TEST(CollTest, PrefixesAndSuffixes) {
  EXPECT_TRUE(kCs.starts_with("abc", ""));
  // An empty suffix, like an empty prefix, fits any text, the empty one included.
  EXPECT_TRUE(kCs.ends_with("abc", ""));
  EXPECT_TRUE(kCs.ends_with("", ""));
  EXPECT_FALSE(kCs.starts_with("ab", "abc"));
  EXPECT_TRUE(kAscii.starts_with("ABC", "ab"));
  EXPECT_TRUE(kCi.ends_with("xyzÉ", "zé"));
  EXPECT_FALSE(kAscii.ends_with("xyzÉ", "zé"));
}

TEST(CollTest, Resolve) {
  // The case mode is known here; the unresolved kind alone must make it fail.
  auto unresolved = Coll::resolve(Collation::unresolved(CaseMode::Insensitive));
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error().to_string(),
            "unsupported: an unresolved collation reached the executor (run typing::resolve first)");
  auto named = Coll::resolve(velid_webdata_ir::collation::named("de", CaseMode::Insensitive));
  ASSERT_TRUE(named.has_value());
  // A `Coll` keeps nothing but the case mode, so the name "de" leaves no trace and the two are
  // equal.
  EXPECT_EQ(*named, *Coll::resolve(Collation::codepoint(CaseMode::Insensitive)));
  EXPECT_EQ(named->compare("É", "é"), std::strong_ordering::equal);
}

TEST(CollTest, UnitsKeepMalformedBytesDistinct) {
  EXPECT_EQ(Coll::units("a\xC3\xA9"), (std::vector<std::uint32_t>{'a', 0xE9}));
  // 0xDC00 + 0xFF = 0xDCFF. That range holds surrogates, which the decoder refuses as characters,
  // so a stray byte cannot pass for a real one.
  EXPECT_EQ(Coll::units("\xFF"), (std::vector<std::uint32_t>{0xDCFF}));
  EXPECT_EQ(Coll::units("\xC3"), (std::vector<std::uint32_t>{0xDCC3}));
}

}  // namespace
}  // namespace velid_webdata_residual::collate

namespace velid_webdata_residual::collate {
namespace {

// LIKE as the definition reads: the folded text's and pattern's code points,
// `%` any run, `_` one, a backslash making the next character a literal.
bool like_by_code_points(CaseMode mode, std::string_view text, std::string_view pattern) {
  const auto ft = velid_webdata_ir::collation::fold(mode, text);
  const auto fp = velid_webdata_ir::collation::fold(mode, pattern);
  const std::vector<std::uint32_t> t = Coll::units(ft.view());
  const std::vector<std::uint32_t> p = Coll::units(fp.view());
  // match[i][j]: t from i against p from j.
  std::vector<std::vector<char>> memo(t.size() + 1, std::vector<char>(p.size() + 1, -1));
  // A lambda cannot name itself, so it receives itself as `self` in order to recurse.
  const auto match = [&](const auto& self, std::size_t i, std::size_t j) -> bool {
    char& m = memo[i][j];
    if (m >= 0) return m != 0;
    bool r = false;
    if (j == p.size()) {
      // A used-up pattern matches only a used-up text.
      r = i == t.size();
    } else if (p[j] == '%') {
      // The run either ends here, or swallows one character and stays. For "ab" against "%b",
      // ending at once fails on a, so the run takes a, and b then matches.
      r = self(self, i, j + 1) || (i < t.size() && self(self, i + 1, j));
    } else if (p[j] == '_') {
      r = i < t.size() && self(self, i + 1, j + 1);
    } else {
      // After a backslash the next character is the literal, and matching resumes past both. A
      // backslash in last place has nothing to escape and is compared as itself.
      const std::size_t lit = p[j] == '\\' && j + 1 < p.size() ? j + 1 : j;
      r = i < t.size() && t[i] == p[lit] && self(self, i + 1, lit + 1);
    }
    m = r ? 1 : 0;
    return r;
  };
  return match(match, 0, 0);
}

std::string random_text(std::mt19937& rng, std::size_t max_len, const std::vector<std::string_view>& alphabet) {
  std::string s;
  // `max_len` counts draws, not bytes, and is itself a possible length; an entry of the alphabet
  // may be several bytes long.
  const std::size_t len = rng() % (max_len + 1);
  for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

// The byte-level LIKE and the eight-bytes-a-step comparison against the
// definitions on generated texts: non-ASCII and malformed bytes (a lone lead
// byte, a byte whose low seven bits are a capital), escapes, runs.
TEST(CollTest, ByteLevelLikeAndCompareAgreeWithTheDefinitions) {
  std::mt19937 rng(123);
  const std::vector<std::string_view> text_chars = {"a",    "A",    "b",    "X", "x", "\xC3\xA9", "\xC3\x89",
                                                    "\xC3", "\xC1", "\xE1", "%", "_", "\\",       "\xF0\x9F\x98\x80"};
  // `%` and `_` are listed twice, so each is drawn twice as often as the others, giving more
  // patterns that have to back up and retry.
  const std::vector<std::string_view> pattern_chars = {"a",    "A", "X", "x", "\xC3\xA9", "\xC3",
                                                       "\xC1", "%", "%", "_", "_",        "\\"};
  for (int n = 0; n < 20000; ++n) {
    const std::string text = random_text(rng, 8, text_chars);
    const std::string pattern = random_text(rng, 6, pattern_chars);
    // `kCi` is left out because its `like` already works on code points, not on the byte matcher
    // under test.
    for (const Coll c : {kCs, kAscii}) {
      ASSERT_EQ(c.like(text, pattern), like_by_code_points(c.mode(), text, pattern))
          << "text «" << text << "» pattern «" << pattern << "» mode " << static_cast<int>(c.mode());
    }
  }
  // "@" and "[" lie just outside A..Z, and "`" and "{" just outside a..z. A bound wrong by one
  // would fold "[" (0x5B) into "{" (0x7B) or "@" into "`". 0xC1 and 0xDA are A and Z with the high
  // bit set, and must not fold to 0xE1 and 0xFA.
  const std::vector<std::string_view> sort_chars = {"a", "A",    "z",    "Z",    "[",    "@",        "`",
                                                    "{", "\xC1", "\xE1", "\xDA", "\xFA", "\xC3\xA9", "\xC3\x89"};
  for (int n = 0; n < 20000; ++n) {
    // Mostly a shared prefix, so that the first difference falls anywhere in
    // and after the eight-byte steps.
    const std::string prefix = random_text(rng, 12, {"a", "B"});
    // Lengths run from nothing to well past 16 bytes, so they reach the byte loop below eight, the
    // full steps and the overlapping last step. With 11 common bytes, that last step reads bytes 3
    // to 10 again.
    const std::string left = prefix + random_text(rng, 10, sort_chars);
    const std::string right = prefix + random_text(rng, 10, sort_chars);
    const auto fl = velid_webdata_ir::collation::fold(CaseMode::AsciiInsensitive, left);
    const auto fr = velid_webdata_ir::collation::fold(CaseMode::AsciiInsensitive, right);
    // `compare` returns an int of unspecified size; `<=> 0` reduces it to the ordering that
    // `Coll::compare` returns.
    const auto want = fl.view().compare(fr.view()) <=> 0;
    ASSERT_EQ(kAscii.compare(left, right), want) << "«" << left << "» «" << right << "»";
  }
}

}  // namespace
}  // namespace velid_webdata_residual::collate
