/*
 * Runs the literal scanners over tables of text and expected outcome. A scanner's result, value or
 * refusal, is flattened to one string, so both compare the same way and a refusal's byte offset
 * and wording are pinned exactly. The show_ helpers print the stored fields rather than the input,
 * which exposes normalisation such as UTC conversion or a floored negative duration. Two further
 * tests cover what a table cannot: the nesting bound on generated geo text, and agreement with
 * expected values read from a data file.
 */
#include "velid-webdata/odata_query/lit.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"

namespace velid_webdata_odata_query::lit {
namespace {

namespace value = velid_webdata_ir::value;
using Kind = value::Value::Kind;

// Either the value's debug text or "error <offset>: <message>".
template <class T, class Show>
std::string outcome(const Result<T>& r, Show show) {
  // The offset is part of the expected text, so a scanner that refuses for the right reason at the
  // wrong byte still fails its row.
  if (!r) return "error " + std::to_string(r.error().offset) + ": " + r.error().message;
  return show(*r);
}

// The debug text names the kind as well as the value, so `1e0` must come out as Double(1.0) and an
// Int64 of 1 would not match.
std::string show_value(const value::Value& v) { return value::debug_string(v); }

struct Case {
  std::string text;
  std::string expected;
};

// The scanner sees a view of `c.text`, which outlives the call. EXPECT rather than ASSERT lets the
// remaining rows run after a mismatch, and the streamed text tells which row failed.
void run(const std::vector<Case>& cases, const std::function<std::string(std::string_view)>& scan) {
  for (const Case& c : cases) EXPECT_EQ(scan(c.text), c.expected) << "text: " << c.text;
}

// The rows walk the choice of kind: Int64 if the text fits, a double if it has an exponent,
// otherwise a decimal. Range is judged on the whole value, not the exponent alone: `0.0001e310` is
// 1e306 and passes, while `1000e306` is 1e309 and is refused. For decimals, 28 digits pass and 29
// are refused, on either side of the point.
TEST(Literals, Numbers) {
  run(
      {
          {"9223372036854775807", "Int64(9223372036854775807)"},
          {"-9223372036854775808", "Int64(-9223372036854775808)"},
          {"+7", "Int64(7)"},
          {"-0", "Int64(0)"},
          {"1e0", "Double(1.0)"},
          {"1.5E-3", "Double(0.0015)"},
          {"-2.5e+2", "Double(-250.0)"},
          {"1e400", "error 0: double is out of range"},
          {"-1e400", "error 0: double is out of range"},
          {"0.0001e310", "Double(1e306)"},
          {"0.001e-305", "Double(1e-308)"},
          {"1000e306", "error 0: double is out of range"},
          {"1e-400", "Double(0.0)"},
          {"123456e-400", "Double(0.0)"},
          {"4.9e-324", "Double(5e-324)"},
          {"1e-310", "Double(1e-310)"},
          {"1.5e", "error 0: double is out of range"},
          {"1.50", "Decimal(Decimal(1.50))"},
          {"-0.5", "Decimal(Decimal(-0.5))"},
          {"1234567890123456789012345678", "Decimal(Decimal(1234567890123456789012345678))"},
          {"0.0000000000000000000000000001", "Decimal(Decimal(0.0000000000000000000000000001))"},
          {"12345678901234567890123456789", "error 0: number has more than 28 significant digits or is out of range"},
          {"1.2345678901234567890123456789", "error 0: number has more than 28 significant digits or is out of range"},
          {"0.00000000000000000000000000001", "error 0: number has more than 28 significant digits or is out of range"},
          {"1.", "error 0: number has more than 28 significant digits or is out of range"},
          {"", "error 0: number has more than 28 significant digits or is out of range"},
      },
      [](std::string_view t) { return outcome(number(t), show_value); });

  // One above the largest Int64, with no exponent, must become a decimal and not a rounded double.
  // Scale 0 shows it is still a whole number.
  const auto big = number("9223372036854775808");
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->kind(), Kind::Decimal);
  EXPECT_EQ(big->as_decimal().scale(), 0U);
  // Underflow keeps the sign. Comparing with 0.0 would not show this, because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(number("-1e-400")->as_double()));
}

// The outer quotes go first, then each remaining pair becomes one quote: six quotes leave four,
// which give two. The scanner returns a plain Value, so `outcome` is not needed here.
TEST(Literals, Strings) {
  // The lambda copies the characters into a std::string because the Value is a temporary that ends
  // with the return statement, and a view taken from it must not be used afterwards.
  run({{"'it''s'", "it's"},
       {"''", ""},
       {"''''", "'"},
       {"''''''", "''"},
       {"'a''''b'", "a''b"},
       {"'\xC3\xA9'", "\xC3\xA9"}},
      [](std::string_view t) { return std::string(string(t).as_string().view()); });
}

// Converts the stored date back to year, month and day. Slashes and unpadded numbers make the
// output differ from the input form, so `-0044-03-15` has to read -44/3/15.
std::string show_date(const value::Date& d) {
  std::int32_t y = 0;
  std::uint32_t m = 0;
  std::uint32_t day = 0;
  d.ymd(y, m, day);
  return std::to_string(y) + "/" + std::to_string(m) + "/" + std::to_string(day);
}

// With a four-digit year, a month is refused at byte 5 and a day at byte 8; year trouble is
// reported at 0. The leap rows cover the century rule: 1900 has no 29 February, while 2000 and
// year 0 do. Both ends of the year range are tried from inside and outside.
TEST(Literals, Dates) {
  run(
      {
          {"2024-02-29", "2024/2/29"},
          {"2023-02-29", "error 8: day does not exist in that month"},
          {"2024-13-01", "error 5: month must be 01 to 12"},
          {"2024-00-10", "error 5: month must be 01 to 12"},
          {"2024-04-31", "error 8: day does not exist in that month"},
          {"2024-04-00", "error 8: day does not exist in that month"},
          {"-0044-03-15", "-44/3/15"},
          {"0000-02-29", "0/2/29"},
          {"1900-02-29", "error 8: day does not exist in that month"},
          {"2000-02-29", "2000/2/29"},
          {"262142-12-31", "262142/12/31"},
          {"-262143-01-01", "-262143/1/1"},
          {"300000-01-01", "error 0: year is out of range"},
          {"-262144-01-01", "error 0: year is out of range"},
          {"99999999999-01-01", "error 0: year is out of range"},
          {"-01-01", "error 0: year is out of range"},
          {"x024-01-01", "error 0: year is out of range"},
          {"", "error 0: year is out of range"},
      },
      [](std::string_view t) { return outcome(date_parts(t), show_date); });
}

// Seconds and nanoseconds are printed apart so that a leap second stays visible instead of being
// carried into the next second.
std::string show_time(const TimeParts& t) { return std::to_string(t.secs) + "s " + std::to_string(t.nanos) + "ns"; }

// `23:59:60.5` gives 23*3600 + 59*60 + 59 = 86399 seconds, and the extra second joins the fraction
// as 1500000000 ns. Digits after the ninth are accepted while they are zero, up to twelve digits
// in total. A missing minute is reported where the text ends, as in `00` at 2.
TEST(Literals, TimesOfDay) {
  run(
      {
          {"23:59:60", "86399s 1000000000ns"},
          {"23:59:60.5", "86399s 1500000000ns"},
          {"24:00", "error 0: hour must be 00 to 23"},
          {"12:60", "error 3: minute must be 00 to 59"},
          {"12:00", "43200s 0ns"},
          {"12:00:00.", "43200s 0ns"},
          {"12:00:61", "error 6: second must be 00 to 60"},
          {"12:00:00.5", "43200s 500000000ns"},
          {"12:00:00.123456789000", "43200s 123456789ns"},
          {"12:00:00.1234567891", "error 9: precision beyond nanoseconds is not supported"},
          {"12:00:00.1234567890000", "error 9: at most 12 fractional-second digits"},
          {"12:00:0", "error 6: second must be 00 to 60"},
          {"1", "error 0: hour must be 00 to 23"},
          {"00", "error 2: minute must be 00 to 59"},
          {"12:", "error 3: minute must be 00 to 59"},
          {"", "error 0: hour must be 00 to 23"},
      },
      [](std::string_view t) { return outcome(time_parts(t), show_time); });
}

// Prints the UTC seconds next to the offset in seconds, so a row shows both that the offset was
// subtracted and that it was kept.
std::string show_dto(const value::Value& v) {
  const auto& d = v.as<value::DateTimeOffset>();
  return std::to_string(d.utc_secs) + "+" + std::to_string(d.nanos) + "ns @" + std::to_string(d.offset);
}

// 10:00 at +01:30 is stored as 1709281800, which is 5400 less than the same clock time with `Z`.
// Refusals from the time part are shifted by its place in the whole text: minute 61 is at 11 + 3 =
// 14. The two range rows have valid dates that leave the supported years only once the offset is
// applied.
TEST(Literals, DateTimeOffsets) {
  run(
      {
          {"2024-01-01T00:00:00+24:00", "error 19: invalid UTC offset"},
          {"2024-01-01T00:00:00+01:60", "error 19: invalid UTC offset"},
          {"2024-01-01T01:00:00+01:00", "1704067200+0ns @3600"},
          {"2024-01-01T00:00:00-01:30", "1704072600+0ns @-5400"},
          {"2024-03-01T10:00:00+01:30", "1709281800+0ns @5400"},
          {"2024-03-01T10:00Z", "1709287200+0ns @0"},
          {"2024-03-01t10:00z", "1709287200+0ns @0"},
          {"1970-01-01T00:00:00.25Z", "0+250000000ns @0"},
          {"2016-12-31T23:59:60Z", "1483228799+1000000000ns @0"},
          {"2023-02-29T00:00Z", "error 8: day does not exist in that month"},
          {"2024-01-01T25:00Z", "error 11: hour must be 00 to 23"},
          {"2024-01-01T10:61Z", "error 14: minute must be 00 to 59"},
          {"-262143-01-01T00:00:00+01:00", "error 0: date-time is out of range"},
          {"262142-12-31T23:59:59-01:00", "error 0: date-time is out of range"},
          {"2024-01-01", "error 0: date-time is out of range"},
      },
      [](std::string_view t) { return outcome(date_time_offset(t), show_dto); });
}

// Writes the bytes in stored order, high half first. This pins the layout: the group `01234567` is
// stored as 01 23 45 67, with no byte swapping in the leading groups.
std::string show_guid(const value::Value& v) {
  std::string s;
  for (const auto b : v.as<value::Guid>().bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// A short group is reported at the byte just after it, a long one at its first surplus digit, and
// a missing group at the end of the text (23 here). A bad digit in an otherwise well-formed guid
// is reported at 0.
TEST(Literals, Guids) {
  run(
      {
          {"01234567-89ab-cdef-0123-456789abcdef", "0123456789abcdef0123456789abcdef"},
          {"01234567-89AB-CDEF-0123-456789ABCDEF", "0123456789abcdef0123456789abcdef"},
          {"0123456-89ab-cdef-0123-456789abcdef", "error 7: group is too short"},
          {"012345678-9abc-def0-1234-56789abcdef0", "error 8: group is too long"},
          {"01234567-89ab-cdef-0123", "error 23: a guid has five groups"},
          {"01234567-89ab-cdef-0123-456789abcdef-00", "error 36: a guid has five groups"},
          {"01234567-89ab-cdef-0123-456789abcdef0", "error 36: group is too long"},
          {"01234567-89ab-cdef-0123-456789abcdeg", "error 0: invalid guid"},
          {"", "error 0: group is too short"},
          {"0-0-0-0-0", "error 1: group is too short"},
          {"01234567-0", "error 10: group is too short"},
      },
      [](std::string_view t) { return outcome(guid(t), show_guid); });
}

// The dot after each number keeps byte boundaries apart: bytes 1 and 2 print `1.2.`, while a
// single 12 prints `12.`.
std::string show_bytes(const value::Value& v) {
  std::string s;
  for (const auto b : *v.as_binary()) s += std::to_string(b) + ".";
  return s;
}

// `AQ` carries 12 bits, 000000 010000: eight make the byte 1 and the last four must be zero. `AR`
// ends in 0001 and is refused at its last character, so two spellings cannot yield the same byte.
// Padding may be left out, but if present it must complete the group of four exactly.
TEST(Literals, Binary) {
  run(
      {
          {"AQ", "1."},
          {"AQ==", "1."},
          {"AQ=", "error 2: wrong padding"},
          {"AQI", "1.2."},
          {"AQI=", "1.2."},
          {"AQI==", "error 3: wrong padding"},
          {"AQID", "1.2.3."},
          {"AQID=", "error 4: wrong padding"},
          {"AR", "error 1: non-zero trailing bits"},
          {"AQJ", "error 2: non-zero trailing bits"},
          {"A", "error 1: incomplete base64 quantum"},
          {"A+", "error 1: not a base64url character"},
          {"A=A=", "error 1: not a base64url character"},
          {"-_8", "251.255."},
          {"", ""},
          {"=", "error 0: wrong padding"},
      },
      [](std::string_view t) { return outcome(binary(t), show_bytes); });
}

// Shows the stored form, in which nanoseconds are not negative and the seconds are rounded down:
// -0.25 s is -1 s plus 750000000 ns.
std::string show_duration(const value::Value& v) {
  const auto& d = v.as<value::Duration>();
  return std::to_string(d.secs) + "s " + std::to_string(d.nanos) + "ns";
}

// The bound is 9223372036854775.807 s, the largest Int64 counted in milliseconds. 106751991167
// days take 9223372036828800 s and leave 25975 s, so `T7H` (25200 s) still fits and `T8H` (28800
// s) does not. Unit errors point at the unit letter, while errors in a number or its range point
// at the number's first digit.
TEST(Literals, Durations) {
  run(
      {
          {"P", "0s 0ns"},
          {"PT", "0s 0ns"},
          {"-P", "0s 0ns"},
          {"P1DT", "86400s 0ns"},
          {"P1DT2H3M4.5S", "93784s 500000000ns"},
          {"PT1.5S", "1s 500000000ns"},
          {"PT1.S", "1s 0ns"},
          {"-PT0.25S", "-1s 750000000ns"},
          {"-PT1S", "-1s 0ns"},
          {"P1D2H", "error 4: unexpected duration unit"},
          {"PT1D", "error 3: unexpected duration unit"},
          {"PT1X", "error 3: unexpected duration unit"},
          {"PT1M1H", "error 5: duration units out of order"},
          {"PT1H1H", "error 5: duration units out of order"},
          {"P1DT1HT1M", "error 6: duplicate `T`"},
          {"PTT1H", "error 2: duplicate `T`"},
          {"P1", "error 2: expected a number and a unit (D, H, M or S)"},
          {"PTH", "error 2: expected a number and a unit (D, H, M or S)"},
          {"X", "error 0: expected `P`"},
          {"-X", "error 1: expected `P`"},
          {"", "error 0: expected `P`"},
          {"PT1.5M", "error 2: only seconds may have a fraction"},
          {"PT1.2.3S", "error 2: bad number"},
          {"PT.5S", "error 2: bad number"},
          {"P99999999999999999999D", "error 1: bad number"},
          {"PT0.1234567890S", "0s 123456789ns"},
          {"PT0.1234567891S", "error 2: precision beyond nanoseconds is not supported"},
          {"P106751991167D", "9223372036828800s 0ns"},
          {"P106751991168D", "error 1: duration is out of range"},
          {"PT9223372036854775S", "9223372036854775s 0ns"},
          {"PT9223372036854775.807S", "9223372036854775s 807000000ns"},
          {"PT9223372036854775.808S", "error 2: duration is out of range"},
          {"-PT9223372036854775.807S", "-9223372036854776s 193000000ns"},
          {"P106751991167DT7H", "9223372036854000s 0ns"},
          {"P106751991167DT8H", "error 15: duration is out of range"},
      },
      [](std::string_view t) { return outcome(duration(t), show_duration); });
}

// `SRID=1;` fills bytes 0 to 6, so an unknown shape name is refused at 7. The offset is where the
// grammar stops matching: a fifth coordinate fails at the space before it, byte 20. An empty
// MultiPoint is accepted, but an empty GeometryCollection is not.
TEST(Literals, GeoSyntax) {
  run(
      {
          {"SRID=4326;Point(1 2)", "ok"},
          {"srid=0;point(-1.5 +2 3 4)", "ok"},
          {"SRID=1;MultiPoint()", "ok"},
          {"SRID=1;MultiPoint((1 2),(3 4))", "ok"},
          {"SRID=1;GeometryCollection(Point(1 2),LineString(1 2,3 4))", "ok"},
          {"SRID=1;Polygon((0 0,1 0,1 1,0 0))", "ok"},
          {"SRID=1;MultiPolygon(((0 0,1 1)),((2 2,3 3)))", "ok"},
          {"SRID=1;MultiLineString((1 2,3 4),(5 6,7 8))", "ok"},
          {"SRID=1;Point (1 2)", "error 12: invalid geo literal"},
          {"SRID=1;Point(1 2 3 4 5)", "error 20: invalid geo literal"},
          {"SRID=1;Point(1. 2)", "error 15: invalid geo literal"},
          {"SRID=1;Point(1)", "error 14: invalid geo literal"},
          {"SRID=123456;Point(1 2)", "error 5: invalid geo literal"},
          {"SRID=;Point(1 2)", "error 5: invalid geo literal"},
          {"SRID=1;GeometryCollection()", "error 26: invalid geo literal"},
          {"SRID=1;Point(1 2)x", "error 17: invalid geo literal"},
          {"SRID=1;Circle(1 2)", "error 7: invalid geo literal"},
          {"SRID:1;Point(1 2)", "error 4: invalid geo literal"},
          {"SRID=1,Point(1 2)", "error 6: invalid geo literal"},
          {"Point(1 2)", "error 0: invalid geo literal"},
          {"SRID=1;Point(1e5 2)", "error 14: invalid geo literal"},
      },
      [](std::string_view t) {
        // `outcome` hands the held value to a printer, and this result holds none, so the same
        // error format is spelled out here.
        const auto r = geo_syntax(t);
        return r ? std::string("ok") : "error " + std::to_string(r.error().offset) + ": " + r.error().message;
      });
}

TEST(Literals, GeoNestingIsBounded) {
  // Deep collections are refused where the bound is reached, not by running
  // out of stack.
  std::string deep = "SRID=1;";
  // The collections are never closed, so a scanner without a bound would go on to the end of the
  // text instead of stopping early.
  for (int k = 0; k < 100000; ++k) deep += "GeometryCollection(";
  const auto r = geo_syntax(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid geo literal");
  // 7 bytes of prefix plus 64 openings of 19 characters give 1223, the start of the 65th keyword
  // under the default depth of 64.
  EXPECT_EQ(r.error().offset, 7U + 64U * 19U);

  std::string ok = "SRID=1;";
  // 63 collections and the point inside them make 64 levels, which the default still allows.
  for (int k = 0; k < 63; ++k) ok += "GeometryCollection(";
  ok += "Point(1 2)";
  for (int k = 0; k < 63; ++k) ok += ")";
  EXPECT_TRUE(geo_syntax(ok).has_value());
}

// Seeded texts with the values Python's decimal, float, datetime and base64
// modules give them (testdata/lit_oracle.tsv, tools/gen_lit_oracle.py).
TEST(Literals, AgreeWithIndependentConversions) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/lit_oracle.tsv");
  // A missing file must stop the test here; otherwise the loop would read no rows.
  ASSERT_TRUE(in.good());
  std::string line;
  // Guards against a file that opens but holds only blank or `#` lines, which would otherwise pass
  // with nothing checked.
  bool any = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t a = line.find('\t');
    // If the first tab is missing, `a` is npos and `a + 1` wraps to 0. The search then finds no
    // tab either, so the single check on `b` covers both separators.
    const std::size_t b = line.find('\t', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    const std::string scanner = line.substr(0, a);
    const std::string text = line.substr(a + 1, b - a - 1);
    const std::string want = line.substr(b + 1);
    // Stays empty for a scanner name not handled below, so such a row fails against its expected
    // text instead of being skipped.
    std::string got;
    if (scanner == "number") {
      const auto r = number(text);
      if (!r) {
        got = "refused";
      } else if (r->kind() == Kind::Int64) {
        got = "int64 " + std::to_string(r->as_int64());
      } else if (r->kind() == Kind::Double) {
        char hex[17];
        // Comparing the bit pattern catches an error in the last bit or in the sign of zero, which
        // printed decimals could hide. Sixteen digits and the terminator fill the 17 bytes.
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(r->as_double())));
        got = std::string("double ") + hex;
      } else {
        got = "decimal " + r->as_decimal().to_string();
      }
    } else if (scanner == "date") {
      const auto r = date_parts(text);
      // Compares the raw day count, so this check does not depend on the `ymd` conversion used by
      // the date table.
      got = r ? "days " + std::to_string(r->days) : "refused";
    } else if (scanner == "binary") {
      const auto r = binary(text);
      // The prefix is replaced on refusal. An empty body leaves `bytes ` with its trailing space,
      // which the expected column has to contain too.
      got = "bytes ";
      if (!r) {
        got = "refused";
      } else {
        for (const auto byte : *r->as_binary()) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", byte);
          got += hex;
        }
      }
    }
    EXPECT_EQ(got, want) << scanner << " " << text;
    any = true;
  }
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace velid_webdata_odata_query::lit
