/*
 * Exercises column lookup, row equality and source references on small hand-built values, then the
 * answers the capability types give for scalar kinds, arithmetic and collations. Each test builds
 * its own values. TypeSupport and Collations change one object in steps, so their expectations
 * depend on the assignments above them and cannot be reordered freely.
 */
#include "velid-webdata/ir/source.h"

#include <gtest/gtest.h>

#include "velid-webdata/ir/capabilities.h"

namespace velid_webdata_ir::source {
namespace {

using K = types::ScalarType::Kind;

TEST(Source, RowTypes) {
  const auto t = types::Type::of(K::Int64);
  // Names that differ only in case stay two columns, and get tells them apart: "name" finds the
  // required one, "Name" the nullable one.
  const RowType r = RowType::from_decls({ColumnDecl::make("Name", t), ColumnDecl::required("name", t)});
  ASSERT_NE(r.get("name"), nullptr);
  EXPECT_FALSE(r.get("name")->nullable);
  EXPECT_TRUE(r.get("Name")->nullable);
  // A default-constructed row reads the shared empty list, so the lookup ends in nullptr.
  EXPECT_EQ(RowType().get("x"), nullptr);
  const RowType coll = RowType::from_decls(
      {ColumnDecl::with_collation(ColumnDecl::required("s", types::Type::of(K::String)),
                                  collation::Collation::codepoint(collation::CaseMode::Insensitive))});
  EXPECT_FALSE(coll.get("s")->nullable);
  EXPECT_NE(Column({ColumnType::of(t), "a", true}), Column({ColumnType::of(t), "a", false}));
  // Nested rows compare by columns when they are not the same shared list.
  const RowType again = RowType::from_decls({ColumnDecl::make("Name", t), ColumnDecl::required("name", t)});
  EXPECT_EQ(ColumnType::nested_row(r), ColumnType::nested_row(again));
  // Both sides hold the very same list, yet Row and Rows differ in kind, which is compared first.
  EXPECT_NE(ColumnType::nested_row(r), ColumnType::nested_rows(r));
}

TEST(Source, References) {
  const SourceRef a{"orders", BackendId{"mem"}};
  const SourceRef b{"orders", BackendId{"sql"}};
  EXPECT_NE(a, b);
  EXPECT_EQ(to_string(a), "orders@mem");
  EXPECT_EQ(to_string(b), "orders@sql");
  // The names tie, so the backend decides: "mem" sorts before "sql".
  EXPECT_LT(a, b);
  EXPECT_EQ(to_string(BackendId::residual()), "residual");
}

TEST(Capabilities, TypeSupport) {
  capabilities::FilterCapabilities f;
  EXPECT_TRUE(f.supports_type(K::Json, capabilities::TypeUse::Average));
  EXPECT_FALSE(f.scaled_decimals());
  // With no table, Json was accepted above. An empty table restricts: a kind without an entry,
  // like Int64 below, is refused.
  f.types.emplace();
  EXPECT_FALSE(f.scaled_decimals());
  (*f.types)[K::Decimal] = capabilities::TypeSupport{false, false, true, false, false, false};
  EXPECT_TRUE(f.supports_type(K::Decimal, capabilities::TypeUse::Sum));
  EXPECT_TRUE(f.supports_type(K::Decimal, capabilities::TypeUse::Average));
  (*f.types)[K::Decimal] = capabilities::TypeSupport{false, false, false, true, false, true};
  // The entry was replaced as a whole: Sum still passes, while Arithmetic is refused and
  // scaled_decimals turns true.
  EXPECT_TRUE(f.supports_type(K::Decimal, capabilities::TypeUse::Sum));
  EXPECT_FALSE(f.supports_type(K::Decimal, capabilities::TypeUse::Arithmetic));
  EXPECT_FALSE(f.supports_type(K::Int64, capabilities::TypeUse::Equality));
  EXPECT_TRUE(f.scaled_decimals());
  EXPECT_FALSE(f.arith(K::Int64, capabilities::ArithOpName::Add));
  // Before this assignment even Int64 refuses Add; after it Duration accepts Neg, yet String still
  // refuses Add.
  f.arithmetic_ops = capabilities::all_arithmetic();
  EXPECT_TRUE(f.arith(K::Duration, capabilities::ArithOpName::Neg));
  EXPECT_FALSE(f.arith(K::String, capabilities::ArithOpName::Add));
}

TEST(Capabilities, ArithKind) {
  const auto s = [](K k) { return std::optional<types::ScalarType>(types::ScalarType::of(k)); };
  const std::optional<types::ScalarType> none;
  EXPECT_EQ(capabilities::arith_kind(s(K::Int64), s(K::Double)), K::Double);
  // types::promote gives nothing for UInt128, so the two functions are not interchangeable.
  EXPECT_EQ(capabilities::arith_kind(s(K::Decimal), s(K::UInt128)), K::UInt128);
  // Date and Duration yield the kind of the first operand, so swapping them changes the answer.
  EXPECT_EQ(capabilities::arith_kind(s(K::Date), s(K::Duration)), K::Date);
  EXPECT_EQ(capabilities::arith_kind(s(K::Duration), s(K::Date)), K::Duration);
  EXPECT_EQ(capabilities::arith_kind(s(K::String), s(K::Int64)), K::String);
  EXPECT_EQ(capabilities::arith_kind(s(K::Int64), s(K::String)), K::Int64);
  EXPECT_EQ(capabilities::arith_kind(none, s(K::Decimal)), K::Decimal);
  EXPECT_EQ(capabilities::arith_kind(none, none), std::nullopt);
  EXPECT_EQ(capabilities::arith_kind(s(K::Int64), s(K::Date)), K::Date);
}

TEST(Capabilities, Collations) {
  capabilities::CollationCapabilities c;
  c.supports_list.push_back(
      capabilities::CollationSupport{std::nullopt,
                                     std::nullopt,
                                     {collation::CaseMode::Sensitive, collation::CaseMode::Insensitive},
                                     {capabilities::ComparisonKind::Equality},
                                     {}});
  c.supports_list.push_back(
      capabilities::CollationSupport{"de_DE",
                                     shared_str::SharedStr("de"),
                                     {collation::CaseMode::Sensitive},
                                     {capabilities::ComparisonKind::Equality, capabilities::ComparisonKind::Sort},
                                     {capabilities::ComparisonKind::Equality}});
  // An unresolved collation is refused although the unnamed entry lists Equality for both case
  // modes.
  EXPECT_FALSE(c.supports(collation::Collation::unresolved(), capabilities::ComparisonKind::Equality));
  EXPECT_TRUE(c.supports(collation::Collation::codepoint(collation::CaseMode::Insensitive),
                         capabilities::ComparisonKind::Equality));
  EXPECT_TRUE(c.supports(collation::named("de", collation::CaseMode::Sensitive), capabilities::ComparisonKind::Sort));
  // The "de" entry lists Sort, but only for the Sensitive case mode, so this differs from the line
  // above by case mode alone.
  EXPECT_FALSE(
      c.supports(collation::named("de", collation::CaseMode::Insensitive), capabilities::ComparisonKind::Sort));
  EXPECT_EQ(c.native("de"), "de_DE");
  // The last list of the "de" entry names Equality and not Sort, and these two answers follow it.
  EXPECT_TRUE(c.equals_codepoint("de", capabilities::ComparisonKind::Equality));
  EXPECT_FALSE(c.equals_codepoint("de", capabilities::ComparisonKind::Sort));
  // "fr" has no entry of its own. With this flag set it gets Equality but not Sort, just what the
  // unnamed entry lists.
  c.names_as_codepoint = true;
  EXPECT_TRUE(
      c.supports(collation::named("fr", collation::CaseMode::Sensitive), capabilities::ComparisonKind::Equality));
  EXPECT_FALSE(c.supports(collation::named("fr", collation::CaseMode::Sensitive), capabilities::ComparisonKind::Sort));
  EXPECT_EQ(capabilities::Capabilities::none_shared().get(), capabilities::Capabilities::none_shared().get());
  capabilities::NestedLookup n{{{shared_str::SharedStr("id"), shared_str::SharedStr("x")}}};
  // The pair written oid, id is served and the pair id, x is not; an empty key list is refused
  // too.
  EXPECT_TRUE(n.serves({expr::KeyPair{"oid", "id", std::nullopt}}));
  EXPECT_FALSE(n.serves({expr::KeyPair{"id", "x", std::nullopt}}));
  EXPECT_FALSE(n.serves({}));
}

}  // namespace
}  // namespace velid_webdata_ir::source
