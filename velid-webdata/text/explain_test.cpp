/*
 * Compares the printed text of plan trees with exact expected strings. Plans come either from
 * plan::Plan, whose add and expr hand back the ids used to link nodes, or from a bare node vector
 * wrapped in a PlanView, which can hold loops and dangling ids. The result is compared whole or
 * cut up by explain_lines. Expected expression text mostly comes from ir_text, so most checks
 * follow the IR text form instead of repeating it.
 */
#include "velid-webdata/text/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_text::explain {
namespace {

namespace plan = ir::plan;
namespace node = ir::plan::node;
namespace expr = ir::expr;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::value::Value;

ir::source::SourceRef orders_set() { return {"Orders", ir::source::BackendId{"sql"}}; }
ir::source::SourceRef lines_set() { return {"Lines", ir::source::BackendId{"sql"}}; }

// Splits at line feeds without keeping them. A last piece that lacks its line feed gets a marker
// appended, so "a\nb" gives "a" and "b<no line feed>", and an equality check on that line fails.
// Empty text gives an empty list.
std::vector<std::string> explain_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ir_text(const plan::Plan& p, ExprId id) { return text::to_string(text::ExprDisplay{p.arena(), id}); }

TEST(PlanExplainer, AScanIsOneLine) {
  plan::Plan p;
  const PlanId scan = *p.add(node::Scan{orders_set()});
  EXPECT_EQ(to_string(PlanExplain::of(p, scan)), "Scan Orders@sql\n");
  EXPECT_EQ(first_line(PlanView::of(p), scan), "Scan Orders@sql");
}

TEST(PlanExplainer, ValuesShowTwentyRowsAndCountTheRest) {
  // 20 rows sit exactly on kValuesRowsShown, where no summary line may appear yet; 25 rows go past
  // it.
  for (const std::size_t rows : {20u, 25u}) {
    plan::Plan p;
    node::Values v;
    v.columns.push_back(ir::source::ColumnDecl::make("n", ir::types::Type::of(ir::types::ScalarType::Kind::Int64)));
    for (std::size_t r = 0; r < rows; ++r) {
      v.rows.push_back({*p.expr(expr::Literal{Value::int64(static_cast<std::int64_t>(r))})});
    }
    // The id is read here because v is moved into the plan on the next line.
    const ExprId first = v.rows[0][0];
    const PlanId id = *p.add(std::move(v));
    const auto lines = explain_lines(to_string(PlanExplain::of(p, id)));
    SCOPED_TRACE(rows);
    EXPECT_EQ(lines[0], "Values (n int64) rows=" + std::to_string(rows));
    EXPECT_EQ(lines[1], "  [" + ir_text(p, first) + "]");
    if (rows == 20) {
      // One header line and 20 rows, with no summary line after them.
      EXPECT_EQ(lines.size(), 21u);
    } else {
      // The header, 20 rows and the summary make 22 lines, and 25 - 20 leaves 5 to sum up. ASSERT
      // ends the test on a wrong count, before lines[21] could be read out of range.
      ASSERT_EQ(lines.size(), 22u);
      EXPECT_EQ(lines[21], "  … 5 more");
    }
  }
}

TEST(PlanExplainer, AnUncheckedLoopStopsPastTheDepthLimit) {
  // Two sorts feeding each other, as a node list read from outside may hold;
  // the plan builder would refuse it.
  const plan::Plan empty;
  // PlanView keeps a reference to this vector, so it has to be a named local that outlives the
  // view.
  std::vector<plan::PlanNode> nodes{node::Sort{PlanId{1}, {}}, node::Sort{PlanId{0}, {}}};
  const PlanView view{nodes, empty.arena(), 3};
  const auto lines = explain_lines(to_string(PlanExplain{view, PlanId{0}}));
  // With a limit of 3, levels 0 to 3 print a Sort each and level 4 prints the marker, which makes
  // five lines. Two blanks a level give 6 before the last Sort and 8 before the marker.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Sort ");
  EXPECT_EQ(lines[3], "      Sort ");
  EXPECT_EQ(lines[4], "        … (deeper than any valid plan)");
}

TEST(PlanExplainer, SharedNodesArePrintedUnderEachParentWithinABound) {
  const plan::Plan empty;
  // The arena is empty, so even id 0 names no expression and prints as "<missing e0>".
  const ExprId none{0};
  // Both sides of the join name node 1, which is stored once and must still be printed twice.
  std::vector<plan::PlanNode> shared{node::Join{plan::JoinKind::Inner, PlanId{1}, PlanId{1}, "a", "b", none},
                                     node::Scan{orders_set()}};
  EXPECT_EQ(to_string(PlanExplain{PlanView{shared, empty.arena(), 8}, PlanId{0}}),
            "Join inner a, b on <missing e0>\n  left: Scan Orders@sql\n  right: Scan Orders@sql\n");

  // A join that is both its own children doubles at every level: the text
  // stops after a bounded number of nodes instead of 2^256 lines.
  std::vector<plan::PlanNode> looped{node::Join{plan::JoinKind::Inner, PlanId{0}, PlanId{0}, "a", "b", none}};
  const std::string text = to_string(PlanExplain{PlanView{looped, empty.arena(), 256}, PlanId{0}});
  const auto lines = explain_lines(text);
  EXPECT_LE(lines.size(), 10002u);
  // The marker is searched for within the last line, since indentation and a label may stand
  // before it.
  EXPECT_NE(lines.back().find("… (cut: more nodes printed than any valid plan holds)"), std::string::npos);
}

TEST(PlanExplainer, MissingNodesAndExpressionsAreMarked) {
  const plan::Plan empty;
  // The list holds just node 0 and the arena nothing. The missing expression is marked inside the
  // Filter line, while the missing child takes an indented line of its own.
  std::vector<plan::PlanNode> nodes{node::Filter{PlanId{7}, ExprId{12}}};
  const std::string text = to_string(PlanExplain{PlanView{nodes, empty.arena(), 8}, PlanId{0}});
  EXPECT_EQ(text, "Filter <missing e12>\n  <missing plan#7>\n");
  EXPECT_EQ(first_line(PlanView{nodes, empty.arena(), 8}, PlanId{3}), "<missing plan#3>");
}

TEST(PlanExplainer, ChildrenAndSubPlansAreLabelledBelowTheirNode) {
  plan::Plan p;
  // Added first, so its id is 0; the expected text below relies on that in "plan#0".
  const PlanId lines_scan = *p.add(node::Scan{lines_set()});
  const ExprId exists = *p.expr(expr::Exists{expr::SubPlan::make(lines_scan)});
  const PlanId orders = *p.add(node::Scan{orders_set()});
  const PlanId filter = *p.add(node::Filter{orders, exists});
  const PlanId right = *p.add(node::Scan{lines_set()});
  const ExprId on = *p.expr(expr::Literal{Value::boolean(true)});
  const PlanId join = *p.add(node::Join{plan::JoinKind::Semi, filter, right, "o", "l", on});
  const std::string filter_line = "Filter " + ir_text(p, exists);
  // The sub-plan is no child of the filter but is reached through its exists expression. It is
  // listed after the real child, at the same level, labelled with its plan id.
  EXPECT_EQ(to_string(PlanExplain::of(p, join)), "Join semi o, l on " + ir_text(p, on) + "\n" +  //
                                                     "  left: " + filter_line + "\n" +           //
                                                     "    Scan Orders@sql\n" +                   //
                                                     "    plan#0: Scan Lines@sql\n" +            //
                                                     "  right: Scan Lines@sql\n");
  EXPECT_NE(filter_line.find("plan#0"), std::string::npos);
}

TEST(PlanExplainer, NodeLinesOfWrites) {
  plan::Plan p;
  const ExprId key = *p.expr(expr::Literal{Value::int64(7)});
  const ExprId take = *p.expr(expr::Literal{Value::int64(5)});
  const PlanId scan = *p.add(node::Scan{orders_set()});
  const PlanId page = *p.add(node::Page{scan, plan::PageWindow::keyset(take, std::nullopt)});
  const PlanId count = *p.add(node::Count{page, plan::CountMode::None});
  // A default EtagSet prints as `*`; one of kind Tags prints its tags joined by commas.
  plan::Precondition any{plan::Precondition::Kind::IfMatch, {}, plan::EtagSet{}};
  plan::Precondition tags{plan::Precondition::Kind::IfMatch, {}, plan::EtagSet{plan::EtagSet::Kind::Tags, {"a", "b"}}};
  const PlanId del_any =
      *p.add(node::Delete{orders_set(), plan::Selector::of_keys({plan::KeyValue{"Id", key, std::nullopt}}), any});
  // The second delete gets a literal of its own instead of sharing `key`, as each use of an
  // expression in a plan is its own node.
  const ExprId key2 = *p.expr(expr::Literal{Value::int64(7)});
  const PlanId del_tags =
      *p.add(node::Delete{orders_set(), plan::Selector::of_keys({plan::KeyValue{"Id", key2, std::nullopt}}), tags});
  // The numbers in the dependency and in the atomic group are positions in the batch's list, not
  // plan ids: {1, 0} prints as "op 1 after op 0" and {0, 1} as "[0 1]".
  const PlanId batch = *p.add(node::Batch{{del_any, del_tags}, {plan::Dependency{1, 0, {}}}, {{0, 1}}});
  // Serves both deletes, because both key literals hold 7 and print alike.
  const std::string k = ir_text(p, key);
  struct Case {
    PlanId id;
    std::string line;
  };
  const Case cases[] = {
      {page, "Page token after=start take=" + ir_text(p, take)},
      {count, "Count none"},
      {del_any, "Delete Orders@sql by key(Id=" + k + ") if-match *"},
      {del_tags, "Delete Orders@sql by key(Id=" + k + ") if-match a,b"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(PlanView::of(p), c.id), c.line);
  EXPECT_EQ(to_string(PlanExplain::of(p, batch)),
            "Batch on-error=stop\n"
            "  op 0: " +
                cases[2].line + "\n" + "  op 1: " + cases[3].line + "\n" +
                "  after: op 1 after op 0\n"
                "  atomic: [0 1]\n");
}

}  // namespace
}  // namespace velid_webdata_text::explain
