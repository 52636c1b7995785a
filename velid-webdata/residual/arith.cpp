/*
 * Evaluates the arithmetic operators by choosing a rule from the kinds of the two operands. The
 * entry point arith tests the kind pairs in a fixed order and hands over to one helper per family:
 * int64, decimal, double, uint128, date, date-time or duration. Calendar and duration work is done
 * on nanosecond counts held in i128 and turned back into a value only after a range check.
 * Failures travel as ExecError values in std::expected, built by the small functions div_zero,
 * overflow and bad so that the texts stay uniform. No state is kept between calls.
 */
#include "velid-webdata/residual/arith.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/residual/cmp.h"

namespace velid_webdata_residual::arith {

namespace {

namespace ir = velid_webdata_ir;
using ir::expr::ArithOp;
using ir::int128::i128;
using ir::int128::u128;
using ir::value::Value;
using K = Value::Kind;
using Result = std::expected<Value, error::ExecError>;

// Typed i128 so that products with seconds or days are computed in 128 bits: 95026236 days is
// about 8.2e21 nanoseconds, well past int64's 9.2e18.
constexpr i128 kNanosPerSec = 1000000000;
constexpr i128 kNanosPerDay = kNanosPerSec * 86400;

std::string op_name(ArithOp op) { return std::string(ir::expr::debug_name(op)); }

// UInt128 is left out on purpose of the dispatch in arith: it pairs only with itself and Int64, so
// uint128 with a decimal or a double ends in the "not defined" error.
bool is_number(K k) { return k == K::Int64 || k == K::Decimal || k == K::Double; }

Result int64_arith(ArithOp op, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  switch (op) {
    case ArithOp::Add:
      if (__builtin_add_overflow(a, b, &r)) return std::unexpected(overflow("int64"));
      return Value::int64(r);
    case ArithOp::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return std::unexpected(overflow("int64"));
      return Value::int64(r);
    case ArithOp::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(overflow("int64"));
      return Value::int64(r);
    case ArithOp::Div:
    case ArithOp::Mod:
      if (b == 0) return std::unexpected(div_zero());
      // The quotient would be 2^63, one more than int64 holds, and C++ leaves both / and %
      // undefined for this pair, so it must be caught before either is evaluated.
      if (a == INT64_MIN && b == -1) return std::unexpected(overflow("int64"));
      // C++ division truncates toward zero and the remainder takes the dividend's sign.
      return Value::int64(op == ArithOp::Div ? a / b : a % b);
    case ArithOp::DivBy: break;
  }
  return Value::dbl(static_cast<double>(a) / static_cast<double>(b));
}

Result decimal_arith(ArithOp op, const ir::decimal::Decimal& a, const ir::decimal::Decimal& b) {
  std::optional<ir::decimal::Decimal> r;
  switch (op) {
    case ArithOp::Add: r = ir::decimal::checked_add(a, b); break;
    case ArithOp::Sub: r = ir::decimal::checked_sub(a, b); break;
    case ArithOp::Mul: r = ir::decimal::checked_mul(a, b); break;
    case ArithOp::Div:
    case ArithOp::Mod:
      if (b.is_zero()) return std::unexpected(div_zero());
      r = op == ArithOp::Div ? ir::decimal::checked_div(a, b) : ir::decimal::checked_rem(a, b);
      break;
    case ArithOp::DivBy: break;
  }
  // arith answers DivBy for numbers before it gets here, so an empty optional means that a
  // checked_ operation had no representable result.
  if (!r) return std::unexpected(overflow("decimal"));
  return Value::decimal(*r);
}

// Callers must have checked is_number first, since the default branch reads any other kind as a
// double. Int64 values beyond 2^53 may be rounded.
double to_double(const Value& v) {
  switch (v.kind()) {
    case K::Int64: return static_cast<double>(v.as_int64());
    case K::Decimal: return ir::decimal::to_f64(v.as_decimal());
    default: return v.as_double();
  }
}

Result double_arith(ArithOp op, double a, double b) {
  double r = 0;
  switch (op) {
    case ArithOp::Add: r = a + b; break;
    case ArithOp::Sub: r = a - b; break;
    case ArithOp::Mul: r = a * b; break;
    case ArithOp::Div:
    case ArithOp::Mod:
      // Matches -0.0 as well, so Div and Mod by either zero are errors instead of an infinity or
      // NaN.
      if (b == 0.0) return std::unexpected(div_zero());
      r = op == ArithOp::Div ? a / b : std::fmod(a, b);
      break;
    case ArithOp::DivBy: return Value::dbl(a / b);
  }
  // Only a non-finite result made from finite operands counts as overflow, such as 1e308 * 10. An
  // infinity or NaN that was already an operand passes through as the result.
  if (!std::isfinite(r) && std::isfinite(a) && std::isfinite(b)) return std::unexpected(overflow("double"));
  return Value::dbl(r);
}

// A signed 128-bit magnitude: the exact operand of unsigned 128-bit arithmetic.
struct Signed {
  bool negative = false;
  u128 magnitude = 0;
};

// Brings either operand kind to sign and magnitude, so that a negative int64 can meet a uint128
// above the signed range without losing bits. Kinds other than UInt128 and Int64 must not be
// passed.
Signed as_signed(const Value& v) {
  if (v.kind() == K::UInt128) return {false, v.as<ir::value::U128>().get()};
  const std::int64_t x = v.as_int64();
  // Negating through unsigned keeps INT64_MIN exact.
  return {x < 0, x < 0 ? static_cast<u128>(0) - static_cast<u128>(x) : static_cast<u128>(x)};
}

// Computes on magnitudes and tracks the sign separately, because an intermediate sign may be
// negative while the final result must fit an unsigned value. Division truncates toward zero and
// the remainder takes the dividend's sign, as for int64.
Result uint128_arith(ArithOp op, const Value& l, const Value& r) {
  const Signed a = as_signed(l);
  const Signed b = as_signed(r);
  Signed out;
  switch (op) {
    case ArithOp::Add:
    case ArithOp::Sub: {
      // Subtraction is addition with b's sign flipped. For 5 + (-3) the signs differ and 5 >= 3,
      // giving +2; for 3 - 5 the flipped sign is negative and the larger magnitude wins, giving
      // -2, which the check after the switch rejects.
      const bool b_negative = op == ArithOp::Sub ? !b.negative : b.negative;
      if (a.negative == b_negative) {
        out.negative = a.negative;
        if (__builtin_add_overflow(a.magnitude, b.magnitude, &out.magnitude)) {
          return std::unexpected(overflow("uint128"));
        }
      } else if (a.magnitude >= b.magnitude) {
        out = {a.negative, a.magnitude - b.magnitude};
      } else {
        out = {b_negative, b.magnitude - a.magnitude};
      }
      break;
    }
    case ArithOp::Mul:
      out.negative = a.negative != b.negative;
      if (__builtin_mul_overflow(a.magnitude, b.magnitude, &out.magnitude)) {
        return std::unexpected(overflow("uint128"));
      }
      break;
    case ArithOp::Div:
    case ArithOp::Mod:
      if (b.magnitude == 0) return std::unexpected(div_zero());
      if (op == ArithOp::Div) {
        out = {a.negative != b.negative, a.magnitude / b.magnitude};
      } else {
        out = {a.negative, a.magnitude % b.magnitude};
      }
      break;
    case ArithOp::DivBy: return std::unexpected(bad(op, l, r));
  }
  // A negative result has no uint128 form and is reported as overflow. The magnitude test lets a
  // negative zero through as 0, as in 0 * -5 or -1 / 2.
  if (out.negative && out.magnitude != 0) return std::unexpected(overflow("uint128"));
  return Value::uint128(ir::value::U128::from(out.magnitude));
}

// Nanoseconds since the epoch in UTC. The offset plays no part, so two date-times with different
// offsets are compared as instants. An int64 of seconds times 1e9 stays below 2^93, so this cannot
// overflow.
i128 instant_nanos(const ir::value::DateTimeOffset& t) {
  return static_cast<i128>(t.utc_secs) * kNanosPerSec + t.nanos;
}

Result date_arith(ArithOp op, const Value& l, const Value& r) {
  const std::int32_t day = l.as<ir::value::Date>().days;
  if (r.kind() == K::Date) {
    if (op != ArithOp::Sub) return std::unexpected(bad(op, l, r));
    // Widened before subtracting, since the distance between two int32 day numbers may not fit
    // int32.
    const i128 days = static_cast<i128>(day) - r.as<ir::value::Date>().days;
    auto d = dur_from_nanos(days * kNanosPerDay);
    if (!d) return std::unexpected(std::move(d.error()));
    return Value::duration(*d);
  }
  const i128 nanos = r.as<ir::value::Duration>().total_nanos();
  // A date has no time of day to absorb a remainder: 48 hours shifts it by 2 days, while 36 hours
  // is an error.
  if (nanos % kNanosPerDay != 0) {
    return std::unexpected(error::ExecError::eval("date " + op_name(op) + " duration needs a whole number of days"));
  }
  if (op != ArithOp::Add && op != ArithOp::Sub) return std::unexpected(bad(op, l, r));
  const i128 shift = nanos / kNanosPerDay;
  const i128 moved = op == ArithOp::Add ? day + shift : day - shift;
  // The check runs on the i128 value, before the cast to int32 below could cut off high bits.
  if (moved < kMinDay || moved > kMaxDay) return std::unexpected(error::ExecError::eval("date out of range"));
  return Value::date(ir::value::Date{static_cast<std::int32_t>(moved)});
}

Result date_time_arith(ArithOp op, const Value& l, const Value& r) {
  const auto& t = l.as<ir::value::DateTimeOffset>();
  if (r.kind() == K::DateTimeOffset) {
    if (op != ArithOp::Sub) return std::unexpected(bad(op, l, r));
    auto d = dur_from_nanos(instant_nanos(t) - instant_nanos(r.as<ir::value::DateTimeOffset>()));
    if (!d) return std::unexpected(std::move(d.error()));
    return Value::duration(*d);
  }
  if (op != ArithOp::Add && op != ArithOp::Sub) return std::unexpected(bad(op, l, r));
  const i128 shift = r.as<ir::value::Duration>().total_nanos();
  const i128 moved = op == ArithOp::Add ? instant_nanos(t) + shift : instant_nanos(t) - shift;
  constexpr i128 kFirst = static_cast<i128>(kMinDay) * kNanosPerDay;
  // The last nanosecond of kMaxDay: the start of the following day minus one. Using the start of
  // kMaxDay itself would refuse every later moment of that day.
  constexpr i128 kLast = (static_cast<i128>(kMaxDay) + 1) * kNanosPerDay - 1;
  if (moved < kFirst || moved > kLast) return std::unexpected(error::ExecError::eval("date-time out of range"));
  i128 secs = moved / kNanosPerSec;
  i128 nanos = moved % kNanosPerSec;
  // Division truncates toward zero, but nanos must lie in 0 to 999999999, so instants before the
  // epoch are floored. For moved = -1 the split is 0 and -1, which becomes second -1 with
  // 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += kNanosPerSec;
    --secs;
  }
  // The result keeps the left operand's offset; only the instant moves.
  return Value::date_time_offset(
      ir::value::DateTimeOffset{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(nanos), t.offset});
}

// n / k rounded to the nearest integer, halves away from zero; k != 0.
i128 div_round(i128 n, i128 k) {
  i128 q = n / k;
  const i128 rem = n % k;
  // The remainder's magnitude is below 2^127, so doubling it fits u128 where i128 could overflow.
  const u128 twice = (rem < 0 ? static_cast<u128>(-rem) : static_cast<u128>(rem)) * 2;
  const u128 mag_k = k < 0 ? static_cast<u128>(0) - static_cast<u128>(k) : static_cast<u128>(k);
  // The direction comes from the signs of n and k because q may already be 0: for 1 / -2, q is 0
  // and the result must be -1. For -7 / 2, q is -3, rem is -1 and twice equals 2, so q moves to
  // -4.
  if (twice >= mag_k) q += (n < 0) != (k < 0) ? -1 : 1;
  return q;
}

}  // namespace

error::ExecError div_zero() { return error::ExecError::eval("division by zero"); }

error::ExecError overflow(std::string_view kind) { return error::ExecError::eval(std::string(kind) + " overflow"); }

error::ExecError bad(ArithOp op, const Value& l, const Value& r) {
  return error::ExecError::eval(op_name(op) + " is not defined for " + cmp::type_name(l) + " and " + cmp::type_name(r));
}

std::expected<ir::value::Duration, error::ExecError> dur_from_nanos(i128 count) {
  auto d = ir::value::Duration::from_nanos(count);
  if (!d) return std::unexpected(error::ExecError::eval("duration out of range"));
  return *d;
}

std::expected<ir::value::Duration, error::ExecError> duration_by(ArithOp op, const ir::value::Duration& d,
                                                                 const Value& number) {
  const auto out_of_range = [] { return std::unexpected(error::ExecError::eval("duration out of range")); };
  const i128 count = d.total_nanos();
  // Anything but Mul is treated as a division below, so callers must pass only Mul, Div or DivBy.
  // arith turns Add, Sub and Mod away before calling.
  const bool mul = op == ArithOp::Mul;
  switch (number.kind()) {
    case K::Int64: {
      const i128 k = number.as_int64();
      if (mul) {
        i128 r = 0;
        // Needed although both factors are in range: a duration can reach about 9.2e24
        // nanoseconds, and times a large int64 that exceeds i128.
        if (__builtin_mul_overflow(count, k, &r)) return out_of_range();
        return dur_from_nanos(r);
      }
      if (k == 0) return std::unexpected(div_zero());
      return dur_from_nanos(div_round(count, k));
    }
    case K::Decimal: {
      const ir::decimal::Decimal& k = number.as_decimal();
      const std::optional<ir::decimal::Decimal> c = ir::decimal::Decimal::make(count, 0);
      if (!c) return out_of_range();
      std::optional<ir::decimal::Decimal> r;
      if (mul) {
        r = ir::decimal::checked_mul(*c, k);
      } else {
        if (k.is_zero()) return std::unexpected(div_zero());
        r = ir::decimal::checked_div(*c, k);
      }
      // At scale 0 the mantissa is the nanosecond count itself, which is what the return below
      // relies on.
      if (r) r = ir::decimal::round_to_scale(*r, 0);
      if (!r) return out_of_range();
      return dur_from_nanos(r->mantissa());
    }
    case K::Double: {
      const double k = number.as_double();
      double r = 0;
      if (mul) {
        r = static_cast<double>(count) * k;
      } else {
        if (k == 0.0) return std::unexpected(div_zero());
        r = static_cast<double>(count) / k;
      }
      r = std::round(r);  // halves away from zero
      // The bound sits just under 2^127 (about 1.7014e38), because casting a double outside i128's
      // range is undefined. The isfinite test also stops NaN, which would fail the comparison.
      if (!std::isfinite(r) || std::fabs(r) >= 1.7e38) return out_of_range();
      return dur_from_nanos(static_cast<i128>(r));
    }
    default: break;
  }
  return std::unexpected(bad(op, Value::duration(d), number));
}

// The order of the tests carries the rules. Each later test may assume that the earlier pairs are
// gone: two int64s never reach the decimal or uint128 branches, and the double branch sees only
// pairs with at least one double.
Result arith(ArithOp op, const Value& l, const Value& r) {
  const K lk = l.kind();
  const K rk = r.kind();
  // Comes first so that DivBy gives a double for every pair of numbers: 7 DivBy 2 is 3.5, while 7
  // Div 2 goes on to int64_arith and gives 3.
  if (op == ArithOp::DivBy && is_number(lk) && is_number(rk)) return Value::dbl(to_double(l) / to_double(r));
  if (lk == K::Int64 && rk == K::Int64) return int64_arith(op, l.as_int64(), r.as_int64());
  if ((lk == K::Int64 || lk == K::Decimal) && (rk == K::Int64 || rk == K::Decimal)) {
    const auto dec = [](const Value& v) {
      return v.kind() == K::Int64 ? ir::decimal::Decimal::from_i64(v.as_int64()) : v.as_decimal();
    };
    return decimal_arith(op, dec(l), dec(r));
  }
  if (is_number(lk) && is_number(rk)) return double_arith(op, to_double(l), to_double(r));
  if ((lk == K::UInt128 || lk == K::Int64) && (rk == K::UInt128 || rk == K::Int64)) return uint128_arith(op, l, r);
  if (lk == K::Date && (rk == K::Date || rk == K::Duration)) return date_arith(op, l, r);
  if (lk == K::DateTimeOffset && (rk == K::DateTimeOffset || rk == K::Duration)) return date_time_arith(op, l, r);
  if (lk == K::Duration && rk == K::Duration) {
    if (op != ArithOp::Add && op != ArithOp::Sub) return std::unexpected(bad(op, l, r));
    const i128 a = l.as<ir::value::Duration>().total_nanos();
    const i128 b = r.as<ir::value::Duration>().total_nanos();
    // Calls from_nanos directly instead of dur_from_nanos, so a sum out of range reads "duration
    // overflow" and not "duration out of range".
    auto d = ir::value::Duration::from_nanos(op == ArithOp::Add ? a + b : a - b);
    if (!d) return std::unexpected(overflow("duration"));
    return Value::duration(*d);
  }
  if (lk == K::Duration && is_number(rk)) {
    if (op == ArithOp::Add || op == ArithOp::Sub || op == ArithOp::Mod) {
      return std::unexpected(
          error::ExecError::eval(op_name(op) + " is not defined for duration and " + cmp::type_name(r)));
    }
    auto d = duration_by(op, l.as<ir::value::Duration>(), r);
    if (!d) return std::unexpected(std::move(d.error()));
    return Value::duration(*d);
  }
  // Only multiplication commutes, so the operands are swapped for duration_by; a number divided by
  // a duration falls through to the error.
  if (is_number(lk) && rk == K::Duration && op == ArithOp::Mul) {
    auto d = duration_by(op, r.as<ir::value::Duration>(), l);
    if (!d) return std::unexpected(std::move(d.error()));
    return Value::duration(*d);
  }
  return std::unexpected(bad(op, l, r));
}

Result neg(const Value& v) {
  switch (v.kind()) {
    case K::Int64:
      // The negative of INT64_MIN is 2^63, which int64 cannot hold.
      if (v.as_int64() == INT64_MIN) return std::unexpected(overflow("int64"));
      return Value::int64(-v.as_int64());
    case K::Decimal: {
      // Rebuilt from its parts so that magnitude and scale stay as they were and only the sign
      // changes.
      const ir::decimal::Decimal& d = v.as_decimal();
      // A zero stays positive.
      return Value::decimal(*ir::decimal::Decimal::from_parts(d.magnitude(), d.scale(), !d.negative() && !d.is_zero()));
    }
    case K::Double: return Value::dbl(-v.as_double());
    case K::Duration: {
      auto d = dur_from_nanos(-v.as<ir::value::Duration>().total_nanos());
      if (!d) return std::unexpected(std::move(d.error()));
      return Value::duration(*d);
    }
    default: break;
  }
  return std::unexpected(error::ExecError::eval("negation is not defined for " + cmp::type_name(v)));
}

}  // namespace velid_webdata_residual::arith
