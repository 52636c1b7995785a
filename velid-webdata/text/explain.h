// The explain text of a plan: the tree of plan nodes below one root as
// indented lines, one node a line, for people reading diagnostics. Each line
// is two blanks per level, an optional label ("left: ", "plan#3: ", "op 0: "),
// then the node's own text; every line ends with a line feed, the last too.
// Expressions are written in the IR text form (text.h).
//
//   Filter (exists plan#1)
//     Scan Orders@sql
//     plan#1: Scan Lines@sql
//
// The first line is always the root's own line without label or indentation,
// so a report can describe one node by `first_line`. The printer never rejects
// a plan: a missing node or expression is written as "<missing plan#7>" or
// "<missing e12>", and a node list that loops (one that has not been through
// the plan builder) stops one level past the plan's depth limit with
// "… (deeper than any valid plan)". Nothing records which nodes were printed,
// so a node reached through two parents is printed under each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"

namespace velid_webdata_text::explain {

namespace ir = velid_webdata_ir;

// A plan's nodes, arena and nesting limit as the printer reads them. The
// lists are borrowed: the caller keeps them alive while printing.
struct PlanView {
  const std::vector<ir::plan::PlanNode>& nodes;
  const ir::arena::ExprArena& arena;
  std::uint16_t max_depth = ir::plan::Plan::kDefaultMaxDepth;

  static PlanView of(const ir::plan::Plan& plan) { return PlanView{plan.nodes(), plan.arena(), plan.max_depth()}; }
};

// A plan and the root to print; borrowed like PlanView.
struct PlanExplain {
  PlanView plan;
  ir::id::PlanId root;

  static PlanExplain of(const ir::plan::Plan& plan, ir::id::PlanId root) { return {PlanView::of(plan), root}; }
};

// Rows of a Values node printed before the rest is summed up as "… N more".
inline constexpr std::size_t kValuesRowsShown = 20;

// The whole explanation.
std::string to_string(const PlanExplain& explain);
// The node's own line without indentation, label or line feed (the first
// line of its explanation); the missing marker for an id the plan lacks.
std::string first_line(const PlanView& plan, ir::id::PlanId id);

}  // namespace velid_webdata_text::explain
