/*
 * Checks the scanner's splitting and position search, then the percent helpers that decode, encode
 * and turn `+` into `%20`. Each expectation stands alone, on literal input.
 */
#include "velid-webdata/odata/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/odata/percent.h"

namespace velid_webdata_odata {
namespace {

using scan::Mode;
using Pieces = std::vector<std::string_view>;

TEST(Scan, SplitsAtTopLevelOutsideQuotes) {
  struct Case {
    std::string_view text;
    char sep;
    Mode mode;
    std::optional<Pieces> pieces;  // none: unbalanced
  };
  // Separators at the ends or side by side give empty pieces, and an empty text gives one. `%2,a`
  // is a cut-off escape and must not be taken for a quote. `Items('a)/x` fails in Path mode
  // because the quote opens inside the parenthesis and hides the `)`.
  const Case cases[] = {
      {"a,b(c,d),'e,f'", ',', Mode::Default, Pieces{"a", "b(c,d)", "'e,f'"}},
      {"a,,b,", ',', Mode::Default, Pieces{"a", "", "b", ""}},
      {"", ',', Mode::Default, Pieces{""}},
      {"x%27a,b%27,c", ',', Mode::Default, Pieces{"x%27a,b%27", "c"}},
      {"'it''s,x',y", ',', Mode::Default, Pieces{"'it''s,x'", "y"}},
      {"%2,a", ',', Mode::Default, Pieces{"%2", "a"}},
      {"a)b", ',', Mode::Default, std::nullopt},
      {"a(b", ',', Mode::Default, std::nullopt},
      {"'a,b", ',', Mode::Default, std::nullopt},
      // Path mode: quotes only count inside parentheses.
      {"Items/O'Neil", '/', Mode::Path, Pieces{"Items", "O'Neil"}},
      {"Items('a/b')/x", '/', Mode::Path, Pieces{"Items('a/b')", "x"}},
      {"Items(%27a/b%27)/x", '/', Mode::Path, Pieces{"Items(%27a/b%27)", "x"}},
      {"Items('a)/x", '/', Mode::Path, std::nullopt},
      {"Items(%27", '/', Mode::Path, std::nullopt},
      {"a)/b", '/', Mode::Path, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = scan::split(c.text, c.sep, c.mode);
    if (c.pieces) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.pieces) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(Scan, TopLevelFindsFirstOrAll) {
  EXPECT_EQ(scan::top_level("a(b(c))(d)", '(', true, Mode::Default).value(), std::vector<std::size_t>{1});
  // Only the parentheses at positions 1 and 7 open at depth 0; the one at 3 is nested.
  EXPECT_EQ(scan::top_level("a(b(c))(d)", '(', false, Mode::Default).value(), (std::vector<std::size_t>{1, 7}));
  EXPECT_TRUE(scan::top_level("'('x", '(', true, Mode::Default).value().empty());
  EXPECT_TRUE(scan::top_level("x%27(%27", '(', false, Mode::Default).value().empty());
}

TEST(Percent, DecodeEncodeAndPlus) {
  EXPECT_EQ(percent::decode("O%27Neil").value(), "O'Neil");
  // decode leaves `+` alone; replacing it is the job of plus_as_space.
  EXPECT_EQ(percent::decode("%c3%A9+").value(), "\xC3\xA9+");
  EXPECT_FALSE(percent::decode("a%2"));
  EXPECT_FALSE(percent::decode("%G1"));
  // Well-formed escapes are refused when the bytes are not valid UTF-8: 0xFF never occurs in it,
  // and C0 80 is an overlong form.
  EXPECT_FALSE(percent::decode("%FF"));
  EXPECT_FALSE(percent::decode("%C0%80"));
  EXPECT_EQ(percent::encode(" "), "%20");
  EXPECT_EQ(percent::encode("'"), "%27");
  EXPECT_EQ(percent::encode("Az09-._~/\xC3\xA9"), "Az09-._~%2F%C3%A9");
  std::string storage;
  EXPECT_EQ(plus_as_space("a+eq+1", storage), "a%20eq%201");
  const std::string_view plain = "a%20b";
  // Equal data pointers prove that text without `+` comes back as the same view, not as a copy in
  // `storage`.
  EXPECT_EQ(plus_as_space(plain, storage).data(), plain.data());
}

}  // namespace
}  // namespace velid_webdata_odata
