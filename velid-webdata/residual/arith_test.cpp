/*
 * Runs arith and neg on hand-picked operands and pins either the resulting value or the exact
 * error message. Short builder functions turn plain numbers and text into Values, and expect
 * matches an outcome against a Want; only the sign of a negated double zero is checked directly.
 * Messages are compared whole, so rewording one in the arithmetic code means updating the entries
 * here.
 */
#include "velid-webdata/residual/arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

namespace velid_webdata_residual::arith {
namespace {

namespace ir = velid_webdata_ir;
using ir::expr::ArithOp;
using ir::value::Value;

Value i(std::int64_t v) { return Value::int64(v); }
Value dec(std::string_view s) { return Value::decimal(ir::decimal::Decimal::from_str(s).value()); }
Value d(double v) { return Value::dbl(v); }
Value u(ir::int128::u128 v) { return Value::uint128(ir::value::U128::from(v)); }
// The result of from_nanos is dereferenced without a test, so n must lie within plus or minus
// Duration::kMaxNanos.
Value ns(ir::int128::i128 n) { return Value::duration(*ir::value::Duration::from_nanos(n)); }
// Widening before the multiplication keeps it exact; in int64 the product would overflow above
// 9223372036 seconds.
Value secs(std::int64_t s) { return ns(static_cast<ir::int128::i128>(s) * 1000000000); }
Value hours(std::int64_t h) { return secs(h * 3600); }
Value date(std::int32_t y, std::uint32_t m, std::uint32_t day) {
  return Value::date(*ir::value::Date::from_ymd(y, m, day));
}
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A wanted result: a value, or the evaluation error's message.
using Want = std::variant<Value, std::string>;

// The alternative held by want decides the branch: a string demands an Eval error with that text,
// a Value demands success. Values are compared by rendered text and then by kind, because a
// decimal and a double may print alike. A failed ASSERT leaves only this helper, so the caller's
// loop goes on to its next case.
void expect(const std::expected<Value, error::ExecError>& got, const Want& want, const std::string& what) {
  if (const auto* msg = std::get_if<std::string>(&want)) {
    ASSERT_FALSE(got.has_value()) << what << " gave " << ir::value::to_string(*got);
    EXPECT_EQ(got.error().kind(), error::ExecError::Kind::Eval) << what;
    EXPECT_EQ(got.error().message(), *msg) << what;
    return;
  }
  ASSERT_TRUE(got.has_value()) << what << " failed: " << got.error().to_string();
  const Value& w = std::get<Value>(want);
  EXPECT_EQ(ir::value::to_string(*got), ir::value::to_string(w)) << what;
  EXPECT_EQ(got->kind(), w.kind()) << what;
}

// Integer Div truncates toward zero and Mod takes the sign of the dividend: -7 Div 2 is -3,
// leaving -1. DivBy on int64 gives a double, so 1 DivBy 0 is infinity where Div reports an error.
// The smallest int64 Mod -1 is expected to overflow although the mathematical remainder is 0. With
// uint128, only the final result has to fit: -5 Add 7 is 2, but 5 Sub 7 is an overflow.
TEST(ArithTest, Table) {
  // Date cases move by whole days, so 36 hours is refused while 48 hours takes 2024-02-27 to the
  // leap day. Date-times differ by their instants alone: 3600 s less 5 ns is 3599999999995 ns,
  // whatever the third field holds. Subtracting a nanosecond from second 0 borrows, giving second
  // -1 with 999999999 nanos, and the left operand's third field is kept.
  struct Case {
    ArithOp op;
    Value l, r;
    // Table entries spell out std::string so that they land in the message alternative.
    Want want;
  };
  // Dividing a duration rounds to the nearest nanosecond with halves going away from zero: 1 ns by
  // 2 is 0.5 and becomes 1, 5 ns by -2 is -2.5 and becomes -3, and 1 ns by 0.4 is 2.5 and becomes
  // 3. An infinite double operand passes through Add, whereas two finite doubles whose product is
  // infinite are an overflow.
  const Case cases[] = {
      // int64
      {ArithOp::Div, i(7), i(2), i(3)},
      {ArithOp::Div, i(-7), i(2), i(-3)},
      {ArithOp::Mod, i(-7), i(2), i(-1)},
      {ArithOp::Mod, i(7), i(-2), i(1)},
      {ArithOp::DivBy, i(7), i(2), d(3.5)},
      {ArithOp::Add, i(kMax), i(1), std::string("int64 overflow")},
      {ArithOp::Sub, i(kMin), i(1), std::string("int64 overflow")},
      {ArithOp::Mul, i(kMax), i(2), std::string("int64 overflow")},
      {ArithOp::Mod, i(kMin), i(-1), std::string("int64 overflow")},
      {ArithOp::Div, i(kMin), i(-1), std::string("int64 overflow")},
      {ArithOp::Div, i(1), i(0), std::string("division by zero")},
      {ArithOp::Mod, i(1), i(0), std::string("division by zero")},
      {ArithOp::DivBy, i(1), i(0), d(kInf)},
      // decimal and double
      {ArithOp::Add, i(1), dec("0.5"), dec("1.5")},
      {ArithOp::Add, i(1), d(0.5), d(1.5)},
      {ArithOp::Sub, dec("0.1"), dec("0.3"), dec("-0.2")},
      {ArithOp::Div, dec("1"), dec("0.0"), std::string("division by zero")},
      {ArithOp::Mod, dec("-7.5"), i(2), dec("-1.5")},
      {ArithOp::Mul, dec("79228162514264337593543950335"), i(2), std::string("decimal overflow")},
      {ArithOp::Mul, d(1e300), d(1e300), std::string("double overflow")},
      {ArithOp::Add, d(kInf), i(1), d(kInf)},
      {ArithOp::Div, d(1), d(-0.0), std::string("division by zero")},
      {ArithOp::Mod, d(-7.5), d(2), d(-1.5)},
      {ArithOp::DivBy, dec("1"), d(4), d(0.25)},
      // uint128
      {ArithOp::Sub, u(5), i(7), std::string("uint128 overflow")},
      {ArithOp::Sub, u(7), i(5), u(2)},
      {ArithOp::Add, u(5), i(-7), std::string("uint128 overflow")},
      {ArithOp::Add, i(-5), u(7), u(2)},
      {ArithOp::Mul, u(static_cast<ir::int128::u128>(1) << 127), i(2), std::string("uint128 overflow")},
      {ArithOp::Mul, u(0), i(-3), u(0)},
      {ArithOp::Div, u(7), i(-1), std::string("uint128 overflow")},
      {ArithOp::Mod, u(7), i(-2), u(1)},
      {ArithOp::Div, u(7), i(0), std::string("division by zero")},
      {ArithOp::Add, u(~static_cast<ir::int128::u128>(0)), i(1), std::string("uint128 overflow")},
      {ArithOp::Add, u(1), dec("1"), std::string("Add is not defined for uint128 and decimal")},
      {ArithOp::DivBy, u(1), i(1), std::string("DivBy is not defined for uint128 and int64")},
      // dates and date-times
      {ArithOp::Add, date(2024, 2, 27), hours(36), std::string("date Add duration needs a whole number of days")},
      {ArithOp::Add, date(2024, 2, 27), hours(48), date(2024, 2, 29)},
      {ArithOp::Sub, date(2024, 3, 1), hours(-24), date(2024, 3, 2)},
      {ArithOp::Sub, date(2024, 3, 1), date(2024, 2, 28), hours(48)},
      {ArithOp::Sub, date(2023, 3, 1), date(2023, 2, 28), hours(24)},
      {ArithOp::Add, date(262142, 12, 31), hours(24), std::string("date out of range")},
      {ArithOp::Add, date(2024, 1, 1), date(2024, 1, 1), std::string("Add is not defined for date and date")},
      {ArithOp::Sub, Value::date_time_offset({3600, 0, 7200}), Value::date_time_offset({0, 5, 0}), ns(3599999999995)},
      {ArithOp::Add, Value::date_time_offset({0, 0, -18000}), ns(-1), Value::date_time_offset({-1, 999999999, -18000})},
      // durations
      {ArithOp::Div, secs(1), i(3), ns(333333333)},
      {ArithOp::Div, ns(1), i(2), ns(1)},
      {ArithOp::Div, ns(-1), i(2), ns(-1)},
      {ArithOp::Div, ns(5), i(-2), ns(-3)},
      {ArithOp::Mul, secs(1), d(1.5), ns(1500000000)},
      {ArithOp::Mul, d(1.5), secs(1), ns(1500000000)},
      {ArithOp::Mul, i(3), ns(-7), ns(-21)},
      {ArithOp::DivBy, secs(1), dec("3"), ns(333333333)},
      {ArithOp::Div, ns(1), dec("0.4"), ns(3)},
      {ArithOp::Div, ns(1), d(0.4), ns(3)},
      {ArithOp::Div, secs(1), i(0), std::string("division by zero")},
      {ArithOp::Div, secs(1), d(-0.0), std::string("division by zero")},
      {ArithOp::Mul, secs(kMax / 1000000000), i(kMax), std::string("duration out of range")},
      {ArithOp::Mul, secs(1), d(1e300), std::string("duration out of range")},
      {ArithOp::Add, secs(1), i(1), std::string("Add is not defined for duration and int64")},
      {ArithOp::Mod, secs(1), d(1), std::string("Mod is not defined for duration and double")},
      {ArithOp::Add, secs(1), ns(-1500000000), ns(-500000000)},
      {ArithOp::Add, ns(ir::value::Duration::kMaxNanos), ns(1), std::string("duration overflow")},
      {ArithOp::Sub, ns(-ir::value::Duration::kMaxNanos), ns(1), std::string("duration overflow")},
      {ArithOp::Mul, secs(1), secs(1), std::string("Mul is not defined for duration and duration")},
      {ArithOp::Add, Value::time_of_day({1, 0}), secs(1), std::string("Add is not defined for timeofday and duration")},
  };
  for (const Case& c : cases) {
    // The label carries both operands and the operator, since the loop gives a failing row no
    // other name.
    expect(arith(c.op, c.l, c.r), c.want,
           ir::value::to_string(c.l) + " " + std::string(ir::expr::debug_name(c.op)) + " " + ir::value::to_string(c.r));
  }
}

TEST(ArithTest, Negation) {
  expect(neg(i(5)), i(-5), "neg 5");
  // The smallest int64 has no positive counterpart, as its magnitude is one more than kMax.
  expect(neg(i(kMin)), std::string("int64 overflow"), "neg min");
  expect(neg(dec("0.0")), dec("0.0"), "neg 0.0m");
  expect(neg(dec("-1.50")), dec("1.50"), "neg -1.50m");
  expect(neg(ns(-1)), ns(1), "neg -1ns");
  // Durations have a symmetric range, so unlike int64 the lowest one can be negated.
  expect(neg(ns(-ir::value::Duration::kMaxNanos)), ns(ir::value::Duration::kMaxNanos), "neg min duration");
  // The two zeros compare equal as doubles, so only signbit can show that negation flipped the
  // sign.
  auto z = neg(d(-0.0));
  ASSERT_TRUE(z.has_value());
  EXPECT_FALSE(std::signbit(z->as_double()));
  EXPECT_TRUE(std::signbit(neg(d(0.0))->as_double()));
  expect(neg(u(1)), std::string("negation is not defined for uint128"), "neg uint128");
  expect(neg(Value::boolean(true)), std::string("negation is not defined for boolean"), "neg bool");
}

}  // namespace
}  // namespace velid_webdata_residual::arith
