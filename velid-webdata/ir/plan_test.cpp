/*
 * Checks plan nodes on their own, with no Plan to hold them: which plans and expressions a node
 * refers to, in what order they are visited, and how the small types print. Nodes store only ids,
 * so the numbers are made up and distinct, which makes a wrong order or a missing reference show
 * in the lists. The order matters to callers, since copying a subtree adds new nodes and
 * expressions as it visits them.
 */
#include "velid-webdata/ir/plan.h"

#include <gtest/gtest.h>

namespace velid_webdata_ir::plan {
namespace {

id::ExprId e(std::uint32_t n) { return id::ExprId{n}; }
id::PlanId p(std::uint32_t n) { return id::PlanId{n}; }

// Puts plan and expression references into one list of printed ids, so that their order relative
// to each other can be compared, which children() and exprs() alone can't show.
std::vector<std::string> refs(const PlanNode& n) {
  std::vector<std::string> out;
  n.for_each_ref(
      [&](NodeRef r) { out.push_back(r.kind == NodeRef::Kind::Plan ? to_string(r.plan) : to_string(r.expr)); });
  return out;
}

TEST(PlanNode, KindNames) {
  const source::SourceRef t{"t", source::BackendId{"mem"}};
  for (auto pre :
       {std::optional<Precondition>{}, std::optional<Precondition>{Precondition{Precondition::Kind::If, e(1), {}}},
        std::optional<Precondition>{Precondition{Precondition::Kind::IfMatch, {}, {}}},
        std::optional<Precondition>{Precondition{Precondition::Kind::IfNoneMatch, {}, {}}}}) {
    // The kind name is the same with no precondition and with each of the three kinds.
    const PlanNode u = node::Update{t, Selector::of_keys({}), {}, {}, pre, Returning::Full};
    EXPECT_EQ(u.kind(), "Update");
  }
  EXPECT_EQ(PlanNode(node::Batch{}).kind(), "Batch");
  EXPECT_EQ(PlanNode(node::Scan{t}).kind(), "Scan");
}

TEST(PlanNode, PageAndTraverseReferences) {
  const PlanNode keyset = node::Page{p(0), PageWindow::keyset(e(4), std::nullopt)};
  EXPECT_EQ(keyset.exprs(), std::vector<id::ExprId>{e(4)});
  // The values to resume after are visited before the page size, although the size is the first
  // argument. Without them, as above, the size is the only reference.
  const PlanNode keyset_after = node::Page{p(0), PageWindow::keyset(e(4), std::vector<id::ExprId>{e(1), e(2)})};
  EXPECT_EQ(keyset_after.exprs(), (std::vector<id::ExprId>{e(1), e(2), e(4)}));
  const PlanNode offset = node::Page{p(0), PageWindow::offset(e(3), std::nullopt)};
  EXPECT_EQ(offset.exprs(), std::vector<id::ExprId>{e(3)});

  TraverseSpec spec;
  const PlanNode tr = node::Traverse{p(1), p(2), e(7), spec};
  EXPECT_EQ(tr.exprs(), std::vector<id::ExprId>{e(7)});
  EXPECT_EQ(tr.children(), (std::vector<id::PlanId>{p(1), p(2)}));
  // Sort keys inside the optional rank are references too. With the separate expression left out,
  // e8 and e9 are all that remain, in key order.
  spec.rank = TraverseRank{TreeOrder::Pre,
                           {SortKey{e(8), Direction::Asc, NullsOrder::First, std::nullopt},
                            SortKey{e(9), Direction::Asc, NullsOrder::First, std::nullopt}},
                           "r"};
  const PlanNode ranked = node::Traverse{p(1), p(2), std::nullopt, spec};
  EXPECT_EQ(ranked.exprs(), (std::vector<id::ExprId>{e(8), e(9)}));
}

TEST(PlanNode, ChildrenOfWrites) {
  const source::SourceRef t{"t", source::BackendId{"mem"}};
  EXPECT_TRUE(PlanNode(node::Invoke{ActionRef{"a", {}}, {}, {}, std::nullopt}).children().empty());
  EXPECT_EQ(PlanNode(node::Batch{{p(1), p(2), p(3)}, {}, {}, OnError::Stop}).children(),
            (std::vector<id::PlanId>{p(1), p(2), p(3)}));
  // The main input comes first, then the nested inserts in list order.
  const PlanNode ins = node::Insert{
      t, p(5), {NestedInsert{source::NavRef{}, 0, p(6)}, NestedInsert{source::NavRef{}, 1, p(7)}}, Returning::Keys};
  EXPECT_EQ(ins.children(), (std::vector<id::PlanId>{p(5), p(6), p(7)}));
  EXPECT_TRUE(ins.exprs().empty());
  const PlanNode del = node::Delete{t, Selector::of_keys({}), std::nullopt};
  EXPECT_TRUE(del.exprs().empty());
  // Selector keys come before assigned values, and the precondition's expression comes last.
  const PlanNode upd = node::Update{t,  Selector::of_keys({KeyValue{"id", e(1), {}}}),  {NamedExpr{"a", e(2)}},
                                    {}, Precondition{Precondition::Kind::If, e(3), {}}, Returning::Full};
  EXPECT_EQ(upd.exprs(), (std::vector<id::ExprId>{e(1), e(2), e(3)}));
}

TEST(PlanNode, VisitingOrder) {
  EXPECT_EQ(refs(node::Join{JoinKind::Inner, p(1), p(2), "l", "r", e(3)}),
            (std::vector<std::string>{"plan#1", "plan#2", "e3"}));
  // Plans do not always come first: the arguments of an Invoke are visited before its optional
  // input.
  EXPECT_EQ(refs(node::Invoke{ActionRef{"a", {}}, {NamedExpr{"x", e(1)}, NamedExpr{"y", e(2)}}, {}, p(4)}),
            (std::vector<std::string>{"e1", "e2", "plan#4"}));
  CheckRule rule{"r", "c", CheckKind::Invalid, e(2), {NamedExpr{"v", e(3)}}, {}, {}};
  // Each rule gives its condition and then its arguments; the node's own last expression follows
  // after the rules.
  EXPECT_EQ(refs(node::Check{p(1), {rule}, e(9)}), (std::vector<std::string>{"plan#1", "e2", "e3", "e9"}));
  Measure m{"m", AggFunc{}, e(5), e(6), {SortKey{e(7), Direction::Asc, NullsOrder::First, std::nullopt}}, false, {}};
  // Group keys precede measures, and a measure's sort keys follow its two direct expressions.
  EXPECT_EQ(refs(node::Aggregate{p(0), {GroupKey{"k", e(4), {}}}, {m}}),
            (std::vector<std::string>{"plan#0", "e4", "e5", "e6", "e7"}));
  EXPECT_EQ(refs(node::Window{p(0),
                              {PartitionKey{e(1), {}}},
                              {SortKey{e(2), Direction::Asc, NullsOrder::First, std::nullopt}},
                              {WindowFunction{"w", {}, e(3)}}}),
            (std::vector<std::string>{"plan#0", "e1", "e2", "e3"}));
  // Rows are walked one after another, not column by column.
  EXPECT_EQ(refs(node::Values{{}, {{e(1), e(2)}, {e(3), e(4)}}}), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
  // Both walks visit the same references in the same order.
  PlanNode n = node::Check{p(1), {rule}, e(9)};
  std::vector<std::string> seen;
  n.for_each_ref_mut([&](NodeRefMut r) {
    seen.push_back(r.kind == NodeRef::Kind::Plan ? to_string(*r.plan) : to_string(*r.expr));
    // The expression pointer is null for a plan reference, hence the test. The old number is
    // recorded before the change, so the list keeps e2, e3 and e9 while the node itself ends with
    // e102, e103 and e109.
    if (r.expr) r.expr->value += 100;
  });
  // Compared with a newly built node, because n has already been changed by the walk.
  EXPECT_EQ(seen, refs(node::Check{p(1), {rule}, e(9)}));
  EXPECT_EQ(n.exprs(), (std::vector<id::ExprId>{e(102), e(103), e(109)}));
}

TEST(PlanNode, SmallTypes) {
  EXPECT_EQ(to_string(InputId{3}), "input#3");
  EXPECT_EQ(to_string(ExpandId{2}), "expand#2");
  EXPECT_EQ(to_string(PlanOwner::of_node(p(3))), "plan#3");
  EXPECT_EQ(to_string(PlanOwner::of_expr(e(5))), "expression e5");
  // The debug form spells out the wrapping types, where to_string gives the short form used in
  // messages.
  EXPECT_EQ(debug_string(PlanOwner::of_expr(e(5))), "Expr(ExprId(5))");
  EXPECT_EQ((AggFunc{AggFunc::Kind::Concat, ","}).debug_string(), "Concat { separator: \",\" }");
  EXPECT_EQ((WindowFunc{WindowFunc::Kind::Lag, {}, 2}).debug_string(), "Lag { offset: 2 }");
  EXPECT_EQ(KeyValue::with_collation(KeyValue{"k", e(1), {}}, collation::Collation::codepoint()).collation,
            collation::Collation::codepoint());
  // Copies share names.
  const SearchQuery q{SearchQuery::Kind::Text, SearchSyntax::Plain, "q", {}, {}, {}, {}};
  const PlanNode s = node::Search{p(0), q, "score"};
  const PlanNode s2 = s;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_TRUE(s2.get<node::Search>()->query->query.same(s.get<node::Search>()->query->query));
  // The query objects have different addresses, so each node has its own even though the text
  // inside is shared.
  EXPECT_NE(&*s2.get<node::Search>()->query, &*s.get<node::Search>()->query);
}

}  // namespace
}  // namespace velid_webdata_ir::plan
