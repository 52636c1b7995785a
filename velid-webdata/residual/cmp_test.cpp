/*
 * Checks how values compare, sort and turn into keys, using small hand-made values. Short builders
 * make the values; `truth` and `key` unwrap `compare` and `norm_key`, so a test that expects an
 * error calls the function itself. The tests tie the two sides together: an integer, a decimal and
 * an unsigned value of the same number must share one key, and equal keys must hash alike under
 * one seed. They also fix where the sides part, as with doubles, which equal integers in `compare`
 * but share their key only in double mode.
 */
#include "velid-webdata/residual/cmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace velid_webdata_residual::cmp {
namespace {

namespace ir = velid_webdata_ir;
using ir::collation::CaseMode;
using ir::expr::CompareOp;
using ir::value::Value;

Value i(std::int64_t v) { return Value::int64(v); }
Value dec(std::string_view s) { return Value::decimal(ir::decimal::Decimal::from_str(s).value()); }
Value d(double v) { return Value::dbl(v); }
Value u(ir::int128::u128 v) { return Value::uint128(ir::value::U128::from(v)); }
Value s(std::string_view v) { return Value::string(ir::shared_str::SharedStr(v)); }
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Default-constructed, so case-sensitive: "B" (0x42) sorts before "a" (0x61).
constexpr collate::Coll kCs;

// Throws on an error result, so it suits only pairs that are expected to compare.
Truth truth(CompareOp op, const Value& l, const Value& r) { return compare(op, l, r, &kCs).value(); }

// Only the outer layer is unwrapped: an error throws, while `std::nullopt` comes back as the
// answer "this value has no key".
std::optional<NormKey> key(const Value& v, bool double_mode = false, bool keep = false,
                           std::optional<CaseMode> mode = std::nullopt) {
  return norm_key(v, mode, double_mode, keep).value();
}

TEST(CmpTest, CompareTable) {
  struct Case {
    Value l, r;
    CompareOp op;
    Truth want;
  };
  // Null gives Unknown under Eq and Lt but a definite answer under the two null-safe operators;
  // NaN stays distinct even from itself. The rows with -5 against unsigned 0 catch a cast to
  // unsigned, which would turn -5 into 2^128 - 5 and reverse the order.
  const Case cases[] = {
      {i(1), dec("1.0"), CompareOp::Eq, Truth::True},
      {i(1), d(1.0), CompareOp::Eq, Truth::True},
      {dec("1.0"), d(1.0), CompareOp::Eq, Truth::True},
      {d(kNan), d(kNan), CompareOp::Eq, Truth::False},
      {d(kNan), d(kNan), CompareOp::Ne, Truth::True},
      {d(kNan), d(kNan), CompareOp::NotDistinct, Truth::False},
      {d(kNan), d(kNan), CompareOp::Distinct, Truth::True},
      {d(kNan), i(1), CompareOp::Lt, Truth::False},
      {d(kNan), i(1), CompareOp::Ge, Truth::False},
      {Value::null(), i(1), CompareOp::Eq, Truth::Unknown},
      {i(1), Value::null(), CompareOp::Lt, Truth::Unknown},
      {Value::null(), Value::null(), CompareOp::NotDistinct, Truth::True},
      {Value::null(), i(1), CompareOp::NotDistinct, Truth::False},
      {Value::null(), Value::null(), CompareOp::Distinct, Truth::False},
      {i(1), Value::null(), CompareOp::Distinct, Truth::True},
      {i(-5), u(0), CompareOp::Lt, Truth::True},
      {u(0), i(-5), CompareOp::Gt, Truth::True},
      {u(7), i(7), CompareOp::Eq, Truth::True},
      {dec("2.50"), dec("2.5"), CompareOp::Le, Truth::True},
      {s("B"), s("a"), CompareOp::Lt, Truth::True},
      {Value::boolean(true), Value::boolean(false), CompareOp::Gt, Truth::True},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truth(c.op, c.l, c.r), c.want)
        << ir::value::to_string(c.l) << " " << ir::expr::keyword(c.op) << " " << ir::value::to_string(c.r);
  }
}

TEST(CmpTest, KindsTypingKeepsApartFail) {
  // These kinds can share a key, as `ExactAndDoubleKeys` shows for 2, yet comparing them directly
  // is an error.
  auto e = compare(CompareOp::Eq, u(1), dec("1"), &kCs);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(),
            "evaluation error: cannot compare uint128 with decimal (the typing pass should have rejected this)");
  EXPECT_FALSE(compare(CompareOp::Eq, d(1), u(1), &kCs).has_value());
  EXPECT_FALSE(compare(CompareOp::Eq, s("1"), i(1), &kCs).has_value());
  // Both hold the number 1, so only the type name can make the comparison fail.
  const Value red = Value::enumeration({ir::shared_str::SharedStr("Color"), 1});
  const Value big = Value::enumeration({ir::shared_str::SharedStr("Size"), 1});
  EXPECT_FALSE(compare(CompareOp::Eq, red, big, &kCs).has_value());
  // The texts are identical on purpose: a missing collation must fail even where the bytes alone
  // would settle equality.
  auto nocoll = compare(CompareOp::Eq, s("a"), s("a"), nullptr);
  ASSERT_FALSE(nocoll.has_value());
  EXPECT_EQ(nocoll.error().to_string(),
            "evaluation error: a string comparison without a collation reached the executor");
  // A failure inside a null-safe comparison is still a failure.
  EXPECT_FALSE(compare(CompareOp::NotDistinct, u(1), d(1), &kCs).has_value());
}

TEST(CmpTest, SortCmpIsTotalOverNumbers) {
  std::vector<Value> v = {d(1.5), d(kNan), d(-kInf), i(3)};
  // A sort needs a strict weak order. With `sem_cmp`, NaN would be neither less nor greater than
  // 1.5 and 3 while those two differ, which makes the sort's behaviour undefined.
  std::stable_sort(v.begin(), v.end(),
                   [](const Value& a, const Value& b) { return sort_cmp(a, b, &kCs).value() == Ordering::Less; });
  EXPECT_EQ(v[0].as_double(), -kInf);
  EXPECT_EQ(v[1].as_double(), 1.5);
  EXPECT_EQ(v[2].as_int64(), 3);
  EXPECT_TRUE(std::isnan(v[3].as_double()));
  EXPECT_EQ(sort_cmp(d(kNan), d(kNan), &kCs).value(), Ordering::Equal);
  EXPECT_EQ(sort_cmp(d(kInf), d(kNan), &kCs).value(), Ordering::Less);
  EXPECT_EQ(sem_cmp(d(kInf), d(kNan), &kCs).value(), Ordering::Unordered);
}

TEST(CmpTest, DateTimesCompareByInstant) {
  // The first field is already the instant in seconds, so the 7200 seconds of offset must not be
  // subtracted again; doing so would set these two apart.
  const Value plus2 = Value::date_time_offset({1000, 5, 7200});
  const Value utc = Value::date_time_offset({1000, 5, 0});
  EXPECT_EQ(truth(CompareOp::Eq, plus2, utc), Truth::True);
  EXPECT_EQ(key(plus2), key(utc));
  EXPECT_EQ(truth(CompareOp::Lt, utc, Value::date_time_offset({1000, 6, 7200})), Truth::True);
  // Before 1970 the day and the seconds of the day still describe the same instant.
  const NormKey before = *key(Value::date_time_offset({-1, 0, 0}));
  // The split rounds down: -1 = -1 * 86400 + 86399. Rounding toward zero would leave day 0 and
  // second -1, which the unsigned `secs` cannot hold.
  EXPECT_EQ(std::get<NormKey::DateTime>(before.v), (NormKey::DateTime{-1, 86399, 0}));
}

TEST(CmpTest, ExactAndDoubleKeys) {
  const Value two_i = i(2), two_dec = dec("2.000"), two_u = u(2), two_d = d(2.0);
  // 2.000 loses its three trailing zeros and becomes mantissa 2 with scale 0, the same `Num` as
  // the integer.
  EXPECT_EQ(key(two_i), key(two_dec));
  EXPECT_EQ(key(two_i), key(two_u));
  // A `Num` and a `Float` are different alternatives of the variant, so they are unequal whatever
  // number they hold.
  EXPECT_NE(key(two_i), key(two_d));
  EXPECT_EQ(key(two_i, true), key(two_dec, true));
  EXPECT_EQ(key(two_i, true), key(two_d, true));
  // Double mode leaves unsigned values exact: this key is still a `Num`, so it misses the double
  // but meets the integer's exact key on the next line.
  EXPECT_NE(key(two_u, true), key(two_d, true));
  EXPECT_EQ(key(two_u, true), key(two_i, false));
  EXPECT_EQ(key(d(-0.0)), key(d(0.0)));
  EXPECT_EQ(key(d(kNan)), std::nullopt);
  // Negating a NaN flips its sign bit; both must still end as the one stored NaN.
  EXPECT_EQ(key(d(-kNan), false, true), key(d(kNan), false, true));
  EXPECT_EQ(key(Value::null()), std::nullopt);
  EXPECT_EQ(key(Value::null(), false, true), NormKey{NormKey::Null{}});
  // 2^127 is the first value past the signed 128-bit range, so it needs `BigUnsigned`, while 2^127
  // - 1 is the largest that fits a `Num`.
  const ir::int128::u128 top = static_cast<ir::int128::u128>(1) << 127;
  EXPECT_TRUE(std::holds_alternative<NormKey::BigUnsigned>(key(u(top))->v));
  EXPECT_TRUE(std::holds_alternative<NormKey::Num>(key(u(top - 1))->v));
}

TEST(CmpTest, TextKeysFoldByCaseMode) {
  // The key holds the folded text but not the mode, so "ABC" folded meets a case-sensitive "abc".
  EXPECT_EQ(key(s("ABC"), false, false, CaseMode::AsciiInsensitive), key(s("abc"), false, false, CaseMode::Sensitive));
  EXPECT_NE(key(s("ABC"), false, false, CaseMode::Sensitive), key(s("abc"), false, false, CaseMode::Sensitive));
  EXPECT_NE(key(s("É")), key(s("é")));
  EXPECT_EQ(key(s("É"), false, false, CaseMode::Insensitive), key(s("é"), false, false, CaseMode::Insensitive));
}

TEST(CmpTest, JsonCollectionsAndRowsCannotBeKeys) {
  auto j = norm_key(*Value::json("{}"), std::nullopt, false, false);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().to_string(), "evaluation error: json values cannot be keys");
  // `keep` is true here: it admits nulls and NaN, not kinds that cannot be keys.
  EXPECT_FALSE(norm_key(Value::row({i(1)}), std::nullopt, false, true).has_value());
}

TEST(CmpTest, NormalizeDecimal) {
  EXPECT_EQ(normalize_decimal(ir::decimal::Decimal::from_str("1.500").value()).to_string(), "1.5");
  // Zero can be divided by ten without end, so the scale reaching 0 is what must stop the
  // stripping.
  const ir::decimal::Decimal zero = normalize_decimal(ir::decimal::Decimal::from_str("0.000").value());
  EXPECT_EQ(zero.scale(), 0U);
  EXPECT_TRUE(zero.is_zero());
  // The scale is already 0, so these zeros are part of the number and stay.
  EXPECT_EQ(normalize_decimal(ir::decimal::Decimal::from_str("100").value()).to_string(), "100");
  EXPECT_EQ(normalize_decimal(ir::decimal::Decimal::from_str("-2.10").value()).to_string(), "-2.1");
}

TEST(CmpTest, KeyHashAgreesWithEqualityAndDependsOnTheSeed) {
  const KeyHash h = KeyHash::random();
  std::unordered_set<KeyList, KeyHash> set(0, h);
  set.insert({*key(i(2)), *key(s("x"))});
  EXPECT_TRUE(set.contains({*key(dec("2.00")), *key(s("x"))}));
  // Key lists are equal only part by part in order, so this holds even if the two hashes collide.
  EXPECT_FALSE(set.contains({*key(s("x")), *key(i(2))}));
  // Texts hash with their length, so a split moved between parts is another key.
  EXPECT_NE(h(KeyList{*key(s("ab")), *key(s("c"))}), h(KeyList{*key(s("a")), *key(s("bc"))}));
  // Fixed seeds make the inequality below come out the same on each run; random ones could, very
  // rarely, collide.
  const KeyHash a(1, 2), b(3, 4);
  EXPECT_NE(a(*key(i(2))), b(*key(i(2))));
  EXPECT_EQ(a(*key(i(2))), KeyHash(1, 2)(*key(dec("2.0"))));
}

}  // namespace
}  // namespace velid_webdata_residual::cmp
