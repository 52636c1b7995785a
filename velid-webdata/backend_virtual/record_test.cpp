/*
 * Puts single values through coerce and whole records through rows_from_records, comparing exact
 * results and exact message texts. The record tests share a two-column source keyed by id, so they
 * also cover missing keys, unknown fields and which of several problems is told first. Since
 * messages are compared whole, a change of wording in the converter has to be made here too.
 */
#include "velid-webdata/backend_virtual/record.h"

#include <gtest/gtest.h>

#include "velid-webdata/ir/decimal.h"

namespace velid_webdata_user::record {
namespace {

using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using SK = ScalarType::Kind;

Value text(const char* s) { return Value::string(s); }
// The parse result is dereferenced unchecked, so s must be text that Decimal::from_str accepts.
Value dec(const char* s) { return Value::decimal(*ir::decimal::Decimal::from_str(s)); }

TEST(CoerceTest, ConvertsOrRefusesByColumnKind) {
  struct Case {
    const char* what;
    Value in;
    Type type;
    std::optional<Value> out;  // none: a mismatch
    const char* message = "";
  };
  const Type int64 = Type::of(SK::Int64);
  const Type date = Type::of(SK::Date);
  // Ten digits in all with one after the point leaves nine before it: 1234567890 has ten and is
  // refused, 1.55 has two places and is refused, and the integer 7 becomes 7.0.
  const Type d101 = Type::of(ScalarType::decimal(10, 1));
  // An expected null is Value::null() inside the optional, which demands success; std::nullopt
  // demands a mismatch. Close pairs mark the limits: 42.0 converts and 42.5 does not, while 9.5e15
  // is refused although integral, as it lies beyond 2^53, past which a double cannot hold every
  // integer.
  const Case cases[] = {
      {"integral double", Value::dbl(42.0), int64, Value::int64(42)},
      {"fractional double", Value::dbl(42.5), int64, std::nullopt, "expected int64, got double"},
      {"integral double past 9e15", Value::dbl(9.5e15), int64, std::nullopt, "expected int64, got double"},
      {"negative integral double", Value::dbl(-7.0), int64, Value::int64(-7)},
      {"null passes", Value::null(), int64, Value::null()},
      {"date text trimmed", text(" 2024-02-29 "), date, Value::date(*ir::value::Date::from_ymd(2024, 2, 29))},
      {"impossible date", text("2024-02-30"), date, std::nullopt, "`2024-02-30` is not an ISO date (YYYY-MM-DD)"},
      {"decimal text in facets", text("1.5"), d101, dec("1.5")},
      {"decimal places not rounded", text("1.55"), d101, std::nullopt,
       "1.55 has more than the 1 decimal places of decimal(10,1); it is not rounded"},
      {"too many digits before the point", text("1234567890"), d101, std::nullopt,
       "1234567890 does not fit decimal(10,1): more than 9 digits before the point"},
      {"double into decimal", Value::dbl(1.5), d101, std::nullopt,
       "a float cannot be stored in a decimal field exactly; pass text or an integer"},
      {"integer into decimal", Value::int64(7), d101, dec("7.0")},
      {"decimal text that does not parse", text("x1"), d101, std::nullopt,
       "`x1` is not a decimal: not a decimal in canonical form, or out of range"},
      {"int into double", Value::int64(3), Type::of(SK::Double), Value::dbl(3.0)},
      {"boolean into string", Value::boolean(true), Type::of(SK::String), std::nullopt, "expected string, got boolean"},
      {"base64", text("AAE="), Type::of(SK::Binary), Value::binary({0, 1})},
      {"base64 without padding", text("AAE"), Type::of(SK::Binary), std::nullopt, "`AAE` is not base64"},
      {"base64 with stray bits", text("AAF="), Type::of(SK::Binary), std::nullopt, "`AAF=` is not base64"},
      {"json text", text("[1]"), Type::of(SK::Json), Value::json("[1]")},
      {"not json", text("[1"), Type::of(SK::Json), std::nullopt, "not JSON text"},
      {"guid", text("nope"), Type::of(SK::Guid), std::nullopt, "`nope` is not a guid"},
      {"struct column", Value::int64(1), Type::structure("Addr"), std::nullopt,
       "a field of type struct<Addr> cannot be returned by a handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = coerce(c.in, c.type);
    if (c.out) {
      // Must stop here on failure, because the next line reads *r, which is undefined when r holds
      // an error. Later cases are then not run.
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.out) << ir::value::debug_string(*r);
    } else {
      ASSERT_FALSE(r.has_value()) << ir::value::debug_string(*r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(CoerceTest, MismatchNamesTheColumnTypeAndTheValueType) {
  auto r = coerce(Value::boolean(false), Type::of(SK::String));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().expected, ir::types::to_string(ScalarType::of(SK::String)));
  EXPECT_EQ(r.error().got, kind(Value::boolean(false)));
}

// Only id is a key, so a null id is an error while a null name is a valid value; the cases below
// depend on that.
ir::source::SourceInfo id_and_name() {
  return {{ir::source::ColumnDecl::make("id", Type::of(SK::Int64)),
           ir::source::ColumnDecl::make("name", Type::of(SK::String))},
          {"id"}};
}

TEST(RowsFromRecordsTest, RowsInColumnOrderWithMissingFieldsNull) {
  auto rows =
      rows_from_records(id_and_name(), {{{"name", text("a")}, {"id", Value::dbl(1.0)}}, {{"id", Value::int64(2)}}});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (Row{Value::int64(1), text("a")}));
  EXPECT_EQ((*rows)[1], (Row{Value::int64(2), Value::null()}));
}

TEST(RowsFromRecordsTest, FirstProblemDecides) {
  struct Case {
    std::vector<Record> records;
    CoerceKind kind;
    std::uint64_t row;
    const char* field;
    const char* message;
  };
  // Rows count from 0: the second case has a valid first record and fails in its second, so it
  // reports row 1. In the fifth case two stray fields compete with a bad name, and the name wins
  // although a sorts before it.
  const Case cases[] = {
      {{{{"id", Value::int64(1)}, {"x", text("?")}}},
       CoerceKind::UnknownField,
       0,
       "x",
       "row 0: `x` is not a field (fields: id, name)"},
      {{{{"id", Value::int64(1)}}, {{"name", text("b")}}},
       CoerceKind::KeyMissing,
       1,
       "id",
       "row 1: key field `id` is null or missing"},
      {{{{"id", Value::null()}}}, CoerceKind::KeyMissing, 0, "id", "row 0: key field `id` is null or missing"},
      // A field that is no column, named before the columns: told after the columns' own checks.
      {{{{"a", text("?")}, {"id", Value::int64(1)}}},
       CoerceKind::UnknownField,
       0,
       "a",
       "row 0: `a` is not a field (fields: id, name)"},
      {{{{"a", text("?")}, {"id", Value::int64(1)}, {"name", Value::int64(5)}, {"z", text("?")}}},
       CoerceKind::BadValue,
       0,
       "name",
       "row 0: field `name`: expected string, got int64"},
      {{{{"id", Value::int64(1)}, {"name", Value::int64(5)}}},
       CoerceKind::BadValue,
       0,
       "name",
       "row 0: field `name`: expected string, got int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = rows_from_records(id_and_name(), c.records);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // The error's row and field are optionals, so comparing them with plain values also fails when
    // they are empty.
    EXPECT_EQ(r.error().row, c.row);
    EXPECT_EQ(r.error().field, c.field);
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace velid_webdata_user::record
