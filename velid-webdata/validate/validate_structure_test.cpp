/*
 * Exercises the whole-plan passes on small plans. The structure and depth tests fill a RawPlan,
 * whose node list may hold cycles, shared children and ids that lead nowhere, then call
 * `structure` and pass its order on to `depths`. The parameter and expand tests use the PlanChecks
 * fixture instead, because those functions take a real `Plan`. Several expressions name plans by
 * number in their text, so the order in which nodes are added matters.
 */
#include "velid-webdata/validate/validate_structure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_validate::validate {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValidationError; inside the unnamed namespace below it would not be found, and failures would
// lose the readable text.
void PrintTo(const ValidationError& e, std::ostream* os) { *os << to_string(e); }

namespace {

namespace node = ir::plan::node;
using K = ValidationErrorKind;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::PlanNode;

// A node list as a hostile producer could hand it over: no builder checked it.
struct RawPlan {
  ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  ir::arena::ExprArena arena = ir::arena::ExprArena::with_max_depth(256);
  std::vector<PlanNode> nodes;

  // A text that does not parse fails the test but does not stop it; the caller goes on with a
  // default id.
  ExprId expr(std::string_view text) {
    auto id = velid_webdata_text::text::parse(arena, text);
    EXPECT_TRUE(id) << text;
    return id.value_or(ExprId{});
  }
  // A node's id is its index in nodes, so the first node added is plan#0. The node is not checked,
  // which lets a test refer to ids that are added later or never.
  PlanId add(PlanNode n) {
    nodes.push_back(std::move(n));
    return PlanId{static_cast<std::uint32_t>(nodes.size() - 1)};
  }
  PlanId scan() { return add(node::Scan{people}); }
  // The `true` predicate is one deep and so never deeper than the input; each filter adds exactly
  // one level.
  PlanId filter(PlanId input) { return add(node::Filter{input, expr("true")}); }
  std::expected<std::vector<PlanId>, std::vector<ValidationError>> walk(PlanId root) const {
    return structure(nodes, arena, root);
  }
};

// The list holds one node, so id 1 is the first one past the end. The walk never starts, and no
// other finding can join this one.
TEST(Structure, RootPastTheEndIsTheOnlyError) {
  RawPlan p;
  p.scan();
  const auto r = p.walk(PlanId{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (std::vector<ValidationError>{{PlanId{1}, K::missing_node(PlanId{1})}}));
}

TEST(Structure, SharedChildrenAndCyclesAreNotTrees) {
  {  // one node naming its child twice
    RawPlan p;
    const PlanId s = p.scan();
    // The first mention marks the Scan as visited and the second fails, so one error is expected
    // for two references.
    const PlanId u = p.add(node::Union{{s, s}});
    const auto r = p.walk(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (std::vector<ValidationError>{{u, K::not_a_tree(s)}}));
  }
  {  // a node below itself: reported once, never walked forever
    RawPlan p;
    // Node 0 refers to node 1 before that exists, which gives the cycle 0 -> 1 -> 0. The finding
    // lands on node 1, whose reference closes the loop.
    p.add(node::Filter{PlanId{1}, p.expr("true")});
    p.add(node::Filter{PlanId{0}, p.expr("true")});
    const auto r = p.walk(PlanId{0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (std::vector<ValidationError>{{PlanId{1}, K::not_a_tree(PlanId{0})}}));
  }
  {  // an expression's sub-plan that is also a direct child elsewhere
    RawPlan p;
    const PlanId s = p.scan();
    const PlanId f = p.filter(s);
    // plan#0 is the Scan s, already the input of f. Sub-plans in expressions count as children
    // just like direct inputs, so s has two referrers.
    const PlanId outer = p.add(node::Filter{f, p.expr("(exists plan#0)")});
    const auto r = p.walk(outer);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 1U);
    // Only the kind is compared, so the test does not fix which of the two referrers is blamed.
    EXPECT_EQ(r.error()[0].kind, K::not_a_tree(s));
  }
}

// The arena is empty here, so expression 40 is missing for both filters. Unlike a shared plan
// node, a missing expression is not remembered between referrers, and each filter gets its own
// finding.
TEST(Structure, MissingIdsAreReportedAtEveryReferrer) {
  RawPlan p;
  const PlanId s = p.scan();
  const PlanId a = p.add(node::Filter{s, ExprId{40}});
  const PlanId b = p.add(node::Filter{PlanId{9}, ExprId{40}});
  const PlanId u = p.add(node::Union{{a, b}});
  const auto r = p.walk(u);
  ASSERT_FALSE(r);
  // Siblings come off a stack, so b may be visited before a. Sorting by node removes that
  // dependence, and a stable sort keeps the order of findings within one node, which is part of
  // the expectation.
  std::vector<ValidationError> errors = r.error();
  // Within a node, expressions are walked while its children are listed,
  // before the listed children are judged.
  std::stable_sort(errors.begin(), errors.end(), [](const auto& x, const auto& y) { return x.node < y.node; });
  EXPECT_EQ(errors,
            (std::vector<ValidationError>{
                {a, K::missing_expr(ExprId{40})}, {b, K::missing_expr(ExprId{40})}, {b, K::missing_node(PlanId{9})}}));
}

TEST(Structure, ATreeIsWalkedFromItsRoot) {
  RawPlan p;
  const PlanId s = p.scan();
  const PlanId sub = p.scan();
  // plan#1 is sub, reached only through this expression.
  const PlanId f = p.add(node::Filter{s, p.expr("(exists plan#1)")});
  p.scan();  // not reachable, not reported
  const auto r = p.walk(f);
  ASSERT_TRUE(r);
  std::vector<PlanId> order = *r;
  // Checked before the sort below, which would put f last. Beyond the root coming first, the test
  // leaves the order open.
  EXPECT_EQ(order.front(), f);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<PlanId>{s, sub, f}));
}

// Scan at the bottom, then `filters` Filters over it.
RawPlan chain(int filters) {
  RawPlan p;
  PlanId top = p.scan();
  for (int i = 0; i < filters; ++i) top = p.filter(top);
  return p;
}

// A chain of n filters is n + 1 deep. Limit 1 admits the bare Scan and refuses one filter over it;
// limit 256 admits 255 filters and refuses 256. The error sits at the top node, as everything
// below it is still within the limit.
TEST(Depth, ExactlyAtTheLimitPassesOneMoreFailsOnce) {
  for (const std::uint16_t limit : {std::uint16_t{1}, std::uint16_t{256}}) {
    RawPlan at = chain(limit - 1);
    const PlanId at_root{static_cast<std::uint32_t>(at.nodes.size() - 1)};
    const auto order = at.walk(at_root);
    ASSERT_TRUE(order);
    const auto ok = depths(at.nodes, at.arena, *order, limit);
    ASSERT_TRUE(ok) << limit;
    EXPECT_EQ(ok->at(at_root), limit);

    RawPlan over = chain(limit);
    const PlanId over_root{static_cast<std::uint32_t>(over.nodes.size() - 1)};
    const auto order2 = over.walk(over_root);
    ASSERT_TRUE(order2);
    const auto too_deep = depths(over.nodes, over.arena, *order2, limit);
    ASSERT_FALSE(too_deep) << limit;
    EXPECT_EQ(too_deep.error(), (ValidationError{over_root, K::plan_too_deep(limit)}));
  }
}

// The text in ten is nine `not`s around a field, so ten levels deep.
TEST(Depth, ExpressionsAndTheirSubPlansCount) {
  RawPlan p;
  std::string ten;
  for (int i = 0; i < 9; ++i) ten += "(not ";
  ten += "$a";
  ten += std::string(9, ')');
  const PlanId values = p.add(node::Values{{}, {{p.expr(ten)}}});
  const PlanId sub = p.scan();
  // Relies on values being plan#0 and sub being plan#1, in the order they were added.
  const PlanId f = p.add(node::Filter{values, p.expr("(exists plan#1)")});
  const auto order = p.walk(f);
  ASSERT_TRUE(order);
  const auto d = depths(p.nodes, p.arena, *order, 256);
  ASSERT_TRUE(d);
  // Ten levels of expression plus the node itself.
  EXPECT_EQ(d->at(values), 11U);
  EXPECT_EQ(d->at(sub), 1U);
  EXPECT_EQ(d->at(f), 12U);  // over the values node; the exists alone would give 3
}

class PlanChecks : public ::testing::Test {
 protected:
  // Each call yields an expression of its own, even for the same id and type; the count of five in
  // the first test depends on that.
  ExprId param(std::uint32_t id, ir::types::ScalarType::Kind k) {
    return *plan.expr(ir::expr::Param{ir::types::Type::of(k), ir::id::ParamId{id}});
  }
  ir::source::SourceRef people{"people", ir::source::BackendId{"mem"}};
  ir::plan::Plan plan;
};

// Parameter 0 is used as int64, string and int64, parameter 1 twice as int64. Only b disagrees
// with the first use; c matches it again, so one error results.
TEST_F(PlanChecks, AParameterKeepsTheTypeOfItsFirstUse) {
  using SK = ir::types::ScalarType::Kind;
  const PlanId s = *plan.add(node::Scan{people});
  const ExprId a = param(0, SK::Int64);
  const ExprId b = param(0, SK::String);
  const ExprId c = param(0, SK::Int64);
  const ExprId d = param(1, SK::Int64);
  const ExprId e = param(1, SK::Int64);
  const PlanId root = *plan.add(node::Project{s, {{"a", a}, {"b", b}, {"c", c}, {"d", d}, {"e", e}}});
  const auto params = params_in(plan, subtree_exprs(plan, root));
  ASSERT_EQ(params.size(), 5U);
  // Results follow expression order and b was added second, so index 1 is the string use.
  EXPECT_EQ(params[1].first, ir::id::ParamId{0});
  EXPECT_EQ(params[1].second, ir::types::Type::of(SK::String));
  EXPECT_EQ(check_param_types(plan, root),
            (std::vector<ValidationError>{{root, K::param_types(ir::id::ParamId{0}, ir::types::Type::of(SK::Int64),
                                                                ir::types::Type::of(SK::String))}}));
}

// in_sub is reachable only through the sub-plan of exists. Finding both shows that the walk
// crosses from expressions into plans and back; the two Scans contribute no expressions.
TEST_F(PlanChecks, SubtreeExpressionsReachIntoSubPlans) {
  const PlanId inner = *plan.add(node::Scan{people});
  const ExprId in_sub = param(3, ir::types::ScalarType::Kind::Int64);
  const PlanId sub = *plan.add(node::Filter{inner, in_sub});
  const ExprId exists = *plan.expr(ir::expr::Exists{ir::expr::SubPlan::make(sub)});
  const PlanId outer = *plan.add(node::Scan{people});
  const PlanId root = *plan.add(node::Filter{outer, exists});
  const auto found = subtree_exprs(plan, root);
  EXPECT_EQ(found, (std::unordered_set<ExprId>{exists, in_sub}));
  EXPECT_TRUE(check_param_types(plan, root).empty());
}

TEST_F(PlanChecks, AnExpandIdIsUsedOnceAmongReachableExpands) {
  // Every expand gets a fresh Scan as its inner side, so the id is all that two of them can share.
  const auto expand = [&](std::uint32_t id, PlanId outer) {
    return *plan.add(
        node::Expand{ir::plan::ExpandId{id}, outer, *plan.add(node::Scan{people}), ir::source::NavRef{}, "items"});
  };
  const PlanId first = expand(1, *plan.add(node::Scan{people}));
  const PlanId second = expand(1, first);
  const PlanId third = expand(2, second);
  // third sits on second, which sits on first. second is nearer the root and takes id 1, so the
  // finding lands on first although it was added earlier.
  EXPECT_EQ(check_expand_ids(plan, third),
            (std::vector<ValidationError>{{first, K::shared_expand(ir::plan::ExpandId{1})}}));
  // Starting at first leaves second out of reach, and an unreachable duplicate does not count.
  EXPECT_TRUE(check_expand_ids(plan, first).empty());
}

}  // namespace
}  // namespace velid_webdata_validate::validate
