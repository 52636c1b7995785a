#include "velid-webdata/validate/validator.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_validate::validate {
namespace {

namespace node = ir::plan::node;
using K = ValidationErrorKind;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::ColumnDecl;
using ir::source::RowType;
using ir::types::ScalarType;
using ir::types::Type;

class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    const auto it = sources.find(s.name.str());
    if (it == sources.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, ir::source::SourceInfo> sources;
};

const Type kInt64 = Type::of(ScalarType::Kind::Int64);
const Type kString = Type::of(ScalarType::Kind::String);
const Type kDouble = Type::of(ScalarType::Kind::Double);

class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest() {
    schema.sources["people"] = {{ColumnDecl::required("Id", kInt64), ColumnDecl::make("Name", kString),
                                 ColumnDecl::make("Age", kInt64), ColumnDecl::make("Score", kDouble)},
                                {"Id"}};
  }

  // The expression of `text` added to the plan, node by node in the order
  // the text reader created them.
  ExprId expr(std::string_view text) {
    ir::arena::ExprArena scratch;
    const auto root = velid_webdata_text::text::parse(scratch, text);
    EXPECT_TRUE(root) << text;
    if (!root) return ExprId{};
    std::vector<ExprId> moved;
    for (std::uint32_t i = 0; i < scratch.size(); ++i) {
      const ir::expr::Expr& e = scratch.get(ExprId{i});
      std::vector<ExprId> kids = e.children();
      for (ExprId& k : kids) k = moved.at(k.value);
      const auto added = plan.expr(*e.with_children(kids));
      EXPECT_TRUE(added) << text;
      moved.push_back(added.value_or(ExprId{}));
    }
    return moved.at(root->value);
  }
  PlanId add(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    return id.value_or(PlanId{});
  }
  PlanId scan(const char* name = "people") { return add(node::Scan{{name, ir::source::BackendId{"mem"}}}); }
  PlanId sort(PlanId input, std::vector<const char*> keys) {
    std::vector<ir::plan::SortKey> k;
    for (const char* key : keys) k.push_back({expr(key)});
    return add(node::Sort{input, std::move(k)});
  }
  // Validates `root` as the root and answers every finding's text.
  std::vector<std::string> run(PlanId root) {
    Validator v(plan, schema, limits);
    last = v.node(root, NodePlace::Root);
    std::vector<std::string> texts;
    for (const auto& e : v.errors()) texts.push_back(to_string(e));
    return texts;
  }

  Schema schema;
  ir::exec::CostLimits limits;
  ir::plan::Plan plan;
  RowType last;
};

using Texts = std::vector<std::string>;

TEST_F(ValidatorTest, KeysetPagingNeedsASortBelowProjectsAndCounts) {
  const PlanId s = sort(scan(), {"$Id", "$Age"});
  const PlanId p = add(node::Project{s, {{"Id", expr("$Id")}}});
  const PlanId ok = add(node::Page{p, ir::plan::PageWindow::keyset(expr("10"), std::vector{expr("1"), expr("-1")})});
  EXPECT_EQ(run(ok), Texts{});

  const PlanId s2 = sort(scan(), {"$Id", "$Age"});
  const PlanId three =
      add(node::Page{s2, ir::plan::PageWindow::keyset(expr("10"), std::vector{expr("1"), expr("2"), expr("3")})});
  EXPECT_EQ(run(three), Texts{ir::id::to_string(three) + ": keyset position has 3 values for 2 sort keys"});

  const PlanId s3 = sort(scan(), {"$Id"});
  const PlanId f = add(node::Filter{s3, expr("true")});
  const PlanId over_filter = add(node::Page{f, ir::plan::PageWindow::keyset(expr("10"), std::nullopt)});
  EXPECT_EQ(run(over_filter), Texts{ir::id::to_string(over_filter) + ": keyset paging needs sorted input"});
}

TEST_F(ValidatorTest, PageBoundsAreCountsUnlessTheyArePositions) {
  const PlanId page = add(node::Page{scan(), ir::plan::PageWindow::offset(expr("-1"), expr("(param 0 string)"))});
  EXPECT_EQ(run(page), (Texts{"plan#1: page: bounds must be literals or parameters (counts: non-negative int64)",
                              "plan#1: page: bounds must be literals or parameters (counts: non-negative int64)"}));
}

TEST_F(ValidatorTest, InSetsAreLimitedAtOneMoreThanTheLimit) {
  limits.max_in_set = 3;
  const PlanId at = add(node::Filter{scan(), expr("(in $Id (list 1 2 3))")});
  EXPECT_EQ(run(at), Texts{});
  const PlanId over = add(node::Filter{scan(), expr("(in $Id (list 1 2 3 4))")});
  EXPECT_EQ(run(over), Texts{"plan#3: 4 set elements exceed the limit of 3"});

  EXPECT_EQ(add(node::Values{{ColumnDecl::make("v", kInt64)}, {{expr("1")}, {expr("2")}, {expr("3")}, {expr("4")}}}),
            PlanId{4});
  const PlanId in_values = add(node::Filter{scan(), expr("(in $Id plan#4)")});
  EXPECT_EQ(run(in_values), Texts{"plan#6: 4 set elements exceed the limit of 3"});
}

TEST_F(ValidatorTest, ValuesRowsAreCheckedCellByCell) {
  const PlanId v = add(node::Values{{ColumnDecl::make("a", kInt64), ColumnDecl::make("b", kDouble)},
                                    {
                                        {expr("1"), expr("2"), expr("3")},
                                        {expr("'x'"), expr("4")},
                                        {expr("1"), expr("$a")},
                                    }});
  EXPECT_EQ(run(v), (Texts{"plan#0: row 0 has 3 cells, expected 2", "plan#0: column `a` is int64, found string",
                           "plan#0: cell [2][1] refers to a row field; cells must be constant",
                           "plan#0: values cell: unknown field `a`"}));
}

TEST_F(ValidatorTest, JoinsNameTheirSidesAndNullTheOptionalOnes) {
  const PlanId left = add(node::Join{ir::plan::JoinKind::Left, scan(), scan(), "a", "b", expr("true")});
  EXPECT_EQ(run(left), Texts{});
  ASSERT_EQ(last.size(), 2U);
  EXPECT_FALSE(last.columns()[0].nullable);
  EXPECT_TRUE(last.columns()[1].nullable);
  EXPECT_EQ(last.columns()[1].type.kind, ir::source::ColumnType::Kind::Row);

  const PlanId semi = add(node::Join{ir::plan::JoinKind::Semi, scan(), scan(), "a", "a", expr("true")});
  EXPECT_EQ(run(semi), Texts{"plan#5: duplicate column `a`"});
  EXPECT_EQ(last.size(), 4U);  // the left row
}

TEST_F(ValidatorTest, UnionInputsAgreeOnEveryColumn) {
  const auto values = [&](bool nullable) {
    return add(node::Values{{nullable ? ColumnDecl::make("a", kInt64) : ColumnDecl::required("a", kInt64)}, {}});
  };
  const PlanId a = values(true);
  const PlanId b = values(true);
  const PlanId same = add(node::Union{{a, b}});
  EXPECT_EQ(run(same), Texts{});
  const PlanId c = values(true);
  const PlanId d = values(false);
  const PlanId differ = add(node::Union{{c, d}});
  EXPECT_EQ(run(differ), Texts{"plan#5: union inputs have different columns"});
  EXPECT_EQ(run(add(node::Union{{}})), Texts{"plan#6: union: needs at least one input"});
}

TEST_F(ValidatorTest, SortKeysNeedAnOrderAndStringsACollation) {
  const PlanId s = sort(scan(), {"$Name", "$Id"});
  EXPECT_EQ(run(s), Texts{"plan#1: sort key: string needs an explicit collation"});
  const PlanId none = add(node::Sort{scan(), {}});
  EXPECT_EQ(run(none), Texts{"plan#3: sort: needs at least one key"});
}

TEST_F(ValidatorTest, AggregateTypesFollowTheirFunction) {
  using F = ir::plan::AggFunc::Kind;
  const auto measure = [&](const char* name, F f, const char* arg) {
    return ir::plan::Measure{name, ir::plan::AggFunc{f, {}}, expr(arg), std::nullopt, {}, false, std::nullopt};
  };
  ir::plan::Measure ordered = measure("s2", F::Sum, "$Age");
  ordered.order.push_back({expr("$Id")});
  const PlanId agg = add(node::Aggregate{
      scan(),
      {{"Name", expr("$Name"), std::nullopt}},
      {measure("avg_age", F::Avg, "$Age"), measure("avg_score", F::Avg, "$Score"), measure("avg_name", F::Avg, "$Name"),
       measure("n", F::Count, "$Id"), std::move(ordered), measure("n", F::Max, "$Age")}});
  EXPECT_EQ(run(agg), (Texts{"plan#1: measure: sum and avg need a numeric argument",
                             "plan#1: measure: only concat and first take an order", "plan#1: duplicate column `n`"}));
  ASSERT_EQ(last.size(), 7U);
  EXPECT_EQ(last.columns()[1].type.type, Type::of(ScalarType::decimal()));
  EXPECT_EQ(last.columns()[2].type.type, kDouble);
  EXPECT_EQ(last.columns()[3].type.type, Type::null());
  EXPECT_FALSE(last.columns()[4].nullable);  // count
}

TEST_F(ValidatorTest, UnknownSetsAndColumnsAreReportedAndValidationGoesOn) {
  const PlanId s = scan("nobody");
  const PlanId p = add(node::Project{s, {{"x", expr("$x")}, {"x", expr("1")}}});
  EXPECT_EQ(run(p), (Texts{"plan#0: unknown entity set nobody@mem", "plan#1: project: unknown field `x`",
                           "plan#1: duplicate column `x`"}));
  ASSERT_EQ(last.size(), 2U);
  EXPECT_EQ(last.columns()[0].type.type, Type::null());
  EXPECT_TRUE(last.columns()[0].nullable);
}

TEST_F(ValidatorTest, ACorrelatedSubPlanNeedsAScanOrInputLeaf) {
  EXPECT_EQ(add(node::Native{{"q", ir::source::BackendId{"mem"}}, {}, {ColumnDecl::make("k", kInt64)}}), PlanId{0});
  const PlanId f = add(node::Filter{scan(), expr("(exists plan#0 (on Id k))")});
  EXPECT_EQ(run(f), Texts{"plan#2: correlated sub-plan plan#0 must have a scan or an input as its correlation leaf"});
}

TEST_F(ValidatorTest, WritesBelowReadsAreMisplaced) {
  const PlanId del = add(
      node::Delete{{"people", ir::source::BackendId{"mem"}}, ir::plan::Selector::of_expr(expr("true")), std::nullopt});
  const PlanId f = add(node::Filter{del, expr("true")});
  const auto texts = run(f);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0],
            "plan#0: a write cannot appear here (only at the root, as a batch operation, nested insert or "
            "DMI default plan)");
}

}  // namespace
}  // namespace velid_webdata_validate::validate
