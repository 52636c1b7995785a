/*
 * Exercises the catalog that gives nested row shapes a structure name, so that field paths can be
 * typed through them, and the type rules that validation applies to values. The catalog tests each
 * build a fresh `Fixture`, because names are numbered in order of first registration and a shared
 * catalog would shift them. A row goes in through `register_row` or a lookup that meets a nested
 * row, comes out as a "#rowN" name, and that name then serves as the owner in further lookups. The
 * rule tests call free functions on plain types.
 */
#include "velid-webdata/validate/types.h"

#include <gtest/gtest.h>

#include <string>

namespace velid_webdata_validate::types {
namespace {

using ir::source::Column;
using ir::source::ColumnType;
using ir::source::RowType;
using ir::types::ElementType;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;

// Knows just the member `Total` of `Order`, a decimal, and the enum member `Red` of `Color`, with
// number 4. Other names give none, so a hit in a test proves that the catalog passed the question
// on to the schema.
class NoSchema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef&) const override { return std::nullopt; }
  std::optional<Type> structured_member(std::string_view type_name, std::string_view member) const override {
    if (type_name == "Order" && member == "Total") return Type::of(ScalarType::decimal());
    return std::nullopt;
  }
  std::optional<ir::value::Value> enum_member(std::string_view enum_name, std::string_view member) const override {
    if (enum_name == "Color" && member == "Red") return ir::value::Value::enumeration({"Color", 4});
    return std::nullopt;
  }
};

// Columns are nullable unless told otherwise; the sub-plan test relies on this when it expects a
// nullable Double.
Column col(const char* name, Type t, bool nullable = true) {
  return Column{ColumnType::of(std::move(t)), name, nullable};
}

// The declaration order matters: `scope` is built from `inner`, and `catalog` from the three
// members above it, so it must stay last.
struct Fixture {
  RowType inner = RowType::make({col("b", Type::of(SK::String), false)});
  RowType scope = RowType::make({
      col("id", Type::of(SK::Int64), false),
      Column{ColumnType::nested_row(inner), "a", true},
      Column{ColumnType::nested_rows(inner), "items", false},
  });
  NoSchema schema;
  // Three shapes of sub-plan row: one plain column, two columns, and one column that holds a
  // nested row.
  std::unordered_map<ir::id::PlanId, RowType> rows{
      {ir::id::PlanId{1}, RowType::make({col("x", Type::of(SK::Double))})},
      {ir::id::PlanId{2}, RowType::make({col("x", Type::of(SK::Double)), col("y", Type::of(SK::Double))})},
      {ir::id::PlanId{3}, RowType::make({Column{ColumnType::nested_row(inner), "r", true}})},
  };
  RowCatalog catalog{scope, schema, rows};
};

TEST(RowCatalog, SyntheticNames) {
  Fixture f;
  // Each row gets a different column name, since equal rows would share one entry. The name also
  // tells which entry a lookup returned: row 7 has the column "7".
  for (int i = 0; i < 8; ++i) {
    f.catalog.register_row(RowType::make({col(std::to_string(i).c_str(), Type::of(SK::Int64))}));
  }
  // A name matches with "#row", at most one plus sign and decimal digits that index a registered
  // row. Leading zeros are fine, so "#row007" is entry 7, while "#row8" is one past the eight
  // entries. The number 18446744073709551616 is 2^64, which would wrap to 0 and find the first row
  // if overflow went unnoticed.
  struct Case {
    const char* name;
    int entry;  // -1: none
  } cases[] = {
      {"#row", -1},
      {"#row+", -1},
      {"#row-", -1},
      {"#row-1", -1},
      {"#rowx", -1},
      {"#row 1", -1},
      {"#row18446744073709551616", -1},
      {"#row99999999999999999999", -1},
      {"#row+2", 2},
      {"#row2", 2},
      {"#row007", 7},
      {"#row8", -1},
      {"Customer", -1},
      {"#ro", -1},
      {"#row++1", -1},
      {"#row0", 0},
  };
  for (const auto& c : cases) {
    const auto r = f.catalog.synthetic(c.name);
    if (c.entry < 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->columns().front().name.str(), std::to_string(c.entry)) << c.name;
    }
  }
}

// Rows are compared by content, not identity, and nullability counts: making `b` nullable yields a
// new name. The empty row is registered like others, so six calls leave three entries.
TEST(RowCatalog, RegisteringReusesEqualRows) {
  Fixture f;
  EXPECT_EQ(f.catalog.register_row(f.inner).str(), "#row0");
  EXPECT_EQ(f.catalog.register_row(f.inner).str(), "#row0");
  EXPECT_EQ(f.catalog.register_row(RowType::make({col("b", Type::of(SK::String), false)})).str(), "#row0");
  EXPECT_EQ(f.catalog.register_row(RowType::make({col("b", Type::of(SK::String), true)})).str(), "#row1");
  EXPECT_EQ(f.catalog.register_row(RowType::make({})).str(), "#row2");
  EXPECT_EQ(f.catalog.register_row(RowType::make({})).str(), "#row2");
  EXPECT_EQ(f.catalog.registered(), 3U);
}

// With no owner, the path starts at the scope row. Looking up `a` registers its row as "#row0",
// and that name is the owner for the next step to `b`.
TEST(RowCatalog, FieldPathsWalkIntoNestedRows) {
  Fixture f;
  EXPECT_EQ(f.catalog.member_type(std::nullopt, "id"), (RowCatalog::Member{Type::of(SK::Int64), false}));
  // Column names are case-sensitive.
  EXPECT_FALSE(f.catalog.member_type(std::nullopt, "ID"));
  const auto a = f.catalog.member_type(std::nullopt, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ty, Type::structure("#row0"));
  EXPECT_TRUE(a->nullable);
  EXPECT_EQ(f.catalog.member_type(a->ty.name.view(), "b"), (RowCatalog::Member{Type::of(SK::String), false}));
  EXPECT_FALSE(f.catalog.member_type(a->ty.name.view(), "c"));
  const auto items = f.catalog.member_type(std::nullopt, "items");
  ASSERT_TRUE(items);
  // `items` holds the same row shape as `a`, so the element reuses "#row0" and only the collection
  // around it differs.
  EXPECT_EQ(items->ty, Type::collection(ElementType::structure("#row0")));
  const ColumnType back = f.catalog.back(items->ty);
  EXPECT_EQ(back.kind, ColumnType::Kind::Rows);
  EXPECT_TRUE(back.row.same(f.inner));
  EXPECT_EQ(f.catalog.back(Type::structure("#row0")).kind, ColumnType::Kind::Row);
  // Other owners go to the schema.
  EXPECT_EQ(f.catalog.member_type("Order", "Total"), (RowCatalog::Member{Type::of(ScalarType::decimal()), true}));
  EXPECT_FALSE(f.catalog.member_type("#row5", "b"));
}

// Only "#row0" is registered here, so "#row1" and "#row9" stay ordinary structure names instead of
// turning into nested rows.
TEST(RowCatalog, BackKeepsOrdinaryTypes) {
  Fixture f;
  f.catalog.register_row(f.inner);
  for (const Type& t :
       {Type::null(), Type::of(ScalarType::decimal(10, 2)), Type::of(ScalarType::enumeration("E")),
        Type::structure("Order"), Type::structure("#row1"), Type::collection(ElementType::structure("#row9")),
        Type::collection(ElementType::of(ScalarType::of(SK::Int64)))}) {
    const ColumnType c = f.catalog.back(t);
    EXPECT_TRUE(c.is_type()) << ir::types::to_string(t);
    EXPECT_EQ(c.type, t);
  }
}

// A sub-plan has a value type only when its row is a single plain column. Plan 2 has two columns,
// plan 3 holds a nested row and plan 4 has no row at all.
TEST(RowCatalog, SubplansRowAndEnums) {
  Fixture f;
  EXPECT_EQ(f.catalog.subplan_type(ir::id::PlanId{1}), (RowCatalog::Member{Type::of(SK::Double), true}));
  EXPECT_FALSE(f.catalog.subplan_type(ir::id::PlanId{2}));
  EXPECT_FALSE(f.catalog.subplan_type(ir::id::PlanId{3}));
  EXPECT_FALSE(f.catalog.subplan_type(ir::id::PlanId{4}));
  // The scope row still gets number 0, so the lookups above registered nothing; the second call
  // finds the same entry.
  EXPECT_EQ(f.catalog.row_type(), Type::structure("#row0"));
  EXPECT_EQ(f.catalog.row_type(), Type::structure("#row0"));
  EXPECT_EQ(f.catalog.member_type("#row0", "id"), (RowCatalog::Member{Type::of(SK::Int64), false}));
  EXPECT_EQ(f.catalog.enum_member("Color", "Red"), 4U);
  EXPECT_FALSE(f.catalog.enum_member("Color", "Pink"));
  EXPECT_FALSE(f.catalog.member_collation(std::nullopt, "id"));
}

// Int64 widens to Double and decimal but not back, and decimal goes to Double but not the reverse.
// Precision and scale are ignored, so decimal(10, 2) fits decimal(5, 0). Collections do not widen
// through their elements: an Int64 list is no Double list.
TEST(ValidatorTypeRules, Assignable) {
  const Type n = Type::null();
  const Type i = Type::of(SK::Int64);
  const Type d = Type::of(SK::Double);
  const Type dec = Type::of(ScalarType::decimal());
  const Type dec102 = Type::of(ScalarType::decimal(10, 2));
  const Type dec50 = Type::of(ScalarType::decimal(5, 0));
  const Type s = Type::of(SK::String);
  const Type ea = Type::of(ScalarType::enumeration("A"));
  const Type eb = Type::of(ScalarType::enumeration("B"));
  const Type ci = Type::collection(ElementType::of(ScalarType::of(SK::Int64)));
  const Type cd = Type::collection(ElementType::of(ScalarType::of(SK::Double)));
  struct Case {
    Type from, to;
    bool ok;
  } cases[] = {
      {n, s, true},
      {n, ci, true},
      {i, d, true},
      {Type::of(SK::Int64), dec102, true},
      {d, i, false},
      {d, dec, false},
      {dec, i, false},
      {s, n, false},
      {ea, ea, true},
      {ea, eb, false},
      {ci, cd, false},
      {ci, ci, true},
      {dec102, dec50, true},
      {dec, d, true},
      {dec, s, false},
      {s, s, true},
      {Type::of(SK::UInt128), i, false},
      {i, Type::of(SK::UInt128), false},
      {Type::structure("#row0"), Type::structure("#row0"), true},
      {i, ci, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assignable(c.from, c.to), c.ok) << ir::types::to_string(c.from) << " -> " << ir::types::to_string(c.to);
  }
}

// `same_kind` is stricter than `assignable`: Int64 against Double fails, and so does null against
// Guid. Decimals match whatever their precision, enums only by name.
TEST(ValidatorTypeRules, SameKindAndColumnValueType) {
  EXPECT_FALSE(same_kind(Type::of(SK::Int64), Type::of(SK::Double)));
  EXPECT_TRUE(same_kind(Type::of(ScalarType::decimal(10, 2)), Type::of(ScalarType::decimal(4, 1))));
  EXPECT_FALSE(same_kind(Type::of(ScalarType::enumeration("A")), Type::of(ScalarType::enumeration("B"))));
  EXPECT_TRUE(same_kind(Type::of(SK::Guid), Type::of(SK::Guid)));
  EXPECT_FALSE(same_kind(Type::null(), Type::of(SK::Guid)));
  Fixture f;
  EXPECT_EQ(column_value_type(f.scope, "id"), Type::of(SK::Int64));
  // A nested column exists but has no single value type, so it gives none, just like an unknown
  // name.
  EXPECT_FALSE(column_value_type(f.scope, "a"));
  EXPECT_FALSE(column_value_type(f.scope, "items"));
  EXPECT_FALSE(column_value_type(f.scope, "nope"));
}

}  // namespace
}  // namespace velid_webdata_validate::types
