/*
 * Tables of cases pin the exact result or error message of `call` for strings, collections, dates
 * and times, numbers and flags. Short helpers build the argument values, and each row pairs a
 * function and its arguments with a collation, which may be null, and an expected outcome. `check`
 * runs one row and compares the outcome by kind and text. Cases that do not fit this shape, such
 * as a missing collation on string elements or the overflow of nanos_decimal, are asserted by
 * hand.
 */
#include "velid-webdata/residual/funcs.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_residual::funcs {
namespace {

using ir::expr::Func;
using ir::value::Value;
using ST = ir::types::ScalarType;
using ir::collation::CaseMode;

Value i(std::int64_t v) { return Value::int64(v); }
Value s(const char* v) { return Value::string(ir::shared_str::SharedStr(v)); }
Value dec(std::string_view t) { return Value::decimal(ir::decimal::Decimal::from_str(t).value()); }
Value d(double v) { return Value::dbl(v); }
// The element type is passed explicitly, so an empty list is still a collection of int64. Null
// items are accepted beside int64 ones, which the null-matching case below relies on.
Value ints(std::vector<Value> items) {
  return Value::collection(ir::value::CollectionValue::make(ST::of(ST::Kind::Int64), std::move(items)).value());
}
Value strs(std::vector<Value> items) {
  return Value::collection(ir::value::CollectionValue::make(ST::of(ST::Kind::String), std::move(items)).value());
}
// The date and `secs` give the instant in UTC; `offset`, in seconds, is stored beside it and does
// not shift it. A local time of 00:30 at +01:00 is therefore written as 23:30 on the day before,
// with offset 3600.
Value dto(std::int32_t y, std::uint32_t mo, std::uint32_t da, std::uint32_t secs, std::uint32_t nanos,
          std::int32_t offset) {
  const auto day = ir::value::Date::from_ymd(y, mo, da)->days;
  return Value::date_time_offset(
      ir::value::DateTimeOffset{static_cast<std::int64_t>(day) * 86400 + secs, nanos, offset});
}
// `nanos` may reach past 999999999, which is how a leap second is written.
Value tod(std::uint32_t secs, std::uint32_t nanos) { return Value::time_of_day(ir::value::TimeOfDay{secs, nanos}); }
Value dur_ns(ir::int128::i128 n) { return Value::duration(*ir::value::Duration::from_nanos(n)); }
// The bits of `v` are the flags that are set, so 0b0110 holds the second and third.
Value flags(std::int64_t v) { return Value::enumeration(ir::value::EnumValue{"Perm", v}); }

// Rows store the addresses of these two, so they must outlive the tables.
const collate::Coll kCs{CaseMode::Sensitive};
const collate::Coll kCi{CaseMode::Insensitive};

using Want = std::variant<Value, std::string>;

// The alternative held by `want` picks the kind of check: a Value is the expected result, a
// std::string the full message of an expected evaluation error. A string result must therefore be
// written s("..."), never as a bare std::string.
struct Case {
  Func f;
  std::vector<Value> args;
  const collate::Coll* coll;
  Want want;
};

// A failing ASSERT here returns from this helper only, so the loop over the table goes on to the
// next row. `what` spells out the call, for example its name and arguments, because the row number
// is not reported.
void check(const Case& c, const Value& now = Value::null()) {
  std::string what = std::string(ir::expr::name(c.f)) + "(";
  for (const Value& a : c.args) what += ir::value::to_string(a) + " ";
  what += ")";
  const auto got = call(c.f, c.args, c.coll, now);
  if (const auto* msg = std::get_if<std::string>(&c.want)) {
    // This must stop the check when a value came back, since error() may only be read on a failed
    // result.
    ASSERT_FALSE(got.has_value()) << what << " gave " << ir::value::to_string(*got);
    EXPECT_EQ(got.error().kind(), error::ExecError::Kind::Eval) << what;
    EXPECT_EQ(got.error().message(), *msg) << what;
    return;
  }
  ASSERT_TRUE(got.has_value()) << what << " failed: " << got.error().to_string();
  const Value& w = std::get<Value>(c.want);
  // The kind is compared as well as the text, so an int64 7 in place of a decimal 7 fails even if
  // both print alike.
  EXPECT_EQ(got->kind(), w.kind()) << what;
  EXPECT_EQ(ir::value::to_string(*got), ir::value::to_string(w)) << what;
}

// Positions past the end are clamped, not refused: start 5 in "abc" gives "", and length 99 from
// start 1 gives "bc". Negative ones are errors. Case mapping may change the length, as "ß" becomes
// "SS", and depends on context, as a capital sigma lowers to "ς" at the end of a word but to "σ"
// elsewhere.
TEST(FuncsTest, Strings) {
  const Case cases[] = {
      {Func::Length, {s("héllo")}, nullptr, i(5)},
      {Func::Length, {s("")}, nullptr, i(0)},
      {Func::Substring, {s("héllo"), i(1), i(2)}, nullptr, s("él")},
      {Func::Substring, {s("héllo"), i(1)}, nullptr, s("éllo")},
      {Func::Substring, {s("abc"), i(5)}, nullptr, s("")},
      {Func::Substring, {s("abc"), i(1), i(99)}, nullptr, s("bc")},
      {Func::Substring, {s("abc"), i(-1)}, nullptr, std::string("substring with a negative start")},
      {Func::Substring, {s("abc"), i(1), i(-2)}, nullptr, std::string("substring with a negative length")},
      // The position is read before the subject's kind.
      {Func::Substring, {i(7), i(-1)}, nullptr, std::string("substring with a negative start")},
      {Func::Substring, {i(7), i(1)}, nullptr, std::string("`substring` is not defined for (int64, int64)")},
      {Func::Substring, {s("abc"), dec("1.5")}, nullptr, std::string("substring start is decimal")},
      {Func::Substring, {s("abc"), i(0), d(1)}, nullptr, std::string("substring length is double")},
      {Func::IndexOf, {s("abc"), s("x")}, &kCs, i(-1)},
      {Func::IndexOf, {s("abc"), s("")}, &kCs, i(0)},
      {Func::IndexOf, {s("héllo"), s("l")}, &kCs, i(2)},
      {Func::Contains, {s("abc"), s("")}, &kCs, Value::boolean(true)},
      {Func::Contains, {s("ABC"), s("b")}, &kCi, Value::boolean(true)},
      {Func::Contains, {s("ABC"), s("b")}, &kCs, Value::boolean(false)},
      {Func::Contains,
       {s("ABC"), s("b")},
       nullptr,
       std::string("`contains` on strings without a collation reached the executor")},
      {Func::StartsWith, {s("Hello"), s("he")}, &kCi, Value::boolean(true)},
      {Func::EndsWith, {s("Hello"), s("LO")}, &kCs, Value::boolean(false)},
      {Func::Concat, {s("ab"), s("cd")}, nullptr, s("abcd")},
      {Func::Concat, {s("ab"), i(1)}, nullptr, std::string("`concat` is not defined for (string, int64)")},
      {Func::ToUpper, {s("straße ǆ ﬁ")}, nullptr, s("STRASSE Ǆ FI")},
      {Func::ToLower, {s("ΣΑΣ İ")}, nullptr, s("σας i̇")},
      {Func::Trim, {s("\u3000\t a b \u2029\n")}, nullptr, s("a b")},
      {Func::Trim, {s(" \u200b ")}, nullptr, s("\u200b")},  // zero width space is no White_Space
      {Func::Trim, {s(" \x1f ")}, nullptr, s("\x1f")},
      {Func::Trim, {s("   ")}, nullptr, s("")},
  };
  for (const Case& c : cases) check(c);
}

// Three kinds of containment are kept apart. Against {1, 2, 3}, Contains refuses {1, 3} because it
// needs a consecutive run; HasSubsequence accepts it because gaps are allowed, but refuses {3, 1}
// for its order; HasSubset accepts {3, 1}. Null matches null, and an empty second list is
// accepted. A failing Concat numbers the element by its place in the joined list, so the "a" after
// one integer is element 1.
TEST(FuncsTest, Collections) {
  const Case cases[] = {
      {Func::Contains, {ints({i(1), i(2), i(3)}), ints({i(2), i(3)})}, nullptr, Value::boolean(true)},
      {Func::Contains, {ints({i(1), i(2), i(3)}), ints({i(1), i(3)})}, nullptr, Value::boolean(false)},
      {Func::Contains, {ints({Value::null(), i(1)}), ints({Value::null()})}, nullptr, Value::boolean(true)},
      {Func::IndexOf, {ints({i(1), i(2), i(3)}), ints({i(3)})}, nullptr, i(2)},
      {Func::IndexOf, {ints({i(1)}), ints({i(1), i(2)})}, nullptr, i(-1)},
      {Func::HasSubset, {ints({i(1), i(2), i(3)}), ints({i(3), i(1)})}, nullptr, Value::boolean(true)},
      {Func::HasSubset, {ints({}), ints({i(1)})}, nullptr, Value::boolean(false)},
      {Func::HasSubset, {ints({}), ints({})}, nullptr, Value::boolean(true)},
      {Func::HasSubsequence, {ints({i(1), i(2), i(3)}), ints({i(1), i(3)})}, nullptr, Value::boolean(true)},
      {Func::HasSubsequence, {ints({i(1), i(2), i(3)}), ints({i(3), i(1)})}, nullptr, Value::boolean(false)},
      {Func::StartsWith, {ints({i(1)}), ints({i(1), i(2)})}, nullptr, Value::boolean(false)},
      {Func::EndsWith, {ints({i(1), i(2)}), ints({})}, nullptr, Value::boolean(true)},
      {Func::EndsWith, {ints({i(1), i(2)}), ints({i(2)})}, nullptr, Value::boolean(true)},
      {Func::Length, {ints({i(1), Value::null()})}, nullptr, i(2)},
      {Func::Substring, {ints({i(1), i(2), i(3)}), i(1), i(1)}, nullptr, ints({i(2)})},
      {Func::Concat, {ints({i(1)}), ints({i(2)})}, nullptr, ints({i(1), i(2)})},
      {Func::Concat,
       {ints({i(1)}), strs({s("a")})},
       nullptr,
       std::string("collection element 1 is string, expected int64")},
      // String elements compare under the call's collation, and need one.
      {Func::Contains, {strs({s("A")}), strs({s("a")})}, &kCi, Value::boolean(true)},
  };
  for (const Case& c : cases) check(c);
  // Only the kind of this error is pinned, not its message, which a row in the table could not
  // express.
  const auto no_coll = call(Func::Contains, {strs({s("A")}), strs({s("a")})}, nullptr, Value::null());
  ASSERT_FALSE(no_coll.has_value());
  EXPECT_EQ(no_coll.error().kind(), error::ExecError::Kind::Eval);
}

// Calendar fields are read from local time, the UTC instant plus the offset. The offset in minutes
// drops its seconds towards zero, so -90 seconds gives -1, not -2.
TEST(FuncsTest, DatesAndTimes) {
  // 2020-12-31T23:30:00Z written at +01:00 is local 2021-01-01T00:30.
  const Value plus = dto(2020, 12, 31, 23 * 3600 + 1800, 0, 3600);
  // The same instant at -01:00 is local 22:30 on 31 December, so the year stays 2020.
  const Value minus = dto(2020, 12, 31, 23 * 3600 + 1800, 0, -3600);
  // Second 59 with 1000000005 nanoseconds is a leap second: Second must carry the whole billion
  // and give 60, and FractionalSeconds must leave it out and give 0.000000005.
  const Value leap = tod(23 * 3600 + 59 * 60 + 59, 1000000000 + 5);
  const Case cases[] = {
      {Func::Year, {plus}, nullptr, i(2021)},
      {Func::Hour, {plus}, nullptr, i(0)},
      {Func::Month, {plus}, nullptr, i(1)},
      {Func::Day, {plus}, nullptr, i(1)},
      {Func::Year, {minus}, nullptr, i(2020)},
      {Func::Hour, {minus}, nullptr, i(22)},
      {Func::Minute, {minus}, nullptr, i(30)},
      {Func::Date, {plus}, nullptr, Value::date(*ir::value::Date::from_ymd(2021, 1, 1))},
      {Func::Time, {minus}, nullptr, tod(22 * 3600 + 1800, 0)},
      {Func::Year, {Value::date(*ir::value::Date::from_ymd(-5, 3, 1))}, nullptr, i(-5)},
      {Func::Second, {leap}, nullptr, i(60)},
      {Func::FractionalSeconds, {leap}, nullptr, dec("0.000000005")},
      {Func::FractionalSeconds, {tod(36000, 250000000)}, nullptr, dec("0.25")},
      {Func::FractionalSeconds, {tod(36000, 0)}, nullptr, dec("0")},
      {Func::TotalOffsetMinutes, {dto(2020, 1, 1, 0, 0, -90)}, nullptr, i(-1)},
      {Func::TotalSeconds, {dur_ns(-1500000000)}, nullptr, dec("-1.5")},
      {Func::TotalSeconds, {dur_ns(static_cast<ir::int128::i128>(172800) * 1000000000)}, nullptr, dec("172800")},
      {Func::MaxDateTime, {}, nullptr, dto(9999, 12, 31, 86399, 999999999, 0)},
      {Func::MinDateTime, {}, nullptr, dto(1, 1, 1, 0, 0, 0)},
      {Func::Hour,
       {Value::date(*ir::value::Date::from_ymd(2020, 1, 1))},
       nullptr,
       std::string("`hour` is not defined for (date)")},
  };
  for (const Case& c : cases) check(c);
  // The 7 and 8 are the second of the day and the nanoseconds, so this is 00:00:07.000000008, not
  // 07:08.
  const Value now = dto(2024, 5, 6, 7, 8, 0);
  check({Func::Now, {}, nullptr, now}, now);
}

// Round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3, while -2.49 gives -2. An int64
// argument comes back as a decimal, a double stays a double. The long decimals sit at the 96-bit
// limit, where rounding up must still succeed. Has requires all bits of its second argument to be
// set in the first, so a zero flag value is accepted.
TEST(FuncsTest, NumbersAndFlags) {
  const Case cases[] = {
      {Func::Ceiling, {dec("2.1")}, nullptr, dec("3")},
      {Func::Ceiling, {dec("-2.1")}, nullptr, dec("-2")},
      {Func::Floor, {dec("-2.1")}, nullptr, dec("-3")},
      {Func::Floor, {dec("2.9")}, nullptr, dec("2")},
      {Func::Round, {dec("2.5")}, nullptr, dec("3")},
      {Func::Round, {dec("-2.5")}, nullptr, dec("-3")},
      {Func::Round, {dec("-2.49")}, nullptr, dec("-2")},
      {Func::Ceiling, {i(7)}, nullptr, dec("7")},
      {Func::Round, {d(-2.5)}, nullptr, d(-3.0)},
      {Func::Floor, {d(-0.5)}, nullptr, d(-1.0)},
      {Func::Ceiling, {dec("79228162514264337593543950335")}, nullptr, dec("79228162514264337593543950335")},
      {Func::Ceiling, {dec("7922816251426433759354395033.5")}, nullptr, dec("7922816251426433759354395034")},
      {Func::Round, {s("x")}, nullptr, std::string("`round` is not defined for (string)")},
      {Func::Has, {flags(0b0110), flags(0b0010)}, nullptr, Value::boolean(true)},
      {Func::Has, {flags(0b0110), flags(0b1000)}, nullptr, Value::boolean(false)},
      {Func::Has, {flags(0b0110), flags(0)}, nullptr, Value::boolean(true)},
  };
  for (const Case& c : cases) check(c);
}

TEST(FuncsTest, NanosDecimalOverflows) {
  // 2^100 ends in the digit 6, so there is no trailing zero to drop and the count stays wider than
  // 96 bits.
  const auto big = nanos_decimal(static_cast<ir::int128::i128>(1) << 100);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "decimal overflow");
  // Trailing zeros go before the width is checked: 2^96 - 1 whole units still fit.
  const ir::int128::i128 max = (static_cast<ir::int128::i128>(1) << 96) - 1;
  // The product needs 126 bits, so it still fits i128; dropping its nine added zeros leaves 2^96 -
  // 1 at scale 0.
  const auto fits = nanos_decimal(max * 1000000000);
  ASSERT_TRUE(fits.has_value()) << fits.error().to_string();
  EXPECT_EQ(ir::value::to_string(*fits), ir::value::to_string(dec("79228162514264337593543950335")));
}

}  // namespace
}  // namespace velid_webdata_residual::funcs
