/*
 * Restrictions are applied to small plans built by hand, and the outcome is compared as expression
 * text or by looking at the node kinds. The tests cover the shape of the predicates, the wrapping
 * of read nodes, the selectors of updates and deletes, and the nodes that refuse restriction.
 */
#include "velid-webdata/rewrite/secure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/testing/fakes.h"
#include "velid-webdata/rewrite/testing/plans.h"

namespace velid_webdata_rewrite::secure {
namespace {

namespace node = ir::plan::node;
using ir::collation::CaseMode;
using ir::collation::Collation;
using ir::value::Value;
using testing::add;
using testing::parse;
using testing::set_ref;
using testing::show;

// Puts the column first and defaults the rest, unlike the struct, whose members start with the
// collation.
RowRestriction restriction(const char* column, std::vector<Value> values, bool or_null = false,
                           std::optional<Collation> c = std::nullopt) {
  return RowRestriction{std::move(c), std::move(values), column, or_null};
}

// Each call uses a plan of its own, so no expression is carried over from one table row to the
// next.
std::string predicate_text(const std::vector<RowRestriction>& rs) {
  ir::plan::Plan plan;
  const auto e = predicate(plan, rs);
  EXPECT_TRUE(e);
  return show(plan, *e);
}

TEST(Restrict, PredicateShapes) {
  const Collation ci = Collation::codepoint(CaseMode::Insensitive);
  struct Row {
    std::vector<RowRestriction> rs;
    const char* text;
  };
  // The rows with few terms matter most: no values gives false, no values with or_null leaves only
  // the null test, and no restrictions at all gives the empty conjunction. In the mixed row the
  // case-insensitive collation appears on 'x' but not on 7, as only strings compare with one.
  const std::vector<Row> rows = {
      {{restriction("Owner", {Value::string("u1")})}, "(eq {codepoint} $Owner 'u1')"},
      {{restriction("Owner", {})}, "false"},
      {{restriction("Owner", {}, true)}, "(isnull $Owner)"},
      {{restriction("Owner", {Value::string("u1")}, true)}, "(or (eq {codepoint} $Owner 'u1') (isnull $Owner))"},
      {{restriction("Owner", {Value::int64(7), Value::string("x")}, false, ci)},
       "(or (eq $Owner 7) (eq {codepoint ci} $Owner 'x'))"},
      {{restriction("A", {Value::int64(1)}), restriction("B", {Value::int64(2)})}, "(and (eq $A 1) (eq $B 2))"},
      {{}, "(and)"},
  };
  for (const Row& r : rows) EXPECT_EQ(predicate_text(r.rs), r.text);
}

TEST(Restrict, ReadNodesAreWrappedUnderTheirOwnId) {
  ir::plan::Plan plan;
  const auto scan = add(plan, node::Scan{set_ref("Orders")});
  const auto root = add(plan, node::Count{scan, ir::plan::CountMode::Exact});
  EXPECT_EQ(*restrict_rows(plan, scan, {}), scan);
  EXPECT_EQ(plan.size(), 2U);  // untouched

  // Restricting the same id twice must keep both conditions. The second call wraps the filter left
  // by the first, so Region is outermost, Owner lies below it and the scan is at the bottom.
  ASSERT_EQ(*restrict_rows(plan, scan, {restriction("Owner", {Value::string("u1")})}), scan);
  ASSERT_EQ(*restrict_rows(plan, scan, {restriction("Region", {Value::string("EU")})}), scan);
  const auto* outer = plan.node(scan).get<node::Filter>();
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(show(plan, outer->predicate), "(eq {codepoint} $Region 'EU')");
  const auto* inner = plan.node(outer->input).get<node::Filter>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(show(plan, inner->predicate), "(eq {codepoint} $Owner 'u1')");
  EXPECT_NE(plan.node(inner->input).get<node::Scan>(), nullptr);
  // The count still points at the original id, which now holds the outer filter, so it counts only
  // the allowed rows without being changed itself.
  EXPECT_EQ(plan.node(root).get<node::Count>()->input, scan);
}

TEST(Restrict, UpdateByKeysGetsAPredicateSelector) {
  ir::plan::Plan plan;
  const Collation ci = Collation::codepoint(CaseMode::Insensitive);
  node::Update u;
  u.target = set_ref("Orders");
  // One key has no collation and the other ignores case, to show that each equality keeps what its
  // key had.
  u.selector = ir::plan::Selector::of_keys(
      {ir::plan::KeyValue{"Id", parse(plan, "5"), std::nullopt}, ir::plan::KeyValue{"Code", parse(plan, "'a'"), ci}});
  u.set = {{"Note", parse(plan, "'x'")}};
  const auto id = add(plan, u);
  ASSERT_TRUE(restrict_rows(plan, id, {restriction("Owner", {Value::string("u1")})}));
  const auto& sel = plan.node(id).get<node::Update>()->selector;
  // Keys can only say which values to match, so the restricted selector has to change kind to an
  // expression.
  ASSERT_EQ(sel.kind, ir::plan::Selector::Kind::Expr);
  EXPECT_EQ(show(plan, sel.expr), "(and (eq $Id 5) (eq {codepoint ci} $Code 'a') (eq {codepoint} $Owner 'u1'))");

  // A selector that is already an expression is kept whole as the first operand, with the
  // restriction after it.
  node::Delete d{set_ref("Orders"), ir::plan::Selector::of_expr(parse(plan, "(gt $Id 3)")), std::nullopt};
  const auto del = add(plan, d);
  ASSERT_TRUE(restrict_rows(plan, del, {restriction("Owner", {Value::string("u1")})}));
  EXPECT_EQ(show(plan, plan.node(del).get<node::Delete>()->selector.expr),
            "(and (gt $Id 3) (eq {codepoint} $Owner 'u1'))");
}

TEST(Restrict, NodesThatCannotBeRestricted) {
  ir::plan::Plan plan;
  const auto values = add(
      plan, node::Values{{ir::source::ColumnDecl::make("Id", ir::types::Type::of(ir::types::ScalarType::Kind::Int64))},
                         {{parse(plan, "1")}}});
  const auto ins = add(plan, node::Insert{set_ref("Orders"), values, {}, ir::plan::Returning::Nothing});
  // The restriction has no values and would amount to false, but an insert is turned away by its
  // kind before any predicate is built.
  const auto r = restrict_rows(plan, ins, {restriction("Owner", {})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "security rewrite: rows of an insert cannot be restricted; the front end sets the values instead");
  // Converted to a policy error this counts as Internal, not as a refusal of the caller.
  EXPECT_EQ(policy::PolicyError(r.error()).kind, policy::PolicyError::Kind::Internal);

  const auto batch = add(plan, node::Batch{{ins}, {}, {}, ir::plan::OnError::Stop});
  EXPECT_EQ(restrict_rows(plan, batch, {restriction("Owner", {})}).error().message(),
            "security rewrite: Batch nodes are not restricted by this pass");

  // Check has no case of its own in restrict_rows(), so it takes the default path and its id ends
  // up holding a filter.
  const auto scan = add(plan, node::Scan{set_ref("Orders")});
  const auto check = add(plan, node::Check{scan, {}, std::nullopt});
  ASSERT_TRUE(restrict_rows(plan, check, {restriction("Owner", {})}));
  EXPECT_NE(plan.node(check).get<node::Filter>(), nullptr);
}

}  // namespace
}  // namespace velid_webdata_rewrite::secure
