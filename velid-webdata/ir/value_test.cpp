/*
 * Checks how values are typed, cast, compared, validated and displayed. Most inputs come from the
 * two short builders or from parse_canonical, and results are compared either as values or through
 * to_string, so equality and display text are themselves part of what is pinned down. Failure
 * shows up as an empty optional, or, for a collection, as an error carrying the index of the
 * offending element. The tests share no state and can run in any order.
 */
#include "velid-webdata/ir/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "velid-webdata/ir/value_text.h"

namespace velid_webdata_ir::value {
namespace {

using K = types::ScalarType::Kind;

// The parse result is dereferenced unchecked, so the text must be a valid decimal. Its scale is
// kept: "1.50" and "1.5" give different values.
Value dec(std::string_view t) { return Value::decimal(*decimal::Decimal::from_str(t)); }
Value str(std::string_view t) { return Value::string(shared_str::SharedStr(t)); }

TEST(Value, TypeOf) {
  EXPECT_EQ(type_of(dec("1.50")), types::Type::of(types::ScalarType::decimal()));
  // The type text of a row does not mention its fields, which is why an empty list of rows can
  // still name its element type.
  EXPECT_EQ(to_string(type_of(Value::row({Value::int64(1)}))), "struct<$row>");
  EXPECT_EQ(to_string(type_of(Value::rows({}))), "collection<struct<$row>>");
  EXPECT_EQ(type_of(Value::null()), types::Type::null());
}

TEST(Value, CollectionInvariant) {
  auto bad = CollectionValue::make(types::ScalarType::of(K::Int64), {Value::int64(1), Value::null(), str("x")});
  ASSERT_FALSE(bad);
  // Index 2, not 1: the null before the string is accepted as an element of an int64 collection.
  EXPECT_EQ(bad.error().index, 2u);
  EXPECT_EQ(bad.error().message(), "collection element 2 is string, expected int64");
  // Facets are not enforced on elements: 1.2345 has four fractional digits against a scale of 2
  // and still passes. The enumeration name, in contrast, must match.
  EXPECT_TRUE(CollectionValue::make(types::ScalarType::decimal(5, 2), {dec("1.2345")}));
  EXPECT_FALSE(CollectionValue::make(types::ScalarType::enumeration("A"), {Value::enumeration(EnumValue{"B", 1})}));
}

TEST(Value, CollectionCast) {
  auto c = CollectionValue::make(types::ScalarType::of(K::String), {str("1"), str("x")});
  ASSERT_TRUE(c);
  const auto r =
      cast(Value::collection(*c), types::Type::collection(types::ElementType::of(types::ScalarType::of(K::Int64))));
  ASSERT_TRUE(r);
  // An element that cannot be converted becomes null and the cast as a whole still succeeds; "x"
  // is such an element here.
  EXPECT_EQ(to_string(*r), "[int64: 1 null]");
  EXPECT_FALSE(cast(Value::collection(*c), types::Type::collection(types::ElementType::structure("S"))));
  EXPECT_FALSE(cast(Value::int64(1), types::Type::structure("S")));
  // Null casts even to a structure, a target that the int64 above is refused.
  EXPECT_EQ(cast(Value::null(), types::Type::structure("S")), Value::null());
}

TEST(Value, ScalarCasts) {
  const auto i64 = types::ScalarType::of(K::Int64);
  // Halves round away from zero in both directions, so 2.5 gives 3 and -2.5 gives -3.
  EXPECT_EQ(cast_scalar(Value::dbl(2.5), i64), Value::int64(3));
  EXPECT_EQ(cast_scalar(Value::dbl(-2.5), i64), Value::int64(-3));
  EXPECT_FALSE(cast_scalar(Value::dbl(std::nan("")), i64));
  EXPECT_FALSE(cast_scalar(Value::dbl(9.3e18), i64));
  // -2^63 is exactly representable as a double and is the lowest value that must still fit.
  EXPECT_EQ(cast_scalar(Value::dbl(-9223372036854775808.0), i64), Value::int64(INT64_MIN));
  // Rounding comes before the range check: -0.4 becomes 0, which an unsigned target can hold.
  EXPECT_EQ(cast_scalar(dec("-0.4"), types::ScalarType::of(K::UInt128)), Value::uint128(U128{0, 0}));
  const int128::u128 two96 = static_cast<int128::u128>(1) << 96;
  // A decimal holds integers up to 2^96 - 1, so the two casts sit on either side of that limit.
  EXPECT_FALSE(cast_scalar(Value::uint128(U128::from(two96)), types::ScalarType::decimal()));
  EXPECT_TRUE(cast_scalar(Value::uint128(U128::from(two96 - 1)), types::ScalarType::decimal()));
  EXPECT_EQ(cast_scalar(Value::int64(7), types::ScalarType::enumeration("Color")),
            Value::enumeration(EnumValue{"Color", 7}));
  EXPECT_FALSE(cast_scalar(Value::binary({0x01}), types::ScalarType::of(K::String)));
  EXPECT_EQ(cast_scalar(Value::boolean(true), types::ScalarType::of(K::String)), str("true"));
  // Precision 4 with scale 2 leaves two integer digits: 5 becomes 5.00, while 500 needs three and
  // fails.
  EXPECT_EQ(cast_scalar(Value::int64(5), types::ScalarType::decimal(4, 2)), dec("5.00"));
  EXPECT_FALSE(cast_scalar(Value::int64(500), types::ScalarType::decimal(4, 2)));
  // The double converts as its short text 0.1, not as the long binary expansion stored in it.
  EXPECT_EQ(cast_scalar(Value::dbl(0.1), types::ScalarType::decimal()), dec("0.1"));
  EXPECT_EQ(cast_scalar(str("2024-01-31"), types::ScalarType::of(K::Date)),
            parse_canonical("2024-01-31", types::ScalarType::of(K::Date)));
  EXPECT_FALSE(cast_scalar(Value::row({}), types::ScalarType::of(K::String)));
  EXPECT_EQ(cast_scalar(Value::uint128(U128::from(static_cast<int128::u128>(INT64_MAX) + 1)), i64), std::nullopt);
}

TEST(Value, Equality) {
  const double nan = std::bit_cast<double>(0x7FF8000000000001ULL);
  // Equality of doubles differs from the == operator: a NaN equals itself and the two zeros are
  // distinct.
  EXPECT_EQ(Value::dbl(nan), Value::dbl(nan));
  EXPECT_NE(Value::dbl(0.0), Value::dbl(-0.0));
  EXPECT_NE(dec("1.5"), dec("1.50"));
  EXPECT_NE(str("1"), *Value::json("1"));
  EXPECT_NE(Value::int64(5), dec("5"));
  // The two strings are built separately, so the hash has to depend on the characters and not on
  // the buffer.
  EXPECT_EQ(hash_value(str("abc")), hash_value(Value::string(shared_str::SharedStr(std::string("abc")))));
  const Value a = *parse_canonical("2024-01-31T12:00:00+01:00", types::ScalarType::of(K::DateTimeOffset));
  const Value b = *parse_canonical("2024-01-31T11:00:00Z", types::ScalarType::of(K::DateTimeOffset));
  EXPECT_NE(a, b);  // same instant, different offsets
}

TEST(Value, JsonIsValidated) {
  EXPECT_TRUE(Value::json(" {\"a\": [1, 2]} "));
  EXPECT_FALSE(Value::json("{} x"));
  EXPECT_FALSE(Value::json(""));
  EXPECT_FALSE(Value::json("{\"a\":"));
  const shared_str::SharedStr shared("[1]");
  // Validation keeps the shared string that was passed in instead of building a new one.
  EXPECT_TRUE(Value::json(shared)->as_json().same(shared));
}

TEST(Value, DisplayTexts) {
  // In the quoted forms an inner quote is doubled. Suffixes and prefixes keep kinds apart, as with
  // 1.50m and 1.5d. U128{1, 0} has its high word first, hence 2^64.
  auto ints = CollectionValue::make(types::ScalarType::of(K::Int64), {Value::int64(1), Value::null(), Value::int64(3)});
  auto empty = CollectionValue::make(types::ScalarType::of(K::Int64), {});
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value::collection(*ints), "[int64: 1 null 3]"},
      {Value::collection(*empty), "[int64:]"},
      {Value::row({Value::int64(1), str("it's")}), "row(1 'it''s')"},
      {Value::row({}), "row()"},
      {Value::rows({{Value::int64(1)}, {Value::int64(2)}}), "rows[row(1) row(2)]"},
      {Value::enumeration(EnumValue{"Color", 2}), "enum'Color:2'"},
      {str("O'Brien"), "'O''Brien'"},
      {Value::binary({0x00, 0xAB}), "binary'00ab'"},
      {Value::binary(std::basic_string<unsigned char>()), "binary''"},
      {*Value::json("\"it's\""), "json'\"it''s\"'"},
      {dec("1.50"), "1.50m"},
      {Value::dbl(1.5), "1.5d"},
      {Value::dbl(1e16), "1e16d"},
      {Value::dbl(HUGE_VAL), "INFd"},
      {Value::dbl(-HUGE_VAL), "-INFd"},
      {Value::dbl(std::nan("")), "NaNd"},
      {Value::uint128(U128{1, 0}), "uint128'18446744073709551616'"},
      {Value::int64(-7), "-7"},
      {Value::null(), "null"},
      {Value::boolean(false), "false"},
      {*parse_canonical("P1DT1S", types::ScalarType::of(K::Duration)), "duration'P1DT1S'"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.v), c.text);
}

TEST(Value, CopiesShareTexts) {
  const Value s = str("shared");
  const Value copy = s;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(copy.as_string().same(s.as_string()));
  // Repeating a value shares its text too, so long lists of one string hold a single buffer.
  const auto list = repeat(s, 3);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[2].as_string().same(s.as_string()));
}

}  // namespace
}  // namespace velid_webdata_ir::value
