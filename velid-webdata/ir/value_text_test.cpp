/*
 * Checks the text forms of scalar values: which strings the parsers and shape helpers accept, and
 * what text comes back out. The tables go through read, which parses a string and formats the
 * result again, so one expected string covers both directions and "none" stands for a refusal.
 * Other checks look at the stored parts directly, where a round trip could hide a wrong sign or
 * offset. The last test replays dates and instants from a data file under TAVRIC_TEST_DATA_DIR.
 */
#include "velid-webdata/ir/value_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

namespace velid_webdata_ir::value {
namespace {

using K = types::ScalarType::Kind;

// Falls back to to_string when canonical_string gives nothing, so a value that did parse still
// yields text instead of being reported as a refusal.
std::string canon(const std::optional<Value>& v) {
  if (!v) return "none";
  const auto s = canonical_string(*v);
  return s ? *s : to_string(*v);
}

// The type is built from the kind alone, with no precision or scale, which is why the Decimal case
// in FitDecimal keeps all its digits.
std::string read(std::string_view text, K kind) { return canon(parse_canonical(text, types::ScalarType::of(kind))); }

// The two integer kinds differ: Int64 drops leading zeros and turns -0 into 0, while UInt128
// refuses "007" and "00". The limits are probed one step apart: 9223372036854775808 is refused,
// yet accepted with a minus sign, and 2^128 - 1 is accepted while 2^128 is not.
TEST(ValueText, ReadingIntegers) {
  struct Case {
    const char* text;
    K kind;
    const char* expected;
  } cases[] = {
      {"007", K::Int64, "7"},
      {"-0", K::Int64, "0"},
      {"+7", K::Int64, "none"},
      {"", K::Int64, "none"},
      {"9223372036854775808", K::Int64, "none"},
      {"-9223372036854775808", K::Int64, "-9223372036854775808"},
      {"0", K::UInt128, "0"},
      {"340282366920938463463374607431768211455", K::UInt128, "340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", K::UInt128, "none"},
      {"007", K::UInt128, "none"},
      {"00", K::UInt128, "none"},
      {"-1", K::UInt128, "none"},
      {"+7", K::UInt128, "none"},
      {"true", K::Boolean, "true"},
      {"True", K::Boolean, "none"},
      {"1", K::Boolean, "none"},
  };
  // The streamed text names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.kind), c.expected) << c.text;
}

TEST(ValueText, ReadingDoubles) {
  // Magnitudes outside the double range are accepted, not refused; 1e400 reads as infinity.
  for (const char* ok : {"1", "1E10", "1e-05", "-0", "00.5", "1.5e+3", "1e400", "1e-400"}) {
    EXPECT_TRUE(parse_canonical(ok, types::ScalarType::of(K::Double))) << ok;
  }
  // A digit is required before and after the point and after the exponent mark. Case matters too:
  // "nan" is refused, "NaN" is read.
  for (const char* bad : {"1e", "1e+", ".5", "5.", "+1", "inf", "Infinity", "1_000", " 1", "nan"}) {
    EXPECT_FALSE(parse_canonical(bad, types::ScalarType::of(K::Double))) << bad;
  }
  // -0.0 == 0.0 holds, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(parse_canonical("-0", types::ScalarType::of(K::Double))->as_double()));
  EXPECT_TRUE(std::isinf(parse_canonical("1e400", types::ScalarType::of(K::Double))->as_double()));
  // NaN is unequal to itself, so the bits are compared.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(parse_canonical("NaN", types::ScalarType::of(K::Double))->as_double()),
            0x7FF8000000000000ULL);
  // A whole number keeps ".0". The exponent form is used at 1e16 and at 1e-5, while 0.0001 is
  // still written out.
  EXPECT_EQ(format_double(1.0), "1.0");
  EXPECT_EQ(format_double(1e16), "1e16");
  EXPECT_EQ(format_double(1e-5), "1e-5");
  EXPECT_EQ(format_double(0.0001), "0.0001");
  EXPECT_EQ(format_double(-0.0), "-0.0");
  EXPECT_EQ(format_double(1.5e-7), "1.5e-7");
}

// Missing seconds become 00, and fractions print with three, six or nine digits, so .5 gives .500.
// A date-time without an offset is read as UTC, but one with an offset must spell out its seconds.
// 2023-02-29 is refused because 2023 is not a leap year.
TEST(ValueText, TimesAndDates) {
  struct Case {
    const char* text;
    K kind;
    const char* expected;
  } cases[] = {
      {"12:30", K::TimeOfDay, "12:30:00"},
      {"12:30:45.5", K::TimeOfDay, "12:30:45.500"},
      {"12:30:45.000001", K::TimeOfDay, "12:30:45.000001"},
      {"12:30:45.123456789", K::TimeOfDay, "12:30:45.123456789"},
      {"12:30:45.1234567890", K::TimeOfDay, "none"},
      {"12:30:45.", K::TimeOfDay, "none"},
      {"24:00", K::TimeOfDay, "none"},
      {"23:59:60", K::TimeOfDay, "none"},
      {"2023-02-29", K::Date, "none"},
      {"2024-02-29", K::Date, "2024-02-29"},
      {"2024-1-31", K::Date, "none"},
      {"2024-01-31T12:00:00+01:00", K::DateTimeOffset, "2024-01-31T12:00:00+01:00"},
      {"2024-01-31T12:00+01:00", K::DateTimeOffset, "none"},
      {"2024-01-31T12:00", K::DateTimeOffset, "2024-01-31T12:00:00Z"},
      {"2024-01-31T12:00:00z", K::DateTimeOffset, "none"},
      {"2024-01-31T12:00:00Z", K::DateTimeOffset, "2024-01-31T12:00:00Z"},
      {"2024-01-31T12:00:00-00:00", K::DateTimeOffset, "2024-01-31T12:00:00Z"},
      {"2024-01-31T12:00:00+24:00", K::DateTimeOffset, "none"},
      {"2024-01-31T12:00:00+23:59:59", K::DateTimeOffset, "2024-01-31T12:00:00+23:59:59"},
      {"2024-01-31T00:30:00.25+05:30", K::DateTimeOffset, "2024-01-31T00:30:00.250+05:30"},
      {"0123e567-E89B-12d3-a456-426614174000", K::Guid, "0123e567-e89b-12d3-a456-426614174000"},
      {"0123e567e89b-12d3-a456-426614174000-", K::Guid, "none"},
  };
  // The refused Guid has the right length, 32 digits and 4 hyphens, so only the hyphen positions
  // can rule it out.
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.kind), c.expected) << c.text;
  // The instant is stored in UTC and the offset beside it in seconds: 12:00 at +01:00 is 11:00
  // UTC, which is 39600 seconds into the day.
  const auto v = parse_canonical("2024-01-31T12:00:00+01:00", types::ScalarType::of(K::DateTimeOffset));
  const auto& dto = v->as<DateTimeOffset>();
  EXPECT_EQ(dto.offset, 3600);
  EXPECT_EQ(dto.utc_secs % 86400, 11 * 3600);
}

TEST(ValueText, Durations) {
  struct Case {
    const char* text;
    const char* expected;  // canonical text, or none
  } cases[] = {
      {"P1D", "P1D"},
      {"PT36H", "P1DT12H"},
      {"P0001D", "P1D"},
      {"P1DT-1H", "PT23H"},
      {"-PT-1S", "PT1S"},
      {"PT1.S", "PT1S"},
      {"PT0S", "PT0S"},
      {"PT90S", "PT1M30S"},
      {"PT1.5S", "PT1.5S"},
      {"-PT1.5S", "-PT1.5S"},
      // The fraction carries the sign of its seconds.
      {"PT-1.5S", "-PT1.5S"},
      {"PT-0.5S", "-PT0.5S"},
      {"-PT-0.5S", "PT0.5S"},
      {"PT0.000000001S", "PT0.000000001S"},
      {"PT1H0.000000005S", "PT1H0.000000005S"},
      {"P106751991167DT7H12M55.807S", "P106751991167DT7H12M55.807S"},
      {"-P106751991167DT7H12M55.807S", "-P106751991167DT7H12M55.807S"},
      {"P106751991167DT7H12M55.808S", "none"},
      {"P", "none"},
      {"PT", "none"},
      {"P1DT", "none"},
      {"PDT1H", "none"},
      {"P1", "none"},
      {"P1H", "none"},
      {"PT1D", "none"},
      {"PT.5S", "none"},
      {"PT1,5S", "none"},
      {"pt1s", "none"},
      {"PT1.1234567891S", "none"},
      {"PT1M1H", "none"},
      {"PT1H1H", "none"},
      {"P99999999999999999999D", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, K::Duration), c.expected) << c.text;
  // The nanoseconds stay non-negative and the seconds round down, so -0.5 s is held as -1 s plus
  // 500000000 ns.
  EXPECT_EQ(parse_canonical("PT-0.5S", types::ScalarType::of(K::Duration))->as<Duration>(), (Duration{-1, 500000000}));
  EXPECT_EQ(parse_canonical("PT36H", types::ScalarType::of(K::Duration))->as<Duration>().secs, 129600);
}

TEST(ValueText, TypedLiteralBodies) {
  // The type name holds a colon itself, so the number is what follows the last one.
  const auto e = parse_prefixed("enum", "ns:Color:-2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->as<EnumValue>().ty.view(), "ns:Color");
  EXPECT_EQ(e->as<EnumValue>().value, -2);
  for (const char* bad : {"Color:", ":2", "Color:+2", "Color:2x", "Color"}) {
    EXPECT_FALSE(parse_prefixed("enum", bad)) << bad;
  }
  // Upper-case digits are read but print in lower case.
  const auto b = parse_prefixed("binary", "00AB");
  ASSERT_TRUE(b);
  EXPECT_EQ(to_string(*b), "binary'00ab'");
  EXPECT_TRUE(parse_prefixed("binary", ""));
  // Only hexadecimal digit pairs: a signed pair such as "+A" is not canonical.
  for (const char* bad : {"0", "zz", "+A", "-1", "0 "}) EXPECT_FALSE(parse_prefixed("binary", bad)) << bad;
  EXPECT_TRUE(parse_prefixed("json", "[1]"));
  EXPECT_FALSE(parse_prefixed("Date", "2024-01-01"));
  EXPECT_FALSE(parse_prefixed("string", "x"));
  EXPECT_TRUE(parse_prefixed("uint128", "5"));
}

TEST(ValueText, FitDecimal) {
  auto fit = [](const char* d, std::optional<std::uint8_t> p, std::optional<std::uint8_t> s) {
    const auto v = fit_decimal(*decimal::Decimal::from_str(d), types::ScalarType::decimal(p, s));
    return v ? v->as_decimal().to_string() : std::string("none");
  };
  // Excess fraction digits are rounded to the scale, but integer digits are not cut: precision 4
  // with scale 2 leaves two of them, and 123 needs three.
  EXPECT_EQ(fit("1.255", 5, 2), "1.26");
  EXPECT_EQ(fit("123.456", 4, 2), "none");
  EXPECT_EQ(fit("0", 2, 2), "0.00");
  // With no scale given nothing is rounded, so all six digits count against the precision of 5.
  EXPECT_EQ(fit("123.456", 5, {}), "none");
  EXPECT_EQ(fit("12.345", 5, {}), "12.345");
  EXPECT_EQ(fit("1.5", {}, 40), "none");
  // A scale above the precision leaves no integer digits (the allowance is
  // clamped at zero, not negative): pure fractions fit, anything with an
  // integer part does not.
  EXPECT_EQ(fit("0.0012", 2, 4), "0.0012");
  EXPECT_EQ(fit("0", 1, 3), "0.000");
  EXPECT_EQ(fit("-0.05", 2, 4), "-0.0500");
  EXPECT_EQ(fit("1.5", 2, 4), "none");
  EXPECT_FALSE(fit_decimal(decimal::Decimal(), types::ScalarType::of(K::Int64)));
  EXPECT_EQ(read("1.255", K::Decimal), "1.255");
}

TEST(ValueText, InstantsOutsideTheTextRangeStillFormat) {
  // Not readable from text, but a value built in code must not wrap or crash.
  EXPECT_FALSE(format_date_time_offset(DateTimeOffset{INT64_MAX, 0, 3600}).empty());
  // Adding the offset to this instant would leave the 64-bit range. Only the presence of some text
  // is required.
  EXPECT_FALSE(format_date_time_offset(DateTimeOffset{INT64_MIN, 0, -3600}).empty());
  // Seconds and days count from 1970-01-01, and 719162 days * 86400 = 62135596800.
  EXPECT_EQ(format_date_time_offset(DateTimeOffset{-62135596800, 0, 0}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_date(Date{-719162}), "0001-01-01");
  EXPECT_EQ(format_date(Date{-719163}), "0000-12-31");
  // Year 0 exists and is a leap year, so its last day, -719163, lies 366 days after this one.
  EXPECT_EQ(format_date(Date{-719529}), "-0001-12-31");
}

TEST(ValueText, Shapes) {
  // Only the leading characters are looked at, so a date followed by a time passes.
  EXPECT_TRUE(is_date_shape("2024-01-31T"));
  EXPECT_FALSE(is_date_shape("2024/01/31"));
  EXPECT_FALSE(is_date_shape("2024-01"));
  // Shape means digits and separators; the ranges are not checked here.
  EXPECT_TRUE(is_time_shape("99:99"));
  EXPECT_FALSE(is_time_shape("1:00"));
  // A zero offset is a value, distinct from the empty result of a refusal.
  EXPECT_EQ(parse_offset("-00:00"), 0);
  EXPECT_EQ(parse_offset("+05:30"), 19800);
  EXPECT_FALSE(parse_offset("+05:60"));
  EXPECT_FALSE(parse_offset("+0530"));
}

// Dates and date-times with offsets against Python's datetime
// (testdata/gen_time_cases.py).
TEST(ValueText, AgreesWithPythonDatetime) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/time_cases.txt");
  // Stops here if the file is missing; otherwise the loop would have nothing to compare.
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // Fields are split on "|": date, day number and text, or a tag, UTC seconds, microseconds,
    // offset in seconds and text.
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) f.push_back(part);
    if (f[0] == "date") {
      const Date d{static_cast<std::int32_t>(std::stol(f[1]))};
      EXPECT_EQ(format_date(d), f[2]);
      const auto back = parse_canonical(f[2], types::ScalarType::of(K::Date));
      ASSERT_TRUE(back) << line;
      EXPECT_EQ(back->as<Date>(), d) << line;
    } else {
      // The file holds microseconds and the value nanoseconds, hence the factor 1000.
      const DateTimeOffset v{std::stoll(f[1]), static_cast<std::uint32_t>(std::stoul(f[2])) * 1000,
                             static_cast<std::int32_t>(std::stol(f[3]))};
      EXPECT_EQ(format_date_time_offset(v), f[4]);
      const auto back = parse_canonical(f[4], types::ScalarType::of(K::DateTimeOffset));
      ASSERT_TRUE(back) << line;
      EXPECT_EQ(back->as<DateTimeOffset>(), v) << line;
    }
    ++cases;
  }
  // Fails if the file is cut short, since few or no lines would otherwise pass.
  EXPECT_GT(cases, 100);
}

}  // namespace
}  // namespace velid_webdata_ir::value
