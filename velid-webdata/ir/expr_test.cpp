/*
 * Pins down the parts of the expression IR that other code depends on by exact value: names and
 * keywords, the order of children, child replacement, and the printed form of ids and origins.
 * Nodes are built directly from made-up ids without an arena, which works because the tested
 * functions handle ids as plain values and never look one up.
 */
#include "velid-webdata/ir/expr.h"

#include <gtest/gtest.h>

namespace velid_webdata_ir::expr {
namespace {

id::ExprId e(std::uint32_t n) { return id::ExprId{n}; }

// Function names are found in any letter case but must otherwise match, so the underscore in
// starts_with fails. Database operations are matched exactly, so ROUND fails where round succeeds.
TEST(Expr, FunctionAndOperationNames) {
  EXPECT_EQ(func_from_name("StartsWith"), Func::StartsWith);
  EXPECT_EQ(func_from_name("STARTSWITH"), Func::StartsWith);
  EXPECT_FALSE(func_from_name("starts_with"));
  EXPECT_EQ(name(Func::HasSubsequence), "hassubsequence");
  EXPECT_EQ(arg_count_text(Func::Substring), "2 or 3");
  EXPECT_EQ(func_from_name("has"), Func::Has);
  EXPECT_FALSE(db_op_from_keyword("ROUND"));
  EXPECT_EQ(db_op_from_keyword("round"), DbOp::Round);
  EXPECT_EQ(keyword(DbOp::ToDateTime), "todatetime");
  EXPECT_EQ(keyword(ArithOp::DivBy), "divby");
  EXPECT_EQ(keyword(CompareOp::NotDistinct), "notdistinct");
}

TEST(Expr, ChildrenOrder) {
  const Expr in = expr::In{std::nullopt, e(9), InSet::of_list({e(1), e(2)})};
  EXPECT_EQ(in.children(), (std::vector<id::ExprId>{e(9), e(1), e(2)}));
  const Expr in_coll = expr::In{std::nullopt, e(9), InSet::of_collection(e(4))};
  EXPECT_EQ(in_coll.child_count(), 2u);
  // The sub-plan does not count as a child, so only the subject remains, and the plan id comes
  // back through sub_plan().
  const Expr in_sub = expr::In{std::nullopt, e(9), InSet::of_sub_plan(SubPlan::make(id::PlanId{3}))};
  EXPECT_EQ(in_sub.child_count(), 1u);
  ASSERT_NE(in_sub.sub_plan(), nullptr);
  EXPECT_EQ(in_sub.sub_plan()->plan, id::PlanId{3});
  const Expr any = expr::Lambda{LambdaKind::Any, e(5), std::nullopt};
  EXPECT_EQ(any.children(), std::vector<id::ExprId>{e(5)});
  const Expr all = expr::Lambda{LambdaKind::All, e(5), expr::LambdaBinding{id::VarId{0}, e(6)}};
  EXPECT_EQ(all.children(), (std::vector<id::ExprId>{e(5), e(6)}));
  const Expr c = expr::Case{{{e(1), e(2)}, {e(3), e(4)}}};
  EXPECT_EQ(c.children(), (std::vector<id::ExprId>{e(1), e(2), e(3), e(4)}));
  EXPECT_EQ(Expr(expr::Exists{SubPlan::make(id::PlanId{1})}).child_count(), 0u);
}

// Two ids for three operands must give no result rather than a partly replaced node.
TEST(Expr, WithChildren) {
  const Expr a = expr::And{{e(1), e(2), e(3)}};
  EXPECT_FALSE(a.with_children({e(7), e(8)}));
  const auto b = a.with_children({e(7), e(8), e(9)});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->children(), (std::vector<id::ExprId>{e(7), e(8), e(9)}));
  const Expr c = expr::Case{{{e(1), e(2)}}};
  const auto c2 = c.with_children({e(5), e(6)});
  EXPECT_EQ(c2->get<expr::Case>()->arms[0].then, e(6));
  // Data that is not a child, here the width, has to survive the replacement.
  const Expr cast = expr::Cast{types::Type::of(types::ScalarType::Kind::Int64), types::IntWidth::Byte, e(1)};
  EXPECT_EQ(cast.with_children({e(4)})->get<expr::Cast>()->width, types::IntWidth::Byte);
}

// Ids have two texts: a short one from to_string, such as e12, and one naming the type from
// debug_string.
TEST(Expr, IdAndOriginTexts) {
  EXPECT_EQ(to_string(Origin::span(3, 9)), "3..9");
  EXPECT_EQ(to_string(Origin{}), "?");
  EXPECT_EQ(to_string(Origin::of_text("here")), "here");
  EXPECT_EQ(to_string(id::ExprId{12}), "e12");
  EXPECT_EQ(to_string(id::PlanId{4}), "plan#4");
  EXPECT_EQ(to_string(id::ParamId{0}), "param#0");
  EXPECT_EQ(to_string(id::VarId{2}), "v2");
  EXPECT_EQ(debug_string(id::ExprId{1}), "ExprId(1)");
}

TEST(Expr, KeyPairsAndSubPlans) {
  const KeyPair k{"a", "b", std::nullopt};
  // k is const and passed by value, so the collation is set on a copy.
  const KeyPair k2 = KeyPair::with_collation(k, collation::Collation::codepoint(collation::CaseMode::Insensitive));
  EXPECT_TRUE(k2.collation);
  EXPECT_TRUE(k2.outer.same(k.outer));
  EXPECT_TRUE(SubPlan::make(id::PlanId{1}).correlation.empty());
  EXPECT_EQ(SubPlan::correlated_on(id::PlanId{1}, {k}).correlation.size(), 1u);
}

}  // namespace
}  // namespace velid_webdata_ir::expr
