/*
 * Feeds whole texts to the reader and checks the values, error codes and positions that come back.
 * Most cases go through parse, which reads the root into a Document, calls finish, and only then
 * hands the root to the case's lambda. Checks in a lambda therefore run only for accepted texts,
 * and the surrounding test has to check the returned status as well. The number tests also call
 * parse_integer directly on a second Reader and hold the two results against each other or against
 * the digits. The last cases cover skip_value, the Error builders and the descriptions made by
 * unexpected.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "strict-json/de.h"
#include "strict-json/unexpected.h"

namespace strict_json {
namespace {

using error::Category;
using error::ErrorCode;

// Reads one whole document and hands its root to `inspect`.
Status parse(std::string_view text, const std::function<void(BufferedValue)>& inspect = {}) {
  // Document, reader and text are all alive while inspect runs, so values are examined there and
  // not carried out of the call.
  Document doc(text);
  de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto st = reader.finish(); !st) return st;
  // A failed ASSERT inside the lambda leaves only the lambda; parse still returns success, and
  // gtest records the failure.
  if (inspect) inspect(*root);
  return {};
}

// Columns count bytes, not characters. A column of 0 means that nothing on that line was consumed,
// as with an empty input or an input that ends right after a newline.
struct SyntaxCase {
  std::string text;
  ErrorCode code;
  std::uint64_t line;
  std::uint64_t column;
};

class SyntaxErrors : public testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, FailWithCodeAndPosition) {
  const auto& c = GetParam();
  auto st = parse(c.text);
  // Comes first because a status that succeeded has no error to read in the checks below.
  ASSERT_FALSE(st) << c.text;
  EXPECT_EQ(st.error().code(), c.code) << c.text << " -> " << st.error().to_string();
  EXPECT_EQ(st.error().line(), c.line) << c.text;
  EXPECT_EQ(st.error().column(), c.column) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Reader, SyntaxErrors,
    testing::Values(
        SyntaxCase{"", ErrorCode::EndInValue, 1, 0}, SyntaxCase{"   ", ErrorCode::EndInValue, 1, 3},
        SyntaxCase{" \n", ErrorCode::EndInValue, 2, 0}, SyntaxCase{"\xEF\xBB\xBF{}", ErrorCode::ValueExpected, 1, 1},
        SyntaxCase{"1 x", ErrorCode::DataAfterValue, 1, 3}, SyntaxCase{"1\f", ErrorCode::DataAfterValue, 1, 2},
        SyntaxCase{"[1,]", ErrorCode::CommaBeforeClose, 1, 4},
        SyntaxCase{"{\"a\":1,}", ErrorCode::CommaBeforeClose, 1, 8},
        SyntaxCase{"[1 2]", ErrorCode::CommaOrBracketExpected, 1, 4},
        SyntaxCase{"{\"a\":1 \"b\":2}", ErrorCode::CommaOrBraceExpected, 1, 8},
        SyntaxCase{"{\"a\" 1}", ErrorCode::ColonExpected, 1, 6},
        SyntaxCase{"{\n\"a\" 1}", ErrorCode::ColonExpected, 2, 5}, SyntaxCase{"{1:2}", ErrorCode::KeyNotString, 1, 2},
        SyntaxCase{"{'a':1}", ErrorCode::KeyNotString, 1, 2}, SyntaxCase{"01", ErrorCode::BadNumber, 1, 2},
        SyntaxCase{"-01", ErrorCode::BadNumber, 1, 3}, SyntaxCase{"00", ErrorCode::BadNumber, 1, 2},
        SyntaxCase{"-", ErrorCode::EndInValue, 1, 1}, SyntaxCase{"-a", ErrorCode::BadNumber, 1, 2},
        SyntaxCase{"1.", ErrorCode::EndInValue, 1, 2}, SyntaxCase{"1.e5", ErrorCode::BadNumber, 1, 3},
        SyntaxCase{"1e", ErrorCode::EndInValue, 1, 2}, SyntaxCase{"1e+a", ErrorCode::BadNumber, 1, 4},
        SyntaxCase{"+1", ErrorCode::ValueExpected, 1, 1}, SyntaxCase{"0x10", ErrorCode::DataAfterValue, 1, 2},
        SyntaxCase{"NaN", ErrorCode::ValueExpected, 1, 1}, SyntaxCase{"Infinity", ErrorCode::ValueExpected, 1, 1},
        SyntaxCase{"1e309", ErrorCode::NumberOverflow, 1, 5}, SyntaxCase{"2e308", ErrorCode::NumberOverflow, 1, 5},
        SyntaxCase{"1e99999999999", ErrorCode::NumberOverflow, 1, 12}, SyntaxCase{"nul", ErrorCode::EndInValue, 1, 3},
        SyntaxCase{"nulx", ErrorCode::LiteralMismatch, 1, 4}, SyntaxCase{"True", ErrorCode::ValueExpected, 1, 1},
        SyntaxCase{"nulls", ErrorCode::DataAfterValue, 1, 5}, SyntaxCase{"\"abc", ErrorCode::EndInString, 1, 4},
        SyntaxCase{"\"a\\x\"", ErrorCode::BadEscape, 1, 4}, SyntaxCase{"\"\\u12\"", ErrorCode::EndInString, 1, 6},
        SyntaxCase{"\"\\u12g4\"", ErrorCode::BadEscape, 1, 7},
        SyntaxCase{"\"\\ude00\"", ErrorCode::LoneSurrogate, 1, 7},
        SyntaxCase{"\"\\ud83d\"", ErrorCode::SurrogateEscapeExpected, 1, 8},
        SyntaxCase{"\"\\ud83d\\n\"", ErrorCode::SurrogateEscapeExpected, 1, 9},
        SyntaxCase{"\"\\ud83d\\u0041\"", ErrorCode::LoneSurrogate, 1, 13},
        SyntaxCase{"\"a\tb\"", ErrorCode::ControlCharacter, 1, 3},
        SyntaxCase{"\"\xC3\x28\"", ErrorCode::InvalidUtf8, 1, 4},
        SyntaxCase{"\"\xED\xA0\x80\"", ErrorCode::InvalidUtf8, 1, 5},
        SyntaxCase{"\"\xC0\xAF\"", ErrorCode::InvalidUtf8, 1, 4},
        SyntaxCase{"\"\xF4\x90\x80\x80\"", ErrorCode::InvalidUtf8, 1, 6}, SyntaxCase{"[", ErrorCode::EndInArray, 1, 1},
        SyntaxCase{"[1", ErrorCode::EndInArray, 1, 2}, SyntaxCase{"[1,", ErrorCode::EndInValue, 1, 3},
        SyntaxCase{"{", ErrorCode::EndInObject, 1, 1}, SyntaxCase{"{\"a\"", ErrorCode::EndInObject, 1, 4},
        SyntaxCase{"{\"a\":", ErrorCode::EndInValue, 1, 5}, SyntaxCase{"{\"a\":1", ErrorCode::EndInObject, 1, 6},
        SyntaxCase{"/*c*/1", ErrorCode::ValueExpected, 1, 1}));

// 127 open brackets pass and the 128th fails. Column 128 shows that the error is raised at that
// opening bracket, before any closing one is read.
TEST(Reader, NestingLimitCountsTheOutermostBracket) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto st = parse(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::NestingTooDeep);
  EXPECT_EQ(st.error().column(), 128u);
}

// About a million brackets and no closing one. Reading to the end would give EndInArray, so
// NestingTooDeep proves that the reader stopped at the limit.
TEST(Reader, HostileDepthFailsWithoutRecursingFurther) {
  std::string deep(1 << 20, '[');
  auto st = parse(deep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::NestingTooDeep);
}

// A fraction, an exponent or a value outside the 64-bit ranges makes a number a Float. So does -0,
// since an integer could not keep its sign. The rows sit in pairs on each side of the limits:
// 18446744073709551615 is Unsigned, one more is a Float.
TEST(Reader, IntegersAndFloatsAreToldApartByTheirText) {
  struct Case {
    std::string text;
    ValueKind kind;
    double value;
  };
  for (const auto& c : std::vector<Case>{
           {"18446744073709551615", ValueKind::Unsigned, 18446744073709551615.0},
           {"18446744073709551616", ValueKind::Float, 18446744073709551616.0},
           {"-9223372036854775808", ValueKind::Signed, -9223372036854775808.0},
           {"-9223372036854775809", ValueKind::Float, -9223372036854775809.0},
           {"0", ValueKind::Unsigned, 0},
           {"-0", ValueKind::Float, -0.0},
           {"-0.0", ValueKind::Float, -0.0},
           {"1.0", ValueKind::Float, 1.0},
           {"0.1", ValueKind::Float, 0.1},
           {"0.3", ValueKind::Float, 0.3},
           {"3.141592653589793238462643383279", ValueKind::Float, 3.141592653589793},
           {"9007199254740993.0", ValueKind::Float, 9007199254740994.0},
           {"1e308", ValueKind::Float, 1e308},
           {"1e-400", ValueKind::Float, 0.0},
           {"0e99999999999", ValueKind::Float, 0.0},
           {"-1e-99999999999", ValueKind::Float, -0.0},
           {"3e2", ValueKind::Float, 300.0},
           {"12.5E-1", ValueKind::Float, 1.25},
       }) {
    auto st = parse(c.text, [&](BufferedValue v) {
      ASSERT_EQ(v.kind(), c.kind) << c.text;
      // All three kinds are brought to double so that one column of expected values serves them.
      double got = v.kind() == ValueKind::Unsigned ? static_cast<double>(v.as_unsigned())
                   : v.kind() == ValueKind::Signed ? static_cast<double>(v.as_signed())
                                                   : v.as_float();
      EXPECT_EQ(got, c.value) << c.text;
      // Needed besides the comparison above, because 0.0 == -0.0 holds and a lost sign would pass
      // unnoticed.
      EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
    });
    EXPECT_TRUE(st) << c.text << ": " << (st ? "" : st.error().to_string());
  }
}

// Buffering takes a shortcut for short plain numbers; it must agree bit for
// bit with the full conversion path (`parse_integer`) on every input.
TEST(Reader, NumberShortcutAgreesWithTheFullPath) {
  // A fixed seed makes the generator give the same numbers on every run, so a failure can be
  // repeated.
  std::mt19937_64 rng(12345);
  auto digits = [&](std::size_t n, bool leading_nonzero) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) {
      d.push_back(static_cast<char>('0' + (i == 0 && leading_nonzero ? 1 + rng() % 9 : rng() % 10)));
    }
    return d;
  };
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    bool negative = rng() % 2;
    if (negative) text += '-';
    std::size_t int_len = 1 + rng() % 22;
    // Gives 18, 19 or 20 digits in one round out of four; the other rounds spread over 1 to 22.
    if (round % 4 == 0) int_len = 18 + rng() % 3;  // around the 19-digit edge
    // A lone digit may be 0, but a longer integer must not begin with one, or the strict grammar
    // would refuse the text and the round would fail.
    text += int_len == 1 ? digits(1, false) : digits(int_len, true);
    if (rng() % 2) text += "." + digits(1 + rng() % 22, false);
    // At most two exponent digits keep every value finite: 22 integer digits with e99 stay below
    // 1e121, so neither path may report an overflow.
    if (rng() % 8 == 0)
      text += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + digits(1 + rng() % 2, false);
    auto buffered = parse(text, [&](BufferedValue v) {
      de::Reader full(text);
      // parse_integer starts at the first digit. The minus sign has to be consumed beforehand and
      // is passed on as the flag, where true means positive.
      if (negative) full.input().discard();
      auto n = full.parse_integer(!negative);
      ASSERT_TRUE(n) << text;
      switch (n->kind) {
        case de::ParserNumber::Kind::Unsigned:
          ASSERT_EQ(v.kind(), ValueKind::Unsigned) << text;
          EXPECT_EQ(v.as_unsigned(), n->u) << text;
          break;
        case de::ParserNumber::Kind::Signed:
          ASSERT_EQ(v.kind(), ValueKind::Signed) << text;
          EXPECT_EQ(v.as_signed(), n->i) << text;
          break;
        case de::ParserNumber::Kind::Float:
          ASSERT_EQ(v.kind(), ValueKind::Float) << text;
          // Comparing the bits catches a difference in the last place and tells -0.0 from 0.0.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(v.as_float()), std::bit_cast<std::uint64_t>(n->f)) << text;
          break;
      }
    });
    ASSERT_TRUE(buffered) << text << ": " << buffered.error().to_string();
  }
}

// Digits are read several at a time from wherever a number sits: at the
// input's end, mid-input and within the last few bytes. Every integer of up
// to 19 digits must read as its text says, in the buffered and the typed
// reader alike; more digits than 64 bits hold become a float (typed: an
// error).
TEST(Reader, IntegersReadAsTheirTextAtEveryLengthAndPlace) {
  std::mt19937_64 rng(2718);
  // The frames vary what stands before and after the number, from nothing to more than eight
  // bytes. The one with a second number puts digits close behind the comma, which must not leak
  // into the first value.
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"", ""},
      {"", " "},
      {"[", "]"},
      {"[", ",1]"},
      {"[", ",123456789012]"},
      {"[0,", "  \n]"},
      {" ", "\t\t\t\t\t\t\t\t\t"},
  };
  // The largest unsigned 64-bit value has 20 digits, so the lengths run from numbers that surely
  // fit to 21 digits, which never do.
  for (std::size_t len = 1; len <= 21; ++len) {
    for (int sample = 0; sample < 40; ++sample) {
      std::string digits;
      for (std::size_t i = 0; i < len; ++i)
        digits.push_back(static_cast<char>('0' + (i == 0 ? 1 + rng() % 9 : rng() % 10)));
      // The only sample that is zero; the random ones begin with 1 to 9.
      if (len == 1 && sample == 0) digits = "0";
      // The largest value of each length. Nineteen nines fit in 64 unsigned bits but lie above
      // 2^63, so the same digits are Unsigned when positive and a Float when negative. Twenty
      // nines fit in neither.
      if (sample == 1) digits = std::string(len, '9');
      std::uint64_t want = 0;
      // from_chars serves as an independent reference. When the digits are out of range it leaves
      // want at 0, so want may be used only if fits is true.
      const bool fits = std::from_chars(digits.data(), digits.data() + len, want).ec == std::errc{};
      for (const auto& [before, after] : frames) {
        for (const bool negative : {false, true}) {
          std::string text = before;
          if (negative) text += '-';
          text += digits;
          text += after;
          auto st = parse(text, [&](BufferedValue root) {
            BufferedValue v = root;
            if (root.kind() == ValueKind::Array) {
              std::vector<BufferedValue> elements;
              for (auto e : root.elements()) elements.push_back(e);
              // One frame puts a 0 in front, which makes the number under test the second element;
              // in the other array frames it is the first.
              v = elements[before == "[0," ? 1 : 0];
            }
            if (!fits) {
              EXPECT_EQ(v.kind(), ValueKind::Float) << text;
            } else if (!negative) {
              ASSERT_EQ(v.kind(), ValueKind::Unsigned) << text;
              EXPECT_EQ(v.as_unsigned(), want) << text;
            } else if (want == 0) {
              EXPECT_EQ(v.kind(), ValueKind::Float) << text;  // -0
            } else if (want <= (std::uint64_t{1} << 63)) {
              ASSERT_EQ(v.kind(), ValueKind::Signed) << text;
              // Negates in unsigned arithmetic, because 2^63 has no positive signed counterpart.
              // With want = 2^63 the difference is again 2^63, and the cast gives the smallest
              // signed value.
              EXPECT_EQ(v.as_signed(), static_cast<std::int64_t>(std::uint64_t{0} - want)) << text;
            } else {
              EXPECT_EQ(v.kind(), ValueKind::Float) << text;
            }
          });
          ASSERT_TRUE(st) << text << ": " << st.error().to_string();
        }
        // The reader's own integer entry, which buffering falls back to.
        std::string text = before;
        text += digits;
        text += after;
        de::Reader full(text);
        // This text has no minus sign, so the index of the first digit is just the length of the
        // prefix.
        full.input().skip_to(before.size());
        auto n = full.parse_integer(true);
        ASSERT_TRUE(n) << text;
        if (fits) {
          ASSERT_EQ(n->kind, de::ParserNumber::Kind::Unsigned) << text;
          EXPECT_EQ(n->u, want) << text;
        } else {
          EXPECT_EQ(n->kind, de::ParserNumber::Kind::Float) << text;
        }
        // The index must stand right after the last digit, even when the number became a Float, or
        // the caller would resume at the wrong byte.
        EXPECT_EQ(full.input().index(), before.size() + len) << text;
      }
    }
  }
}

// A byte just outside the digit range ends a number wherever it falls in an
// eight-byte step, and the error names that byte.
TEST(Reader, NumbersEndAtTheFirstByteThatIsNotADigit) {
  // '/' and ':' are the neighbours of '0' and '9'; 0xB0 and 0xB9 are those digits with the top bit
  // set, and 0x10 and 0xF0 share the low half of '0'. A check that looks at only part of the byte
  // would take some of them for digits. The "a" is added separately because "\xF0a" would be read
  // as one longer hex escape.
  const std::string near_digits = std::string("/:") + "\x10\x7F\xB0\xB9\xBA\xF0" + "a";
  for (std::size_t len = 1; len <= 19; ++len) {
    for (const char stop : near_digits) {
      std::string digits(len, '7');
      // The digits after the stop byte make sure that eight-byte loads have real input to read,
      // and that reading on past the stop would change the value.
      const std::string text = "[" + digits + std::string(1, stop) + "12345678901234567]";
      auto st = parse(text);
      ASSERT_FALSE(st) << len << " " << static_cast<int>(static_cast<unsigned char>(stop));
      // The bracket, len digits and the stop byte itself: with len = 3 the stop is at index 4 and
      // the column is 5.
      EXPECT_EQ(st.error().column(), len + 2) << len << " " << static_cast<int>(static_cast<unsigned char>(stop));
      de::Reader full(text);
      full.input().discard();
      auto n = full.parse_integer(true);
      ASSERT_TRUE(n) << len;
      EXPECT_EQ(n->u, std::stoull(digits)) << len;
      // parse_integer by itself succeeds and leaves the index on the stop byte; refusing that byte
      // is up to whoever reads on.
      EXPECT_EQ(full.input().index(), len + 1) << len << " " << static_cast<int>(static_cast<unsigned char>(stop));
    }
  }
}

// The strict rules hold whichever way the digits are read.
TEST(Reader, LongNumbersKeepTheStrictRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Long digit runs are paired with the rules on leading zeros, a plus sign and a point without
  // digits. The last two texts have 29 digits and are accepted, since size alone is no syntax
  // error.
  for (const Case& c : std::vector<Case>{
           {"[0123456789012345]", false},
           {"[-0123456789012345]", false},
           {"[00]", false},
           {"[1234567890123456.]", false},
           {"[+1234567890123456]", false},
           {"[1234567890123456.12345678]", true},
           {"[12345678901234567890123456789]", true},
           {"[-12345678901234567890123456789]", true},
       }) {
    EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  }
  struct Edge {
    std::string text;
    ValueKind kind;
  };
  for (const Edge& e : std::vector<Edge>{
           {"[18446744073709551616]", ValueKind::Float},  // 2^64
           {"[18446744073709551615 ]", ValueKind::Unsigned},
           {"[-9223372036854775809]", ValueKind::Float},
           {"[-9223372036854775808]", ValueKind::Signed},
       }) {
    auto st = parse(e.text, [&](BufferedValue root) {
      for (auto v : root.elements()) {
        ASSERT_EQ(v.kind(), e.kind) << e.text;
        // The integer rows are the extreme values themselves, so the expected number follows from
        // the kind and needs no column of its own.
        if (e.kind == ValueKind::Unsigned) EXPECT_EQ(v.as_unsigned(), std::numeric_limits<std::uint64_t>::max());
        if (e.kind == ValueKind::Signed) EXPECT_EQ(v.as_signed(), std::numeric_limits<std::int64_t>::min());
      }
    });
    EXPECT_TRUE(st) << e.text;
  }
}

TEST(Reader, StringsAreViewsUnlessEscaped) {
  std::string text = R"(["plain","\ud83d\ude00","\u00E9\u00e9","\u0000","a\/b\"c\\"])";
  ASSERT_TRUE(parse(text, [&](BufferedValue v) {
    std::vector<std::string> got;
    // Keeps the address of each string's bytes, since equal contents could not tell a view from a
    // copy.
    std::vector<const char*> where;
    for (auto e : v.elements()) {
      got.emplace_back(e.as_string());
      where.push_back(e.as_string().data());
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "plain");
    // Offset 2 skips the bracket and the opening quotation mark.
    EXPECT_EQ(where[0], text.data() + 2);  // borrowed from the input
    // The surrogate pair d83d de00 becomes the single character U+1F600 in four bytes, not two
    // characters of three.
    EXPECT_EQ(got[1], "\xF0\x9F\x98\x80");
    EXPECT_EQ(got[2], "\xC3\xA9\xC3\xA9");
    // The escape yields one real zero byte. The expected string is built with a length because a
    // "\0" literal would compare as empty.
    EXPECT_EQ(got[3], std::string(1, '\0'));
    EXPECT_EQ(got[4], "a/b\"c\\");
  }));
}

// 0x7F lies above the control range that ends at 0x1F, so it may stand unescaped; C3 A9 is a
// well-formed two-byte character.
TEST(Reader, RawDeleteAndHighBytesAreText) { EXPECT_TRUE(parse("\"\x7F\xC3\xA9\"")); }

TEST(Reader, LongStringsScanWordsAndFindEveryStopByte) {
  // Stop bytes at every offset of the eight-byte scan.
  for (std::size_t at = 0; at < 24; ++at) {
    // With 30 letters and at no higher than 23, at least six ordinary bytes follow each stop, so
    // the error cannot come from reaching the end.
    std::string body(30, 'a');
    body[at] = '\x01';
    auto st = parse("\"" + body + "\"");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), ErrorCode::ControlCharacter);
    // The opening quotation mark and at letters come first, and the control byte is counted as
    // well.
    EXPECT_EQ(st.error().column(), at + 2) << at;
  }
}

TEST(Reader, DuplicateKeysAreKeptInOrder) {
  ASSERT_TRUE(parse(R"({"a":1,"a":2})", [](BufferedValue v) {
    ASSERT_EQ(v.kind(), ValueKind::Object);
    // The size counts pairs, so a repeated key neither replaces the first member nor is dropped.
    ASSERT_EQ(v.size(), 2u);
    std::vector<std::uint64_t> values;
    for (auto m : v.members()) {
      EXPECT_EQ(m.key, "a");
      values.push_back(m.value.as_unsigned());
    }
    EXPECT_EQ(values, (std::vector<std::uint64_t>{1, 2}));
  }));
}

TEST(Reader, NestedContainersSkipByTheirSubtree) {
  ASSERT_TRUE(parse(R"({"a":[1,[2,{"b":3}]],"c":true})", [](BufferedValue v) {
    std::vector<std::string> keys;
    // Stepping from "a" to "c" must jump over the whole nested array. If it moved by single
    // values, the inner 1 or "b" would turn up as a key.
    for (auto m : v.members()) keys.emplace_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));
  }));
}

TEST(Reader, WhitespaceIsOnlyTheFourJsonBytes) {
  EXPECT_TRUE(parse(" \t\r\n[ 1 ,\t2 ] \r\n"));
  // A vertical tab counts as space for the C library's isspace but not in JSON.
  EXPECT_FALSE(parse("\v1"));
}

// skip_value reports some errors differently from read_document: "[1,]" gives ValueExpected and
// "{\"a\":1,}" gives KeyNotString, where parse gives CommaBeforeClose. It also accepts a string
// that is not valid UTF-8, and 1000 levels of nesting.
TEST(Reader, SkipValueHasNoDepthLimitButChecksSyntax) {
  struct Case {
    std::string text;
    bool ok;
    // Not looked at when ok is true, so those rows leave it empty.
    ErrorCode code;
  };
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  for (const auto& c : std::vector<Case>{
           {deep, true, {}},
           {R"({"a":[1,2.5e3,-0,"x\u0041",{"b":null}],"c":{}})", true, {}},
           {"\"\xC3\x28\"", true, {}},
           {"[1,]", false, ErrorCode::ValueExpected},
           {"{\"a\":1,}", false, ErrorCode::KeyNotString},
           {"[1 2]", false, ErrorCode::CommaOrBracketExpected},
           {"{\"a\":1 \"b\"}", false, ErrorCode::CommaOrBraceExpected},
           {"{\"a\" 1}", false, ErrorCode::ColonExpected},
           {"[01]", false, ErrorCode::BadNumber},
           {"[1.]", false, ErrorCode::BadNumber},
           {"[1e]", false, ErrorCode::BadNumber},
           {"[", false, ErrorCode::EndInArray},
           {"{\"a\":1", false, ErrorCode::EndInObject},
           {"\"\\x\"", false, ErrorCode::BadEscape},
       }) {
    de::Reader reader(c.text);
    auto st = reader.skip_value();
    // finish runs only after a successful skip; otherwise it would replace the error that the row
    // expects.
    if (st) st = reader.finish();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.text;
    if (!st && !c.ok) {
      EXPECT_EQ(st.error().code(), c.code) << c.text << ": " << st.error().to_string();
    }
  }
}

// Running out of input has a category of its own, so a caller can tell a truncated text from a
// malformed one.
TEST(Errors, CategoriesFollowTheCode) {
  EXPECT_EQ(Error::missing_field("a").category(), Category::Data);
  EXPECT_EQ(Error::syntax(ErrorCode::EndInString, 1, 1).category(), Category::Eof);
  EXPECT_EQ(Error::syntax(ErrorCode::BadNumber, 1, 1).category(), Category::Syntax);
  EXPECT_EQ(error::category_name(Category::Eof), "Eof");
}

// A trailing position is cut off the message and kept as numbers, and to_string puts it back, so
// the text survives the round trip unchanged.
TEST(Errors, CustomTextsGiveUpTheirPositionSuffix) {
  auto e = Error::custom("bad thing at line 3 column 7");
  EXPECT_EQ(e.message(), "bad thing");
  EXPECT_EQ(e.line(), 3u);
  EXPECT_EQ(e.column(), 7u);
  EXPECT_EQ(e.to_string(), "bad thing at line 3 column 7");
  for (const char* text : {"bad at line 3 column 7x", "bad at line  column 7", "bad at line 3 column ",
                           "bad at line 99999999999999999999 column 1"}) {
    auto kept = Error::custom(text);
    EXPECT_EQ(kept.message(), text);
    EXPECT_EQ(kept.line(), 0u);
  }
}

TEST(Errors, MessageBuilders) {
  EXPECT_EQ(Error::invalid_type("integer `5`", "a string").message(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(Error::invalid_value("integer `256`", "u8").message(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(Error::invalid_length(3, "2 elements in sequence").message(),
            "invalid length 3, expected 2 elements in sequence");
  // The wording depends on the number of known names: none, one, two joined by "or", or a list
  // from three on.
  EXPECT_EQ(Error::unknown_variant("x", {}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(Error::unknown_variant("x", {"a"}).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(Error::unknown_variant("x", {"a", "b"}).message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(Error::unknown_variant("x", {"a", "b", "c"}).message(),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(Error::missing_field("h").message(), "missing field `h`");
  EXPECT_EQ(Error::duplicate_field("on").message(), "duplicate field `on`");
}

// Whole values keep a ".0", so 1.0 does not read like the integer 1, and -0.0 keeps its sign.
TEST(Unexpected, FloatDescriptions) {
  EXPECT_EQ(unexpected::float_text(1.0), "1.0");
  EXPECT_EQ(unexpected::float_text(1.5), "1.5");
  EXPECT_EQ(unexpected::float_text(-0.0), "-0.0");
  EXPECT_EQ(unexpected::float_text(0.0001), "0.0001");
  EXPECT_EQ(unexpected::float_text(1e16), "1e+16");
  EXPECT_EQ(unexpected::float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(unexpected::float_text(2.5e-7), "2.5e-7");
  EXPECT_EQ(unexpected::float_text(0.00001), "0.00001");
  EXPECT_EQ(unexpected::float_text(123.456), "123.456");
  // The quotation mark, the backslash and the newline each come out as a two-character escape, so
  // the description stays on one line.
  EXPECT_EQ(unexpected::string("a\"b\\\n"), "string \"a\\\"b\\\\\\n\"");
}

}  // namespace
}  // namespace strict_json
