/*
 * Exercises the expression arena by building small trees and checking the ids, depths, parent
 * links and errors that come back. Ids are handed out in insertion order from zero, so the numbers
 * in expected messages, such as e3, follow from how many nodes a test added before. Rejected
 * operations are followed by checks that sizes, links and depths did not move, since callers may
 * go on using the arena after an error. The fixture gives its tests a fresh arena with the default
 * depth limit, while tests that need another limit or a second arena make their own.
 */
#include "velid-webdata/ir/arena.h"

#include <gtest/gtest.h>

namespace velid_webdata_ir::arena {
namespace {

expr::Expr lit(std::int64_t n) { return expr::Literal{value::Value::int64(n)}; }
expr::Expr field(std::optional<id::VarId> v, const char* name) { return expr::Field{v, {shared_str::SharedStr(name)}}; }

class ArenaTest : public ::testing::Test {
 protected:
  // A failure is recorded without stopping the test. The fallback id is the largest 32-bit value,
  // which no arena here contains, so later steps fail too instead of touching node 0.
  id::ExprId add(expr::Expr e) {
    auto r = arena.add(std::move(e));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r.value_or(id::ExprId{~0u});
  }
  // Also checks that the refused node was not stored. If the add wrongly succeeds, the default
  // error of kind Full is returned, so the caller's comparison fails as well.
  BuildError add_err(expr::Expr e) {
    const std::size_t before = arena.size();
    auto r = arena.add(std::move(e));
    EXPECT_FALSE(r);
    EXPECT_EQ(arena.size(), before);
    return r ? BuildError{} : r.error();
  }
  ExprArena arena;
};

TEST(Arena, DepthLimits) {
  // Zero is clamped to 1, which still admits a leaf, as a leaf has depth 1. A Not above it would
  // have depth 2.
  ExprArena one = ExprArena::with_max_depth(0);
  EXPECT_EQ(one.max_depth(), 1);
  const auto leaf = one.add(lit(1));
  ASSERT_TRUE(leaf);
  const auto bad = one.add(expr::Not{*leaf});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expression nesting depth exceeds the limit of 1");
  // The refused Not must not have claimed its child.
  EXPECT_EQ(one.parent(*leaf).kind, ParentLink::Kind::Free);
  EXPECT_EQ(ExprArena::with_max_depth(1000).max_depth(), 256);

  ExprArena a;
  auto cur = *a.add(lit(1));
  // The leaf counts as 1 and 63 wrappers bring the depth to exactly 64, so the limit itself is
  // allowed and only the next node is refused.
  for (int i = 0; i < 63; ++i) cur = *a.add(expr::Not{cur});
  EXPECT_EQ(a.depth(cur), 64);
  const auto too_deep = a.add(expr::Not{cur});
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), BuildError::depth_exceeded(64));
}

TEST_F(ArenaTest, FlattensAndConsumes) {
  const id::ExprId x = add(lit(1)), y = add(lit(2)), b = add(lit(3));
  const id::ExprId inner = add(expr::And{{x, y}});
  // The inner And's children are spliced in where it stood, ahead of b. Its own id stays allocated
  // but is marked Consumed.
  const id::ExprId outer = add(expr::And{{inner, b}});
  EXPECT_EQ(arena.get(outer).children(), (std::vector<id::ExprId>{x, y, b}));
  EXPECT_EQ(arena.parent(inner).kind, ParentLink::Kind::Consumed);
  EXPECT_EQ(arena.parent(x), ParentLink::of(outer));
  // The spliced And adds no level: leaves at 1, outer at 2.
  EXPECT_EQ(arena.depth(outer), 2);
  EXPECT_EQ(add_err(expr::Not{inner}), BuildError::consumed(inner));
  EXPECT_EQ(BuildError::consumed(inner).message(), "e3 was spliced into another node and cannot be used");
  // An Or over an And is not flattened.
  const id::ExprId z = add(lit(4)), w = add(lit(5));
  const id::ExprId conj = add(expr::And{{z, w}});
  const id::ExprId disj = add(expr::Or{{conj}});
  EXPECT_EQ(arena.parent(conj), ParentLink::of(disj));
}

TEST_F(ArenaTest, ChildErrors) {
  const id::ExprId a = add(lit(1)), b = add(lit(2));
  // The new node has no id yet when a child appears twice in it, so the error names the child as
  // its own parent.
  const BuildError twice = add_err(expr::Compare{expr::CompareOp::Eq, std::nullopt, a, a});
  EXPECT_EQ(twice, BuildError::already_has_parent(a, a));
  const id::ExprId n = add(expr::Not{a});
  const BuildError taken = add_err(expr::Neg{a});
  EXPECT_EQ(taken, BuildError::already_has_parent(a, n));
  EXPECT_EQ(taken.message(), "e0 already has parent e2; copy it to use it twice");
  EXPECT_EQ(add_err(expr::Not{id::ExprId{99}}), BuildError::unknown_expr(id::ExprId{99}));
  EXPECT_EQ(add_err(expr::Case{{}}).message(), "`case` needs at least one arm");
  // All needs a predicate but Any does not. The refused All leaves b free, which lets the Any
  // below take it.
  EXPECT_EQ(add_err(expr::Lambda{expr::LambdaKind::All, b, std::nullopt}).kind, BuildError::Kind::AllWithoutPredicate);
  EXPECT_EQ(add_err(field(id::VarId{0}, "x")), BuildError::unknown_var(id::VarId{0}));
  add(expr::Lambda{expr::LambdaKind::Any, b, std::nullopt});
}

// Long child lists find duplicates another way than short ones; the first
// fault in list order wins either way, in small and in large arenas.
TEST(Arena, LongChildListsReportTheFirstFault) {
  for (const std::size_t padding : {std::size_t{0}, std::size_t{30000}}) {
    ExprArena arena;
    for (std::size_t i = 0; i < padding; ++i) ASSERT_TRUE(arena.add(lit(0)));
    std::vector<id::ExprId> items;
    items.reserve(40);
    for (int i = 0; i < 40; ++i) items.push_back(*arena.add(lit(i)));
    const id::ExprId probe = *arena.add(lit(-1));
    // The probe is a child as well and comes before the list items, so it takes part in the
    // duplicate check.
    auto with = [&](std::vector<id::ExprId> list) {
      return expr::In{std::nullopt, probe, expr::InSet::of_list(std::move(list))};
    };
    const std::size_t before = arena.size();
    std::vector<id::ExprId> dup = items;
    // The duplicate shows at its second position, 30. An unknown id at 35 therefore loses to it,
    // while one at 20 is reported first.
    dup[30] = items[7];
    EXPECT_EQ(arena.add(with(dup)).error(), BuildError::already_has_parent(items[7], items[7])) << padding;
    std::vector<id::ExprId> unknown_after_dup = dup;
    unknown_after_dup[35] = id::ExprId{999999};
    EXPECT_EQ(arena.add(with(unknown_after_dup)).error(), BuildError::already_has_parent(items[7], items[7]));
    std::vector<id::ExprId> unknown_first = dup;
    unknown_first[20] = id::ExprId{999999};
    EXPECT_EQ(arena.add(with(unknown_first)).error(), BuildError::unknown_expr(id::ExprId{999999}));
    std::vector<id::ExprId> probe_twice = items;
    probe_twice.push_back(probe);
    EXPECT_EQ(arena.add(with(probe_twice)).error(), BuildError::already_has_parent(probe, probe));
    EXPECT_EQ(arena.size(), before);
    // The same nodes are accepted now, which shows that none of the refused lists left a parent
    // link behind.
    const auto in = arena.add(with(items));
    ASSERT_TRUE(in);
    EXPECT_EQ(arena.parent(items[39]), ParentLink::of(*in));
  }
}

TEST_F(ArenaTest, ReplaceRefusesCycles) {
  const id::ExprId leaf = add(lit(1));
  const id::ExprId n1 = add(expr::Not{leaf});
  const id::ExprId n2 = add(expr::Not{n1});
  // Step order: a child that belongs to another node is reported as such first,
  // so the cycle shows with free (root) nodes.
  const auto self = arena.replace(n2, expr::Not{n2});
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), BuildError::cycle(n2, n2));
  // n2 is a free root, so the parent check passes and the walk up from leaf through n1 to n2 finds
  // the cycle. Using n1 instead stops earlier, because n1 already belongs to n2.
  const auto anc = arena.replace(leaf, expr::Not{n2});
  ASSERT_FALSE(anc);
  EXPECT_EQ(anc.error(), BuildError::cycle(leaf, n2));
  EXPECT_EQ(anc.error().message(), "e2 is an ancestor of e0; using it as a child would make a cycle");
  EXPECT_EQ(arena.replace(leaf, expr::Not{n1}).error(), BuildError::already_has_parent(n1, n2));
  // A child may stay with its own node.
  ASSERT_TRUE(arena.replace(n1, expr::IsNull{leaf}));
  EXPECT_EQ(arena.get(n1).kind(), expr::Expr::Kind::IsNull);
  EXPECT_EQ(arena.parent(leaf), ParentLink::of(n1));
}

TEST_F(ArenaTest, ReplaceSplicesIntoParent) {
  const id::ExprId a = add(lit(1)), b = add(lit(2)), c = add(lit(3));
  const id::ExprId disj = add(expr::Or{{a, b, c}});
  const id::ExprId x = add(lit(4)), y = add(lit(5));
  // b sits under an Or, so a replacement Or may not stay as a nested node. Its children take b's
  // place between a and c, and b becomes Consumed, after which it cannot be replaced again.
  ASSERT_TRUE(arena.replace(b, expr::Or{{x, y}}));
  EXPECT_EQ(arena.get(disj).children(), (std::vector<id::ExprId>{a, x, y, c}));
  EXPECT_EQ(arena.parent(b).kind, ParentLink::Kind::Consumed);
  EXPECT_EQ(arena.parent(x), ParentLink::of(disj));
  EXPECT_FALSE(arena.replace(b, lit(9)));
}

TEST(Arena, ReplaceChecksDepthUpToTheRoot) {
  ExprArena a = ExprArena::with_max_depth(3);
  const id::ExprId leaf = *a.add(lit(1));
  const id::ExprId n1 = *a.add(expr::Not{leaf});
  const id::ExprId n2 = *a.add(expr::Not{n1});
  const id::ExprId other = *a.add(lit(2));
  // leaf would become depth 2, pushing the root to 4.
  const auto r = a.replace(leaf, expr::Neg{other});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BuildError::depth_exceeded(3));
  // Depths, links and the old expression all survive the refusal, so the limit has to be checked
  // up to the root before anything is written.
  EXPECT_EQ(a.depth(n2), 3);
  EXPECT_EQ(a.parent(other).kind, ParentLink::Kind::Free);
  EXPECT_EQ(a.get(leaf).kind(), expr::Expr::Kind::Literal);
  // A shallower replacement lowers the depths on the path.
  ASSERT_TRUE(a.replace(n1, lit(3)));
  // n1 is now a leaf of depth 1, so n2 drops from 3 to 2. The old child is released and could be
  // used again.
  EXPECT_EQ(a.depth(n2), 2);
  EXPECT_EQ(a.parent(leaf).kind, ParentLink::Kind::Free);
}

TEST_F(ArenaTest, LambdaVariables) {
  const id::VarId v = *arena.new_var("x");
  const id::ExprId coll = add(field(std::nullopt, "tags"));
  const id::ExprId pred = add(field(v, "name"));
  // Storing the lambda records it as the variable's binder, which is what refuses the second
  // lambda below.
  const id::ExprId lam = add(expr::Lambda{expr::LambdaKind::Any, coll, expr::LambdaBinding{v, pred}});
  EXPECT_EQ(arena.var(v).binder, lam);
  const id::ExprId coll2 = add(field(std::nullopt, "t2"));
  const id::ExprId pred2 = add(lit(1));
  EXPECT_EQ(add_err(expr::Lambda{expr::LambdaKind::Any, coll2, expr::LambdaBinding{v, pred2}}),
            BuildError::var_already_bound(v));
  // Replacing the binding lambda itself may bind the same variable again.
  ASSERT_TRUE(arena.replace(lam, expr::Lambda{expr::LambdaKind::All, coll, expr::LambdaBinding{v, pred}}));
  EXPECT_EQ(arena.var(v).binder, lam);
  // Once its lambda is gone the variable is unbound again, though it stays declared.
  ASSERT_TRUE(arena.replace(lam, lit(0)));
  EXPECT_FALSE(arena.var(v).binder);
}

TEST_F(ArenaTest, CopyAndImport) {
  const id::VarId outer = *arena.new_var("o");
  const id::VarId v = *arena.new_var("x");
  const id::ExprId coll = add(field(std::nullopt, "tags"));
  const id::ExprId pv = add(field(v, "a"));
  const id::ExprId po = add(field(outer, "b"));
  const id::ExprId pred = add(expr::Compare{expr::CompareOp::Eq, std::nullopt, pv, po});
  const id::ExprId lam =
      *arena.add_at(expr::Lambda{expr::LambdaKind::Any, coll, expr::LambdaBinding{v, pred}}, expr::Origin::span(3, 9));

  // A variable bound inside the copied tree gets a fresh one with the same name, because a
  // variable may have only one binder. Uses inside the copy are redirected to it.
  const auto copy = arena.copy_subtree(lam);
  ASSERT_TRUE(copy);
  const auto* l = arena.get(*copy).get<expr::Lambda>();
  ASSERT_TRUE(l && l->binding);
  EXPECT_NE(l->binding->var, v);
  EXPECT_EQ(arena.var(l->binding->var).name.view(), "x");
  EXPECT_EQ(arena.var(l->binding->var).binder, *copy);
  EXPECT_EQ(to_string(arena.origin(*copy)), "3..9");
  const auto* cmp = arena.get(l->binding->predicate).get<expr::Compare>();
  EXPECT_EQ(arena.get(cmp->lhs).get<expr::Field>()->var, l->binding->var);
  EXPECT_EQ(arena.get(cmp->rhs).get<expr::Field>()->var, outer);  // bound outside: kept
  EXPECT_EQ(arena.parent(lam).kind, ParentLink::Kind::Free);

  ExprArena other;
  const auto imported = other.import(arena, lam);
  // The lambda's own variable can be recreated in the other arena, but the outer one has no
  // counterpart there, so the import is refused.
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), BuildError::unknown_var(outer));
  EXPECT_FALSE(other.import(arena, id::ExprId{1000}));
  const auto ok = other.import(arena, pv);
  EXPECT_FALSE(ok);  // x is bound outside this tree too
  EXPECT_TRUE(other.import(arena, coll));
}

}  // namespace
}  // namespace velid_webdata_ir::arena
