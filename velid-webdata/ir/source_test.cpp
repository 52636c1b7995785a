#include "velid-webdata/ir/source.h"

#include <gtest/gtest.h>

#include "velid-webdata/ir/capabilities.h"

namespace velid_webdata_ir {
namespace {

using K = ScalarType::Kind;

TEST(Source, RowTypes) {
  const auto t = Type::of(K::Int64);
  const RowType r = RowType::from_decls({ColumnDecl::make("Name", t), ColumnDecl::required("name", t)});
  ASSERT_NE(r.get("name"), nullptr);
  EXPECT_FALSE(r.get("name")->nullable);
  EXPECT_TRUE(r.get("Name")->nullable);
  EXPECT_EQ(RowType().get("x"), nullptr);
  const RowType coll = RowType::from_decls({ColumnDecl::with_collation(ColumnDecl::required("s", Type::of(K::String)),
                                                                       Collation::codepoint(CaseMode::Insensitive))});
  EXPECT_FALSE(coll.get("s")->nullable);
  EXPECT_NE(Column({ColumnType::of(t), "a", true}), Column({ColumnType::of(t), "a", false}));
  // Nested rows compare by columns when they are not the same shared list.
  const RowType again = RowType::from_decls({ColumnDecl::make("Name", t), ColumnDecl::required("name", t)});
  EXPECT_EQ(ColumnType::nested_row(r), ColumnType::nested_row(again));
  EXPECT_NE(ColumnType::nested_row(r), ColumnType::nested_rows(r));
}

TEST(Source, References) {
  const SourceRef a{"orders", BackendId{"mem"}};
  const SourceRef b{"orders", BackendId{"sql"}};
  EXPECT_NE(a, b);
  EXPECT_EQ(to_string(a), "orders@mem");
  EXPECT_EQ(to_string(b), "orders@sql");
  EXPECT_LT(a, b);
  EXPECT_EQ(to_string(BackendId::residual()), "residual");
}

TEST(Capabilities, TypeSupport) {
  FilterCapabilities f;
  EXPECT_TRUE(f.supports_type(K::Json, TypeUse::Average));
  EXPECT_FALSE(f.scaled_decimals());
  f.types.emplace();
  EXPECT_FALSE(f.scaled_decimals());
  (*f.types)[K::Decimal] = TypeSupport{false, false, true, false, false, false};
  EXPECT_TRUE(f.supports_type(K::Decimal, TypeUse::Sum));
  EXPECT_TRUE(f.supports_type(K::Decimal, TypeUse::Average));
  (*f.types)[K::Decimal] = TypeSupport{false, false, false, true, false, true};
  EXPECT_TRUE(f.supports_type(K::Decimal, TypeUse::Sum));
  EXPECT_FALSE(f.supports_type(K::Decimal, TypeUse::Arithmetic));
  EXPECT_FALSE(f.supports_type(K::Int64, TypeUse::Equality));
  EXPECT_TRUE(f.scaled_decimals());
  EXPECT_FALSE(f.arith(K::Int64, ArithOpName::Add));
  f.arithmetic_ops = all_arithmetic();
  EXPECT_TRUE(f.arith(K::Duration, ArithOpName::Neg));
  EXPECT_FALSE(f.arith(K::String, ArithOpName::Add));
}

TEST(Capabilities, ArithKind) {
  const auto s = [](K k) { return std::optional<ScalarType>(ScalarType::of(k)); };
  const std::optional<ScalarType> none;
  EXPECT_EQ(arith_kind(s(K::Int64), s(K::Double)), K::Double);
  EXPECT_EQ(arith_kind(s(K::Decimal), s(K::UInt128)), K::UInt128);
  EXPECT_EQ(arith_kind(s(K::Date), s(K::Duration)), K::Date);
  EXPECT_EQ(arith_kind(s(K::Duration), s(K::Date)), K::Duration);
  EXPECT_EQ(arith_kind(s(K::String), s(K::Int64)), K::String);
  EXPECT_EQ(arith_kind(s(K::Int64), s(K::String)), K::Int64);
  EXPECT_EQ(arith_kind(none, s(K::Decimal)), K::Decimal);
  EXPECT_EQ(arith_kind(none, none), std::nullopt);
  EXPECT_EQ(arith_kind(s(K::Int64), s(K::Date)), K::Date);
}

TEST(Capabilities, Collations) {
  CollationCapabilities c;
  c.supports_list.push_back(CollationSupport{
      std::nullopt, std::nullopt, {CaseMode::Sensitive, CaseMode::Insensitive}, {ComparisonKind::Equality}, {}});
  c.supports_list.push_back(CollationSupport{"de_DE",
                                             SharedStr("de"),
                                             {CaseMode::Sensitive},
                                             {ComparisonKind::Equality, ComparisonKind::Sort},
                                             {ComparisonKind::Equality}});
  EXPECT_FALSE(c.supports(Collation::unresolved(), ComparisonKind::Equality));
  EXPECT_TRUE(c.supports(Collation::codepoint(CaseMode::Insensitive), ComparisonKind::Equality));
  EXPECT_TRUE(c.supports(named("de", CaseMode::Sensitive), ComparisonKind::Sort));
  EXPECT_FALSE(c.supports(named("de", CaseMode::Insensitive), ComparisonKind::Sort));
  EXPECT_EQ(c.native("de"), "de_DE");
  EXPECT_TRUE(c.equals_codepoint("de", ComparisonKind::Equality));
  EXPECT_FALSE(c.equals_codepoint("de", ComparisonKind::Sort));
  c.names_as_codepoint = true;
  EXPECT_TRUE(c.supports(named("fr", CaseMode::Sensitive), ComparisonKind::Equality));
  EXPECT_FALSE(c.supports(named("fr", CaseMode::Sensitive), ComparisonKind::Sort));
  EXPECT_EQ(Capabilities::none_shared().get(), Capabilities::none_shared().get());
  NestedLookup n{{{SharedStr("id"), SharedStr("x")}}};
  EXPECT_TRUE(n.serves({KeyPair{"oid", "id", std::nullopt}}));
  EXPECT_FALSE(n.serves({KeyPair{"id", "x", std::nullopt}}));
  EXPECT_FALSE(n.serves({}));
}

}  // namespace
}  // namespace velid_webdata_ir
