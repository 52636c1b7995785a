/*
 * Checks decimal parsing, arithmetic, rounding and conversion against a table of precomputed cases
 * read from disk, a slow long division written here, and fixed examples at the edges of the range.
 * Results are mostly compared as text, which shows the scale and lets an absent result read as
 * "none". The division check runs seeded random operands through both algorithms and also compares
 * the stored words.
 */
#include "velid-webdata/ir/decimal.h"

#include <gtest/gtest.h>

#include <bit>
#include <compare>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_ir::decimal {
namespace {

// A parse failure is recorded without ending the test, and zero stands in for the value so the
// caller can go on.
Decimal dec(std::string_view text) {
  auto d = Decimal::from_str(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

std::string show(const std::optional<Decimal>& d) { return d ? d->to_string() : "none"; }

// The table holds doubles as the hex of their 64 bits, so no decimal conversion can disturb them:
// 3ff0000000000000 is 1.0.
double bits_to_double(const std::string& hex) {
  const std::uint64_t bits = std::stoull(hex, nullptr, 16);
  return std::bit_cast<double>(bits);
}

// Every case of the table that Python's decimal module computed
// (testdata/gen_decimal_cases.py).
TEST(DecimalOracle, AgreesWithPythonDecimal) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/decimal_cases.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // Splitting with getline yields no part after a final separator, so an empty expected text
    // would go missing; padding to four fields keeps f[1] to f[3] readable.
    std::string part;
    while (std::getline(ss, part, '|')) f.push_back(part);
    while (f.size() < 4) f.emplace_back();
    const std::string& op = f[0];
    std::string got;
    if (op == "parse") {
      auto d = Decimal::from_str(f[1]);
      got = d ? d->to_string() : "error";
    } else if (op == "from_f64") {
      got = show(Decimal::from_f64_shortest(bits_to_double(f[1])));
    } else if (op == "format_double") {
      got = value::format_double(bits_to_double(f[1]));
    } else if (op == "round") {
      got = show(round_to_scale(dec(f[1]), static_cast<std::uint32_t>(std::stoul(f[2]))));
    } else if (op == "to_i64") {
      auto v = to_i64_rounded(dec(f[1]));
      got = v ? std::to_string(*v) : "none";
    } else if (op == "int_digits") {
      got = std::to_string(integer_digits(dec(f[1])));
    } else {
      // Operations not handled above take two operands, which are parsed before the operation is
      // known.
      const Decimal a = dec(f[1]);
      const Decimal b = dec(f[2]);
      if (op == "add")
        got = show(checked_add(a, b));
      else if (op == "sub")
        got = show(checked_sub(a, b));
      else if (op == "mul")
        got = show(checked_mul(a, b));
      else if (op == "div")
        got = show(checked_div(a, b));
      else if (op == "rem")
        got = show(checked_rem(a, b));
      else if (op == "cmp")
        got = std::to_string(static_cast<int>(std::is_lt(cmp_value(a, b)) ? -1 : std::is_gt(cmp_value(a, b)) ? 1 : 0));
      else
        FAIL() << "unknown op " << op;
    }
    ++cases;
    // The comparison comes first, so each mismatch is counted but only the first 20 are printed.
    if (got != f[3] && ++failures <= 20) ADD_FAILURE() << line << "\n  got: " << got;
  }
  // An empty or truncated table would otherwise pass with no failures.
  EXPECT_GT(cases, 1000);
  EXPECT_EQ(failures, 0);
}

TEST(Decimal, MakeChecksMagnitudeAndScale) {
  const int128::i128 max = static_cast<int128::i128>(Decimal::kMaxMagnitude);
  EXPECT_TRUE(Decimal::make(max, 28).has_value());
  EXPECT_TRUE(Decimal::make(-max, 28).has_value());
  // One past the limit is 2^96, which still fits the signed 128-bit argument, so the rejection
  // comes from make and not from overflow.
  EXPECT_FALSE(Decimal::make(max + 1, 0).has_value());
  EXPECT_FALSE(Decimal::make(-max - 1, 0).has_value());
  EXPECT_FALSE(Decimal::make(1, 29).has_value());
  EXPECT_FALSE(Decimal::make(0, 0)->negative());
}

TEST(Decimal, ScaleIsPartOfTheValue) {
  EXPECT_NE(dec("1.5"), dec("1.50"));
  EXPECT_EQ(cmp_value(dec("1.5"), dec("1.50")), std::strong_ordering::equal);
  EXPECT_EQ(dec("1.50").to_string(), "1.50");
  EXPECT_EQ(dec("1.50").debug_string(), "Decimal(1.50)");
  EXPECT_EQ(dec("007.10").to_string(), "7.10");
  const auto w = dec("-1.50").words();
  // Scale 2 in bits 16-23 gives 0x00020000, and the sign bit adds 0x80000000.
  EXPECT_EQ(w[0], 0x80020000u);
  EXPECT_EQ(w[1], 150u);
}

TEST(Decimal, AddNeverRoundsAndClearsNegativeZero) {
  EXPECT_EQ(show(checked_add(dec("1.50"), dec("1"))), "2.50");
  // Operands of unlike sign miss the inline path of checked_add, so this exercises the general
  // one: the zero keeps scale 1 but loses its sign.
  const auto z = checked_add(dec("0.5"), dec("-0.5"));
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->negative());
  EXPECT_EQ(z->scale(), 1u);
  // Scale 1 would need a magnitude of 792281625142643375935439503355, beyond 96 bits, and rounding
  // is not allowed.
  EXPECT_FALSE(checked_add(dec("79228162514264337593543950335"), dec("0.5")));
}

TEST(Decimal, MultiplyAndDivideRoundHalfToEven) {
  // The exact product has 32 places; cut to 28 it rounds to a zero that keeps the full scale.
  EXPECT_EQ(show(checked_mul(dec("0.0000000000000001"), dec("0.0000000000000001"))), "0.0000000000000000000000000000");
  EXPECT_EQ(show(checked_div(dec("1"), dec("3"))), "0.3333333333333333333333333333");
  EXPECT_EQ(show(checked_div(dec("2"), dec("3"))), "0.6666666666666666666666666667");
  EXPECT_FALSE(checked_div(dec("1"), dec("0")));
  EXPECT_FALSE(checked_rem(dec("1"), dec("0.00")));
}

// Division one place at a time: slow and plain, the yardstick for the
// quotient that takes several places a step.
std::optional<Decimal> divide_place_by_place(const Decimal& a, const Decimal& b) {
  using int128::u128;
  if (b.is_zero()) return std::nullopt;
  const bool neg = a.negative() != b.negative();
  const u128 mb = b.magnitude();
  const int s1 = static_cast<int>(a.scale());
  const int s2 = static_cast<int>(b.scale());
  const int preferred = s1 > s2 ? s1 - s2 : 0;
  // At place t the quotient q and remainder r satisfy |a| * 10^(t - s1 + s2) = q * mb + r on the
  // magnitudes. t starts negative when b has more places: 1.0 / 0.25 starts at t = -1 with 10 /
  // 25, and one step gives q = 4, r = 0 at t = 0.
  int t = s1 - s2;
  u128 q = a.magnitude() / mb;
  u128 r = a.magnitude() % mb;
  std::optional<std::pair<u128, u128>> last;  // quotient and remainder at last_t
  int last_t = 0;
  for (;;) {
    if (q > Decimal::kMaxMagnitude) {
      // With no fractional place to give up, the integer part itself is too wide; otherwise the
      // last quotient that fitted is rounded below.
      if (t <= 0) return std::nullopt;
      break;
    }
    if (t >= 0) {
      last.emplace(q, r);
      last_t = t;
      // An exact quotient stops at the first place that is not negative, so no needless zeros are
      // appended.
      if (t >= preferred && r == 0) return Decimal::from_parts(q, static_cast<std::uint32_t>(t), neg);
      if (t == static_cast<int>(Decimal::kMaxScale)) break;
    }
    // q must be updated before r, as it needs the old remainder. Both fit 128 bits because q and
    // mb stay below 2^96 and r is less than mb.
    q = q * 10 + r * 10 / mb;
    r = r * 10 % mb;
    ++t;
  }
  if (!last) return std::nullopt;
  auto [lq, lr] = *last;
  // Half to even: 2 / 3 ends with lr = 2 and mb = 3, and 4 > 3 rounds the last 6 up to 7.
  const bool up = lr * 2 > mb || (lr * 2 == mb && (lq & 1) != 0);
  if (lq + (up ? 1 : 0) <= Decimal::kMaxMagnitude)
    return Decimal::from_parts(lq + (up ? 1 : 0), static_cast<std::uint32_t>(last_t), neg);
  if (last_t == 0) return std::nullopt;
  // Rounding up carried past 96 bits, so one place is dropped. The digit is decided afresh from
  // the unrounded quotient, with the remainder now measured against mb * 10, because rounding an
  // already rounded value could go wrong at a tie.
  const u128 q1 = lq / 10;
  const u128 rem = (lq % 10) * mb + lr;
  const bool up1 = rem * 2 > mb * 10 || (rem * 2 == mb * 10 && (q1 & 1) != 0);
  return Decimal::from_parts(q1 + (up1 ? 1 : 0), static_cast<std::uint32_t>(last_t - 1), neg);
}

// Operands of every width from one digit to 96 bits, every scale, and exact
// quotients (a product divided by one of its factors) beside inexact ones:
// the steps of several places must land where single places do, including
// next to the 96-bit limit and on trailing zeros of an exact quotient.
TEST(Decimal, DivisionMatchesPlaceByPlaceLongDivision) {
  std::mt19937_64 rng(41);
  auto operand = [&] {
    // Choosing the width first gives short operands their share; plain 96-bit values would nearly
    // all be long. One-bit operands are often zero, which covers zero divisors too.
    const int bits = 1 + static_cast<int>(rng() % 96);
    int128::u128 m = (static_cast<int128::u128>(rng()) << 64) | rng();
    m >>= 128 - bits;
    const auto scale = static_cast<std::uint32_t>(rng() % 29);
    return *Decimal::from_parts(m, scale, (rng() & 1) != 0);
  };
  for (int i = 0; i < 200000; ++i) {
    const Decimal b = operand();
    Decimal a = operand();
    if (i % 3 == 0) {
      // Exact: a = b * c when it fits unrounded.
      const Decimal c = operand();
      const auto p = checked_mul(b, c);
      // A product that keeps the sum of both scales was not rounded, so dividing it by b is exact.
      if (p && p->scale() == b.scale() + c.scale()) a = *p;
    }
    const auto want = divide_place_by_place(a, b);
    const auto got = checked_div(a, b);
    ASSERT_EQ(show(got), show(want)) << a.to_string() << " / " << b.to_string();
    // The texts already matched, so want has a value whenever got does.
    if (got) ASSERT_EQ(got->words(), want->words()) << a.to_string() << " / " << b.to_string();
  }
}

TEST(Decimal, RoundingAndIntegerConversions) {
  // A tie goes away from zero here, where half to even would give 2.
  EXPECT_EQ(show(round_to_scale(dec("2.5"), 0)), "3");
  EXPECT_EQ(show(round_to_scale(dec("-2.5"), 0)), "-3");
  EXPECT_EQ(show(round_to_scale(dec("1.2"), 3)), "1.200");
  EXPECT_FALSE(round_to_scale(dec("1"), 29));
  EXPECT_EQ(to_i64_rounded(dec("-9223372036854775808.4")), INT64_MIN);
  // This rounds up to 2^63, one more than the largest 64-bit integer.
  EXPECT_FALSE(to_i64_rounded(dec("9223372036854775807.5")));
  EXPECT_EQ(to_u128_rounded(dec("-0.4")), std::optional<int128::u128>(0));
  // -0.5 rounds to -1, which has no unsigned form, while -0.4 rounds to 0.
  EXPECT_FALSE(to_u128_rounded(dec("-0.5")));
  EXPECT_EQ(integer_digits(dec("0.001")), 0u);
  EXPECT_EQ(integer_digits(dec("-123.9")), 3u);
  EXPECT_DOUBLE_EQ(to_f64(dec("0.1")), 0.1);
}

TEST(Decimal, FromDoubleUsesTheShortestText) {
  EXPECT_EQ(show(Decimal::from_f64_shortest(0.1)), "0.1");
  EXPECT_EQ(show(Decimal::from_f64_shortest(100.0)), "100.0");
  // The scale follows the text of the double, so 100.0 keeps one place and 1e16 has none.
  EXPECT_EQ(show(Decimal::from_f64_shortest(1e16)), "10000000000000000");
  EXPECT_FALSE(Decimal::from_f64_shortest(1e-30));
  EXPECT_FALSE(Decimal::from_f64_shortest(1e30));
}

TEST(Decimal, FitFacetsNeverRounds) {
  struct Case {
    const char* value;
    std::optional<std::uint32_t> precision, scale;
    const char* expected;  // text, or "scale N" / "precision N"
  };
  // Precision less scale is the room before the point: 123.4 with 4 and 2 has room for two digits
  // but needs three. Dropping places is allowed only for zeros, so 1.20 fits one place and 1.25
  // does not.
  const Case cases[] = {
      {"1.25", {}, 1, "scale 1"},
      {"1.20", {}, 1, "1.2"},
      {"1.5", {}, 2, "1.50"},
      {"123.4", 4, 2, "precision 2"},
      {"0.5", 2, 2, "0.50"},
      // A zero fits every precision: decimal(2,2) holds 0 as 0.00, as fit_decimal does.
      {"0", 2, 2, "0.00"},
      {"0.0", 2, 2, "0.00"},
      {"12.5", 3, {}, "12.5"},
      {"1234.5", 3, {}, "precision 3"},
      {"1.5", {}, 40, "1.5"},
      {"1.123", {}, 40, "1.123"},
  };
  for (const auto& c : cases) {
    const auto r = fit_facets(dec(c.value), c.precision, c.scale);
    std::string got;
    if (r)
      got = r->to_string();
    else if (r.error().kind == DecimalFit::Kind::Scale)
      got = "scale " + std::to_string(r.error().scale);
    else
      got = "precision " + std::to_string(r.error().precision);
    EXPECT_EQ(got, c.expected) << c.value;
  }
}

}  // namespace
}  // namespace velid_webdata_ir::decimal
