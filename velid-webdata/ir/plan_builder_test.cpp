/*
 * Exercises the rules a Plan enforces when nodes are added or replaced, then the copying and
 * listing of subtrees. Expressions enter through expr and nodes through add; ids of both kinds
 * count up from zero, so the literal ids and messages expected here depend on the exact order of
 * calls. A node or expression may have one owner, and much of the setup builds fresh scans and
 * literals so that a single rule is broken at a time. Refused calls are also checked for leaving
 * the plan as it was.
 */
#include "velid-webdata/ir/plan_builder.h"

#include <gtest/gtest.h>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_ir::plan {
namespace {

// Each test gets its own fixture and so an empty plan: the first scan is plan#0 and the first
// expression e0.
class PlanTest : public ::testing::Test {
 protected:
  const source::SourceRef source{"orders", source::BackendId{"mem"}};

  id::ExprId lit(std::int64_t n) { return *plan.expr(expr::Literal{value::Value::int64(n)}); }
  id::ExprId boolean() { return *plan.expr(expr::Literal{value::Value::boolean(true)}); }
  id::PlanId scan() { return *plan.add(node::Scan{source}); }
  // A failed add reports its message but lets the test go on. The returned ~0u is the largest
  // 32-bit number, far above the ids these small plans hold.
  id::PlanId filter(id::PlanId in, id::ExprId pred) {
    auto r = plan.add(node::Filter{in, pred});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(id::PlanId{~0u});
  }
  // Comparing the size before and after shows that a refused node takes no number. Expressions
  // built for the call were added earlier and do stay in the arena. An unexpected success yields a
  // default error, so the caller's own comparison still runs.
  PlanBuildError add_err(PlanNode n) {
    const std::size_t before = plan.size();
    auto r = plan.add(std::move(n));
    EXPECT_FALSE(r);
    EXPECT_EQ(plan.size(), before);
    return r ? PlanBuildError{} : r.error();
  }
  Plan plan;
};

TEST_F(PlanTest, ReferencesMustExistAndPointBackwards) {
  // Both references are missing from the empty plan; the error names the input, not the predicate.
  EXPECT_EQ(add_err(node::Filter{id::PlanId{0}, id::ExprId{0}}), PlanBuildError::unknown_plan(id::PlanId{0}));
  const id::PlanId s = scan();
  EXPECT_EQ(add_err(node::Filter{s, id::ExprId{7}}), PlanBuildError::unknown_expr(id::ExprId{7}));
  EXPECT_EQ(PlanBuildError::unknown_expr(id::ExprId{7}).message(), "e7 is not a node of this plan's expression arena");
  EXPECT_EQ(PlanBuildError::unknown_plan(id::PlanId{1}).message(), "plan#1 is not a node of this plan");
  // The plan holds only plan#0, so plan#1 is the number this filter would itself receive. A node
  // therefore cannot be added with itself as input.
  EXPECT_EQ(add_err(node::Filter{id::PlanId{1}, boolean()}), PlanBuildError::unknown_plan(id::PlanId{1}));
}

TEST_F(PlanTest, SharedPlansAndExpressions) {
  const id::PlanId s = scan();
  const id::PlanId f1 = filter(s, boolean());
  // The predicate is a new literal, so the second use of s is the only rule broken.
  const PlanBuildError shared = add_err(node::Filter{s, boolean()});
  EXPECT_EQ(shared, PlanBuildError::shared_plan(s, PlanOwner::of_node(f1)));
  EXPECT_EQ(shared.message(), "plan#0 already belongs to plan#1");

  const id::PlanId s2 = scan();
  // Both inputs are the same unowned scan, so the clash lies within the new node. The owner
  // reported is the number the join would have had: three nodes exist, the refusal adds none, and
  // size() still gives plan#3.
  const PlanBuildError join = add_err(node::Join{JoinKind::Inner, s2, s2, "a", "b", boolean()});
  EXPECT_EQ(join,
            PlanBuildError::shared_plan(s2, PlanOwner::of_node(id::PlanId{static_cast<std::uint32_t>(plan.size())})));

  const id::ExprId x = lit(1);
  // The same rule for expressions: two columns of one projection cannot share x, and the owner
  // named is again the number the refused node would have had.
  const PlanBuildError twice = add_err(node::Project{s2, {NamedExpr{"a", x}, NamedExpr{"b", x}}});
  EXPECT_EQ(twice.kind, PlanBuildError::Kind::SharedExpr);
  EXPECT_EQ(twice.expr_owner, id::PlanId{static_cast<std::uint32_t>(plan.size())});

  const id::ExprId used = boolean();
  // This succeeds because the refused join and projection left s2 unclaimed.
  const id::PlanId f2 = filter(s2, used);
  const id::PlanId s3 = scan();
  EXPECT_EQ(add_err(node::Filter{s3, used}), PlanBuildError::shared_expr(used, f2));
  EXPECT_EQ(plan.expr_owner(used), f2);
}

TEST_F(PlanTest, OnlyExpressionRoots) {
  const id::ExprId a = lit(1), b = lit(2);
  const id::ExprId cmp = *plan.expr(expr::Compare{expr::CompareOp::Eq, std::nullopt, a, b});
  const id::PlanId s = scan();
  // The operands are e0 and e1 and the comparison is e2. Once a comparison holds e0, a node may
  // take only the whole tree, and the error names the parent to use instead.
  const PlanBuildError e = add_err(node::Filter{s, a});
  EXPECT_EQ(e, PlanBuildError::not_a_root(a, cmp));
  EXPECT_EQ(e.message(), "e0 is a child of e2, not an expression root");

  const id::ExprId x = boolean(), y = boolean();
  const id::ExprId inner = *plan.expr(expr::And{{x, y}});
  const id::ExprId z = boolean();
  // Nesting one And in another leads to a different error from the comparison above: consumed_expr
  // carries just the expression and no parent.
  ASSERT_TRUE(plan.expr(expr::And{{inner, z}}));
  EXPECT_EQ(add_err(node::Filter{s, inner}), PlanBuildError::consumed_expr(inner));
  EXPECT_EQ(plan.expr_root_owner(inner), std::nullopt);
}

TEST(Plan, DepthLimits) {
  // The first limit is for expression nesting, the second for plan nesting.
  Plan plan = Plan::with_limits(64, 2);
  const id::PlanId s = *plan.add(node::Scan{source::SourceRef{"t", source::BackendId{"m"}}});
  EXPECT_EQ(plan.depths()[s.value], 1);
  // A node's depth is one more than its deepest input or expression. Scan and literal both count
  // 1, so this filter has 2, exactly the limit, and the next one would have 3.
  const id::PlanId f = *plan.add(node::Filter{s, *plan.expr(expr::Literal{value::Value::boolean(true)})});
  EXPECT_EQ(plan.depths()[f.value], 2);
  const auto too_deep = plan.add(node::Filter{f, *plan.expr(expr::Literal{value::Value::boolean(true)})});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), PlanBuildError::depth_exceeded(2));
  EXPECT_EQ(too_deep.error().message(), "plan nesting depth exceeds the limit of 2");

  // Expression nesting counts: a three-level predicate over a scan has depth 4.
  Plan p2;
  const id::PlanId s2 = *p2.add(node::Scan{source::SourceRef{"t", source::BackendId{"m"}}});
  const id::ExprId l = *p2.expr(expr::Literal{value::Value::boolean(true)});
  const id::ExprId n1 = *p2.expr(expr::Not{l});
  const id::ExprId n2 = *p2.expr(expr::Not{n1});
  // The literal and two Nots make depth 3, which outweighs the scan's 1: 1 + max(1, 3) = 4.
  EXPECT_EQ(p2.depths()[p2.add(node::Filter{s2, n2})->value], 4);

  // Limits out of range are clamped, not refused: 0 becomes 1, and 1000 becomes 256 for
  // expressions and 512 for plans. The defaults are 64 and 256.
  EXPECT_EQ(Plan::with_limits(0, 0).arena().max_depth(), 1);
  EXPECT_EQ(Plan::with_limits(0, 0).max_depth(), 1);
  EXPECT_EQ(Plan::with_limits(1000, 1000).arena().max_depth(), 256);
  EXPECT_EQ(Plan::with_limits(1000, 1000).max_depth(), 512);
  EXPECT_EQ(Plan().max_depth(), 256);
  EXPECT_EQ(Plan().arena().max_depth(), 64);
}

TEST_F(PlanTest, SubPlanDepthAndOwnership) {
  const id::PlanId sub = scan();
  const id::ExprId ex = *plan.expr(expr::Exists{expr::SubPlan::make(sub)});
  const id::ExprId neg = *plan.expr(expr::Not{ex});
  const id::PlanId s = scan();
  const id::PlanId f = filter(s, neg);
  EXPECT_EQ(plan.depths()[f.value], 4);  // filter > not > exists > scan
  // The direct owner of a sub-plan is the expression holding it, while expr_root_owner climbs from
  // that expression through the Not to the filter.
  EXPECT_EQ(plan.owner(sub), PlanOwner::of_expr(ex));
  EXPECT_EQ(plan.expr_root_owner(ex), f);
  // Both the scan used as input and the sub-plan inside the predicate count as owned by the
  // filter.
  EXPECT_EQ(plan.owned_by(f).size(), 2u);
  EXPECT_EQ(plan.owned_by(f)[0].first, sub);
  const id::PlanId other = scan();
  // The arena accepts a second Exists over the same sub-plan; the clash is found when a node tries
  // to take that expression.
  EXPECT_EQ(add_err(node::Filter{other, *plan.expr(expr::Exists{expr::SubPlan::make(sub)})}).kind,
            PlanBuildError::Kind::SharedPlan);
  // Only roots held by nodes are listed. The first Exists is a child of neg, and the second
  // belongs to a refused filter.
  EXPECT_EQ(plan.ids(), (std::vector<id::ExprId>{neg}));
}

TEST_F(PlanTest, ReplaceChecksCyclesAndKeepsOwnChildren) {
  const id::PlanId s = scan();
  const id::PlanId f1 = filter(s, boolean());
  const id::PlanId f2 = filter(f1, boolean());
  // Nothing owns f2, so the ownership rule would let it through; only the walk up from s, through
  // f1 to f2, reveals the cycle.
  const auto cyc = plan.replace(s, node::Filter{f2, boolean()});
  ASSERT_FALSE(cyc);
  EXPECT_EQ(cyc.error(), PlanBuildError::cycle(s, f2));
  EXPECT_EQ(cyc.error().message(), "plan#2 is plan#0 or above it; using it as a child would make a cycle");
  EXPECT_EQ(plan.replace(id::PlanId{99}, node::Scan{source}).error().message(), "plan#99 does not exist");
  // The same child, now under a Sort: accepted because f1 owns it already.
  ASSERT_TRUE(plan.replace(f1, node::Sort{s, {}}));
  EXPECT_EQ(plan.node(f1).kind(), "Sort");
  EXPECT_EQ(plan.owner(s), PlanOwner::of_node(f1));
  // The old predicate is released and may be used again.
  EXPECT_EQ(plan.ids().size(), 1u);
}

TEST(Plan, ReplaceThatWouldBreakTheLimitChangesNothing) {
  Plan plan = Plan::with_limits(64, 3);
  const source::SourceRef src{"t", source::BackendId{"m"}};
  const id::PlanId s = *plan.add(node::Scan{src});
  const id::PlanId f1 = *plan.add(node::Filter{s, *plan.expr(expr::Literal{value::Value::boolean(true)})});
  // The chain now has depths 1, 2 and 3, which fills the limit, so any deeper s must be refused.
  const id::PlanId f2 = *plan.add(node::Filter{f1, *plan.expr(expr::Literal{value::Value::boolean(true)})});
  const id::PlanId other = *plan.add(node::Scan{src});
  const auto before_depths = plan.depths();
  // s becomes depth 2, which would push f2 to 4.
  const auto r = plan.replace(s, node::Filter{other, *plan.expr(expr::Literal{value::Value::boolean(true)})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PlanBuildError::depth_exceeded(3));
  EXPECT_EQ(plan.depths(), before_depths);
  // The refused filter must not keep its claim on its input, or other could not be used again.
  EXPECT_FALSE(plan.owner(other));
  EXPECT_EQ(plan.node(s).kind(), "Scan");
  EXPECT_EQ(plan.depths()[f2.value], 3);
  // A replacement that fits propagates the new depth.
  Plan p2 = Plan::with_limits(64, 8);
  const id::PlanId a = *p2.add(node::Scan{src});
  const id::PlanId fa = *p2.add(node::Filter{a, *p2.expr(expr::Literal{value::Value::boolean(true)})});
  const id::PlanId b = *p2.add(node::Scan{src});
  // Here a is plan#0 and b is plan#2, so replace can make a node refer to a higher number, which
  // add cannot. Depths can't be assumed to settle in id order: a rises from 1 to 2 and its parent
  // fa from 2 to 3.
  ASSERT_TRUE(p2.replace(a, node::Filter{b, *p2.expr(expr::Literal{value::Value::boolean(true)})}));
  EXPECT_EQ(p2.depths()[a.value], 2);
  EXPECT_EQ(p2.depths()[fa.value], 3);
}

TEST_F(PlanTest, FreshExpandIds) {
  EXPECT_EQ(plan.fresh_expand_id(), ExpandId{0});
  auto expand = [&](std::uint32_t id) {
    return *plan.add(node::Expand{ExpandId{id}, scan(), scan(), source::NavRef{}, "x"});
  };
  expand(0);
  expand(5);
  // The next id is one above the highest in use; the gap from 1 to 4 is not filled.
  EXPECT_EQ(plan.fresh_expand_id(), ExpandId{6});
}

TEST_F(PlanTest, CopySubtree) {
  const id::PlanId s = scan();
  EXPECT_EQ(copy_subtree(plan, id::PlanId{42}).error(), PlanBuildError::unknown_node(id::PlanId{42}));
  const id::ExprId pred = boolean();
  const id::PlanId f = filter(s, pred);
  const auto copy = copy_subtree(plan, f);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->value, 3u);  // the scan copy (2) first, then the filter copy
  const auto* cf = plan.node(*copy).get<node::Filter>();
  // Inputs are copied before the node that uses them, because add accepts only references that
  // already exist.
  EXPECT_EQ(cf->input, id::PlanId{2});
  EXPECT_NE(cf->predicate, pred);
  EXPECT_EQ(plan.owner(id::PlanId{2}), PlanOwner::of_node(*copy));
  EXPECT_EQ(plan.owner(s), PlanOwner::of_node(f));
  EXPECT_EQ(plan.expr_owner(pred), f);
  // The copy of the root has no owner, so the caller can place it under a new parent.
  EXPECT_FALSE(plan.owner(*copy));
  EXPECT_EQ(plan.node(id::PlanId{2}).get<node::Scan>()->source.name.use_count(), source.name.use_count());
}

TEST_F(PlanTest, CopyCarriesSubPlansVariablesAndExpandIds) {
  const id::PlanId sub = scan();
  const id::ExprId q = *plan.expr(expr::Subquery{expr::SubPlan::make(sub)});
  const id::ExprId cmp = *plan.expr(expr::Compare{expr::CompareOp::Eq, std::nullopt, q, lit(1)});
  const id::PlanId f = filter(scan(), cmp);
  const auto copy = copy_subtree(plan, f);
  ASSERT_TRUE(copy);
  const id::ExprId new_cmp = plan.node(*copy).get<node::Filter>()->predicate;
  const id::ExprId new_q = plan.arena().get(new_cmp).get<expr::Compare>()->lhs;
  // Follows the copy from filter to comparison to subquery, to reach the scan made for the new
  // tree.
  const id::PlanId new_sub = plan.arena().get(new_q).sub_plan()->plan;
  EXPECT_NE(new_sub, sub);
  EXPECT_EQ(plan.owner(new_sub), PlanOwner::of_expr(new_q));

  // Lambdas get fresh variables; a variable bound outside is kept.
  const id::VarId outer = *plan.new_var("o");
  const id::VarId v = *plan.new_var("x");
  const id::ExprId coll = *plan.expr(expr::Field{std::nullopt, {"tags"}});
  const id::ExprId fv = *plan.expr(expr::Field{v, {"a"}});
  const id::ExprId fo = *plan.expr(expr::Field{outer, {"b"}});
  const id::ExprId pred = *plan.expr(expr::Compare{expr::CompareOp::Eq, std::nullopt, fv, fo});
  // The predicate compares a field of v, bound by this lambda, with a field of outer, which the
  // copied tree does not bind.
  const id::ExprId lam = *plan.expr(expr::Lambda{expr::LambdaKind::Any, coll, expr::LambdaBinding{v, pred}});
  const id::PlanId f2 = filter(scan(), lam);
  const id::PlanId c2 = *copy_subtree(plan, f2);
  const auto* l = plan.arena().get(plan.node(c2).get<node::Filter>()->predicate).get<expr::Lambda>();
  ASSERT_TRUE(l && l->binding);
  EXPECT_NE(l->binding->var, v);
  EXPECT_EQ(plan.arena().var(l->binding->var).name.view(), "x");
  const auto* c = plan.arena().get(l->binding->predicate).get<expr::Compare>();
  // The new variable enters the map before the predicate is copied, so uses of v are rewritten.
  // Since outer has no entry there, it stays as it is.
  EXPECT_EQ(plan.arena().get(c->lhs).get<expr::Field>()->var, l->binding->var);
  EXPECT_EQ(plan.arena().get(c->rhs).get<expr::Field>()->var, outer);

  // An expand copied within the plan never shares its id.
  const id::PlanId ex = *plan.add(node::Expand{ExpandId{3}, scan(), scan(), source::NavRef{}, "items"});
  const id::PlanId ex2 = *copy_subtree(plan, ex);
  EXPECT_EQ(plan.node(ex2).get<node::Expand>()->id, ExpandId{4});
  // From another plan, ids are kept.
  Plan other;
  VarMap vars;
  const auto imported = copy_plan(other, &plan, ex, vars);
  ASSERT_TRUE(imported);
  // The empty target would offer 0 as its fresh id, so 3 shows that the source's id was carried
  // over.
  EXPECT_EQ(other.node(*imported).get<node::Expand>()->id, ExpandId{3});
}

TEST_F(PlanTest, Reachable) {
  const id::PlanId l1 = scan();
  const id::PlanId l2 = filter(l1, boolean());
  const id::PlanId r1 = scan();
  const id::PlanId j = *plan.add(node::Join{JoinKind::Left, l2, r1, "l", "r", boolean()});
  // Inputs are pushed in reverse, so the left branch is popped and finished before the right one.
  EXPECT_EQ(reachable(plan, j), (std::vector<id::PlanId>{j, l2, l1, r1}));
  EXPECT_TRUE(reachable(plan, id::PlanId{99}).empty());

  const id::PlanId sa = scan();
  const id::PlanId sb = scan();
  const id::ExprId ea = *plan.expr(expr::Exists{expr::SubPlan::make(sa)});
  const id::ExprId eb = *plan.expr(expr::Exists{expr::SubPlan::make(sb)});
  const id::ExprId both = *plan.expr(expr::And{{ea, eb}});
  const id::PlanId f = filter(scan(), both);
  // The filter comes first, then its input scan. Expression children are pushed in order and
  // popped last first, which settles the order of the two sub-plans.
  const auto r = reachable(plan, f);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2], sb);  // the later operand's sub-plan comes first
  EXPECT_EQ(r[3], sa);
}

}  // namespace
}  // namespace velid_webdata_ir::plan
