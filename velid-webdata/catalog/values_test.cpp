/*
 * Pins down what the typed value conversion accepts, the exact text of its refusals, and the facet
 * checks applied to converted values. The first test drives a table of types and JSON values
 * through `value`. The next two convert a value first and then pass it to `check_facets`, with
 * facets given directly or looked up by property name. The last keeps no expected results of its
 * own: it runs each text through the $filter parser as well and requires both readers to agree.
 */
#include "velid-webdata/catalog/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_catalog::values {
namespace {

using entity_set::EdmType;
using K = EdmType::Kind;
using velid_webdata_ir::decimal::Decimal;

// Dereferences the parse result unchecked, so `t` must be text that `Decimal::from_str` accepts.
Value dec(std::string_view t) { return Value::decimal(*Decimal::from_str(t)); }

TEST(TypedValues, JsonValuesConvertOrAreRefusedInTheirWords) {
  // The loop below goes by `message`: an empty one means the conversion must succeed. A row with
  // neither `value` nor `message`, such as the date 2024-02-29, checks success alone and leaves
  // the converted value uncompared.
  struct Case {
    EdmType type;
    JsonValue json;
    std::optional<Value> value;  // none: refused with `message`
    std::string message;
  };
  const EdmType byte = EdmType::of(K::Byte);
  const EdmType dbl = EdmType::of(K::Double);
  const EdmType decimal = EdmType::decimal(std::nullopt, std::nullopt);
  const std::string not_decimal = "expected a value of type Edm.Decimal";
  // Integer refusals come in two forms. Plain digits outside a small type's range are named in the
  // message, as with 256 for a Byte, while 1.0 and 1e2 get the type message even though 100 would
  // fit. 9223372036854775808, one past the Int64 maximum, also gets the type message. A string is
  // accepted for Int64, with blanks and a sign, but not for Int32. Decimal exponents shift the
  // point, so 1.5E3 is 1500, and exponents far beyond the type's range are refused.
  const std::vector<Case> cases = {
      {byte, JsonValue::number("255"), Value::int64(255), ""},
      {byte, JsonValue::number("256"), std::nullopt, "256 is out of the range of Edm.Byte"},
      {byte, JsonValue::number("-1"), std::nullopt, "-1 is out of the range of Edm.Byte"},
      {byte, JsonValue::number("1.0"), std::nullopt, "expected a value of type Edm.Byte"},
      {byte, JsonValue::number("1e2"), std::nullopt, "expected a value of type Edm.Byte"},
      {EdmType::of(K::SByte), JsonValue::number("-129"), std::nullopt, "-129 is out of the range of Edm.SByte"},
      {EdmType::int32(), JsonValue::string("7"), std::nullopt, "expected a value of type Edm.Int32"},
      {EdmType::int64(), JsonValue::string(" +7 "), Value::int64(7), ""},
      {EdmType::int64(), JsonValue::string("-7"), Value::int64(-7), ""},
      {EdmType::int64(), JsonValue::number("-9223372036854775808"), Value::int64(INT64_MIN), ""},
      {EdmType::int64(), JsonValue::number("9223372036854775808"), std::nullopt, "expected a value of type Edm.Int64"},
      {EdmType::int64(), JsonValue::string("+"), std::nullopt, "expected a value of type Edm.Int64"},
      {dbl, JsonValue::string("INF"), Value::dbl(std::numeric_limits<double>::infinity()), ""},
      {dbl, JsonValue::string("-INF"), Value::dbl(-std::numeric_limits<double>::infinity()), ""},
      {dbl, JsonValue::string("Infinity"), std::nullopt, "expected a value of type Edm.Double"},
      {dbl, JsonValue::string("inf"), std::nullopt, "expected a value of type Edm.Double"},
      {dbl, JsonValue::number("1e999"), std::nullopt, "expected a value of type Edm.Double"},
      {dbl, JsonValue::number("2.5"), Value::dbl(2.5), ""},
      {decimal, JsonValue::string("1.5E3"), dec("1500"), ""},
      {decimal, JsonValue::number("1.5E3"), dec("1500"), ""},
      {decimal, JsonValue::string("-2.5e-3"), dec("-0.0025"), ""},
      {decimal, JsonValue::string("1E0"), dec("1"), ""},
      {decimal, JsonValue::string("+1.25"), dec("1.25"), ""},
      {decimal, JsonValue::string("1.5E"), std::nullopt, not_decimal},
      {decimal, JsonValue::string("1.5E+"), std::nullopt, not_decimal},
      {decimal, JsonValue::string("E5"), std::nullopt, not_decimal},
      {decimal, JsonValue::string("-E5"), std::nullopt, not_decimal},
      {decimal, JsonValue::number("1E999999999"), std::nullopt, not_decimal},
      {decimal, JsonValue::number("1E-2147483648"), std::nullopt, not_decimal},
      {decimal, JsonValue::number("9E2147483647"), std::nullopt, not_decimal},
      {decimal, JsonValue::of_bool(true), std::nullopt, not_decimal},
      {EdmType::of(K::Date), JsonValue::string("2024-02-29"), std::nullopt, ""},
      {EdmType::of(K::Date), JsonValue::string("2024-02-29 "), std::nullopt, "expected a value of type Edm.Date"},
      {EdmType::of(K::Date), JsonValue::string("'2024-02-29'"), std::nullopt, "expected a value of type Edm.Date"},
      {EdmType::of(K::Date), JsonValue::string("2024-02-29T10:00:00Z"), std::nullopt,
       "expected a value of type Edm.Date"},
      {EdmType::of(K::Date), JsonValue::string("2024-02-30"), std::nullopt, "expected a value of type Edm.Date"},
      {EdmType::of(K::DateTimeOffset), JsonValue::string("2024-02-29T10:00Z"), std::nullopt, ""},
      {EdmType::of(K::DateTimeOffset), JsonValue::string("2024-02-29T10:00:00"), std::nullopt,
       "expected a value of type Edm.DateTimeOffset"},
      {EdmType::of(K::Duration), JsonValue::string("P1DT2H"), std::nullopt, ""},
      {EdmType::of(K::Binary), JsonValue::string("-_8"), Value::binary({0xFB, 0xFF}), ""},
      {EdmType::string(), JsonValue::number("1"), std::nullopt, "expected a value of type Edm.String"},
      {EdmType::string(), JsonValue::array(), std::nullopt, "expected a value of type Edm.String"},
      {EdmType::of(K::Boolean), JsonValue::object(), std::nullopt, "expected a value of type Edm.Boolean"},
  };
  for (const Case& c : cases) {
    auto v = value(c.type, c.json);
    if (c.message.empty()) {
      // The assertion leaves the test before `*v` is read on a refusal. `v.error()` is evaluated
      // just when the assertion fails, which matters because it may not be called on a result that
      // holds a value.
      ASSERT_TRUE(v) << c.json.text << ": " << v.error();
      if (c.value) EXPECT_EQ(*v, *c.value) << c.json.text;
    } else {
      ASSERT_FALSE(v) << c.json.text;
      EXPECT_EQ(v.error(), c.message) << c.json.text;
    }
  }
  // NaN compares unequal to itself, so it cannot be a row of the table, whose check is equality.
  // The kind is checked apart from the number.
  EXPECT_TRUE(std::isnan(value(dbl, JsonValue::string("NaN"))->as_double()));
  EXPECT_EQ(value(dbl, JsonValue::string("NaN"))->kind(), Value::Kind::Double);
  // JSON null converts to a null value whatever the type here; whether a property may be null is
  // not decided by the conversion.
  for (const EdmType& t : {byte, dbl, decimal, EdmType::of(K::Guid), EdmType::string()}) {
    EXPECT_TRUE(value(t, JsonValue::null())->is_null());
  }
  // Forty digits exceed the 29 the decimal type holds. The call goes through `value_of` with a
  // property name because this message quotes it, unlike the type and range messages above.
  const std::string forty(40, '9');
  EXPECT_EQ(value_of("price", decimal, JsonValue::number(forty)).error(),
            "`price` is " + forty +
                " is beyond what the engine holds of Edm.Decimal: at most 29 significant digits, of which at most 28 "
                "after the decimal point");
}

TEST(TypedValues, FacetsRefuseWhatThePropertyCannotKeep) {
  // Precision 5 with Scale 2 leaves 5 - 2 = 3 digits before the decimal point.
  const EdmType five_two = EdmType::decimal(5, 2);
  // 1234.5 has five digits in all, within the precision, yet is refused: its four digits before
  // the point exceed the three that remain once the scale is set aside.
  EXPECT_EQ(check_facets("Price", five_two, std::nullopt, dec("1234.5")),
            "`Price` is 1234.5, which has more than the 3 digits before the decimal point the property keeps "
            "(Precision 5, Scale 2)");
  EXPECT_EQ(check_facets("Price", five_two, std::nullopt, dec("1.234")),
            "`Price` is 1.234, which has more than the 2 decimal places the property keeps (Precision 5, Scale 2); "
            "the value is not rounded");
  // The trailing zero does not count as a third decimal place, so 1.230 fits Scale 2 where 1.234
  // does not.
  EXPECT_FALSE(check_facets("Price", five_two, std::nullopt, dec("1.230")));
  // This is the largest value that fits: three digits before the point and two after.
  EXPECT_FALSE(check_facets("Price", five_two, std::nullopt, dec("999.99")));
  EXPECT_FALSE(check_facets("Price", EdmType::decimal(std::nullopt, std::nullopt), std::nullopt, dec("1.234")));
  // With a precision but no scale, nothing is set aside for decimals, so the limit before the
  // point is the whole precision, 2, and the message calls the scale variable.
  EXPECT_EQ(check_facets("Price", EdmType::decimal(2, std::nullopt), std::nullopt, dec("123")),
            "`Price` is 123, which has more than the 2 digits before the decimal point the property keeps "
            "(Precision 2, Scale variable)");

  // The first facet is the number of fractional-second digits kept, the second an inclusive range
  // of years; either may be absent.
  const TemporalFacets millis{3, std::nullopt};
  // Half a millisecond needs four fractional digits, one more than the three allowed. The message
  // writes it with six.
  auto t = value(EdmType::of(K::TimeOfDay), JsonValue::string("12:00:00.0005"));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(check_facets("At", EdmType::of(K::TimeOfDay), millis, *t),
            "`At` is 12:00:00.000500, which has more than the 3 fractional-second digits the property keeps "
            "($Precision: 3); the value is not rounded");
  EXPECT_FALSE(check_facets("At", EdmType::of(K::TimeOfDay), millis,
                            *value(EdmType::of(K::TimeOfDay), JsonValue::string("12:00:00.5"))));
  const TemporalFacets years{std::nullopt, std::pair{1900, 2100}};
  auto d = value(EdmType::of(K::Date), JsonValue::string("1899-12-31"));
  ASSERT_TRUE(d);
  EXPECT_EQ(check_facets("On", EdmType::of(K::Date), years, *d),
            "`On` is 1899-12-31, which is outside the years 1900 to 2100 the property keeps");
  EXPECT_FALSE(check_facets("On", EdmType::of(K::Date), std::nullopt, *d));
  // 23:30 at offset -01:00 is 00:30 UTC on 2101-01-01. The value is refused although its local
  // year, the one the message shows, is still 2100: the range is held against the UTC year.
  auto late = value(EdmType::of(K::DateTimeOffset), JsonValue::string("2100-12-31T23:30:00-01:00"));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(check_facets("At", EdmType::of(K::DateTimeOffset), years, *late),
            "`At` is 2100-12-31T23:30:00-01:00, which is outside the years 1900 to 2100 the property keeps");
  // Years are padded to a width of four, and a minus sign takes one of those places: 5 gives 0005
  // and -5 gives -005.
  EXPECT_EQ(temporal_text(Value::date(*velid_webdata_ir::value::Date::from_ymd(5, 1, 31))), "0005-01-31");
  EXPECT_EQ(temporal_text(Value::date(*velid_webdata_ir::value::Date::from_ymd(-5, 1, 31))), "-005-01-31");
}

// The facets a set declares for a property are the ones its values are held
// to; a property with none declared keeps every value.
TEST(TypedValues, DeclaredTemporalFacetsAreFoundByProperty) {
  facts::SetWrites w;
  // "Born" is listed twice on purpose, with a second range that would admit 1899. The refusal
  // further down therefore also shows that the second entry is not consulted.
  w.temporal = {{"Born", TemporalFacets{std::nullopt, std::pair{1900, 2100}}},
                {"At", TemporalFacets{0, std::nullopt}},
                {"Born", TemporalFacets{std::nullopt, std::pair{0, 9999}}}};
  EXPECT_EQ(w.temporal_of("Born"), (TemporalFacets{std::nullopt, std::pair{1900, 2100}}));  // the first entry wins
  EXPECT_FALSE(w.temporal_of("Name"));
  auto born = value(EdmType::of(K::Date), JsonValue::string("1899-12-31"));
  ASSERT_TRUE(born);
  EXPECT_EQ(check_facets("Born", EdmType::of(K::Date), w.temporal_of("Born"), *born),
            "`Born` is 1899-12-31, which is outside the years 1900 to 2100 the property keeps");
  // The same date that "Born" refuses passes here, because the lookup finds no facets for "Name"
  // and hands on an empty optional.
  EXPECT_FALSE(check_facets("Name", EdmType::of(K::Date), w.temporal_of("Name"), *born));
  // A quarter of a second is written as .250 in the message, with three digits, where .0005 in the
  // test above takes six.
  auto at = value(EdmType::of(K::TimeOfDay), JsonValue::string("08:15:00.25"));
  ASSERT_TRUE(at);
  EXPECT_EQ(check_facets("At", EdmType::of(K::TimeOfDay), w.temporal_of("At"), *at),
            "`At` is 08:15:00.250, which has more than the 0 fractional-second digits the property keeps "
            "($Precision: 0); the value is not rounded");
}

// Date, time, duration, GUID and binary strings are read as the $filter
// parser reads the same literal: a property value and a filter literal never
// disagree on what a text means.
TEST(TypedValues, LiteralStringsReadAsTheFilterParserReadsThem) {
  namespace oq = velid_webdata_odata_query;
  // No expected outcome is stored, since the filter parser supplies it. Valid and invalid texts
  // can be added to the table alike.
  struct Case {
    K kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {K::Date, "2024-02-29"},
      {K::Date, "2023-02-29"},
      {K::Date, "-0005-01-01"},
      {K::Date, "0000-01-01"},
      {K::Date, "12024-01-01"},
      {K::Date, "2024-1-01"},
      {K::TimeOfDay, "12:00"},
      {K::TimeOfDay, "12:00:00"},
      {K::TimeOfDay, "12:00:00.5"},
      {K::TimeOfDay, "23:59:60"},
      {K::TimeOfDay, "12:00:00.123456789012"},
      {K::TimeOfDay, "12:00:00.1234567890123"},
      {K::TimeOfDay, "24:00:00"},
      {K::TimeOfDay, "12:00:00."},
      {K::DateTimeOffset, "2024-02-29T10:00:00Z"},
      {K::DateTimeOffset, "2024-02-29T10:00Z"},
      {K::DateTimeOffset, "2024-02-29T10:00:00.25+05:30"},
      {K::DateTimeOffset, "2024-02-29T10:00:00-00:00"},
      {K::DateTimeOffset, "2024-02-29t10:00:00z"},
      {K::DateTimeOffset, "2024-02-29T10:00:00"},
      {K::DateTimeOffset, "2024-02-29T10:00:00+14:00"},
      {K::DateTimeOffset, "2024-02-29T10:00:00+24:00"},
      {K::Duration, "P1DT2H"},
      {K::Duration, "-P1D"},
      {K::Duration, "PT0.5S"},
      {K::Duration, "P"},
      {K::Duration, "PT"},
      {K::Duration, "P1Y"},
      {K::Duration, "PT1H2H"},
      {K::Duration, "pt1h"},
      {K::Guid, "01234567-89ab-cdef-0123-456789ABCDEF"},
      {K::Guid, "0123456789abcdef0123456789abcdef"},
      {K::Guid, "{01234567-89ab-cdef-0123-456789abcdef}"},
      {K::Binary, "-_8"},
      {K::Binary, "-_8="},
      {K::Binary, "-_8=="},
      {K::Binary, "AA"},
      {K::Binary, "AB"},
      {K::Binary, "A"},
      {K::Binary, ""},
  };
  // Kinds without a case of their own map to Binary. A new kind in the table needs a case here, or
  // its parsed literal fails the kind comparison and counts as refused.
  const auto kind_of = [](K k) {
    switch (k) {
      case K::Date: return Value::Kind::Date;
      case K::TimeOfDay: return Value::Kind::TimeOfDay;
      case K::DateTimeOffset: return Value::Kind::DateTimeOffset;
      case K::Duration: return Value::Kind::Duration;
      case K::Guid: return Value::Kind::Guid;
      default: return Value::Kind::Binary;
    }
  };
  for (const Case& c : cases) {
    // A filter writes durations and binary values with a prefix and quotes, and the other kinds
    // bare. The property side below gets the text without this wrapping.
    std::string literal = c.text;
    if (c.kind == K::Duration) literal = "duration'" + c.text + "'";
    if (c.kind == K::Binary) literal = "binary'" + c.text + "'";
    std::optional<Value> parsed;
    // `parsed` stays empty when the parser fails, when the expression's root is not a literal, and
    // when the literal is of another kind, so all three count as a refusal.
    if (auto f = oq::parse_filter(literal, oq::Options::defaults())) {
      const auto* lit = f->arena.get(f->root).get<velid_webdata_ir::expr::Literal>();
      if (lit != nullptr && lit->value.kind() == kind_of(c.kind)) parsed = lit->value;
    }
    const auto v = value(EdmType::of(c.kind), JsonValue::string(c.text));
    EXPECT_EQ(v.has_value(), parsed.has_value()) << c.text << (v ? "" : ": " + v.error());
    // Values are compared once both sides hold one; a disagreement on acceptance has already been
    // reported by the line above.
    if (v && parsed) EXPECT_EQ(*v, *parsed) << c.text;
  }
}

}  // namespace
}  // namespace velid_webdata_catalog::values
