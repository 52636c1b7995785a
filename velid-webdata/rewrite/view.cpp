/*
 * Swaps view scans for the plans behind them and offers two read-only searches, one through an
 * expression and one down a plan. `expand_views` first walks the whole plan to learn whether it
 * writes and which scans to expand, and only then lets the expander change nodes. Scans that an
 * expansion brings in are therefore not expanded here in turn.
 */
#include "velid-webdata/rewrite/view.h"

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_rewrite::view {

namespace {

using ir::id::PlanId;
using ir::plan::PlanNode;

bool writes(const PlanNode& n) {
  switch (n.kind_of()) {
    case PlanNode::Kind::Insert:
    case PlanNode::Kind::Update:
    case PlanNode::Kind::Delete:
    case PlanNode::Kind::Upsert:
    case PlanNode::Kind::Invoke:
    case PlanNode::Kind::Check:
    case PlanNode::Kind::Batch: return true;
    default: return false;
  }
}

}  // namespace

std::expected<void, ViewError> expand_views(ir::plan::Plan& plan, PlanId root, const ViewExpander& expander,
                                            const ir::source::SchemaCatalog& schema, const ViewContext& context) {
  const std::vector<PlanId> ids = ir::plan::reachable(plan, root);
  bool writing = false;
  for (PlanId id : ids) writing = writing || writes(plan.node(id));
  std::vector<PlanId> selected;
  for (PlanId id : ids) {
    const auto* scan = plan.node(id).get<ir::plan::node::Scan>();
    if (scan == nullptr) continue;
    const bool view = expander.is_view(scan->source);
    if (writing && view) {
      return std::unexpected(
          ViewError::unsupported(ir::source::to_string(scan->source) + " is a view, which a write cannot read"));
    }
    if (view || (context.expand_root && context.root_scan == id)) selected.push_back(id);
  }
  // Reached by a write that reads no view; even a root scan picked through expand_root stays as it
  // is.
  if (writing) return {};
  for (PlanId id : selected) {
    // Copied, since expand may replace the node that holds it.
    const ir::source::SourceRef source = plan.node(id).get<ir::plan::node::Scan>()->source;
    const auto info = schema.source(source);
    // The plan was built from the catalog: a scan of a source it lacks is a fault.
    if (!info) return std::unexpected(ViewError::internal(ir::source::to_string(source) + " is not in the catalog"));
    // The first failure stops the loop, and scans expanded before it stay expanded.
    if (auto r = expander.expand(plan, root, id, info->columns, context); !r) return r;
  }
  return {};
}

bool holds_database_marker(const ir::arena::ExprArena& arena, ir::id::ExprId id) {
  std::vector<ir::id::ExprId> stack{id};
  while (!stack.empty()) {
    const ir::expr::Expr& e = arena.get(stack.back());
    stack.pop_back();
    // The starting expression itself counts too, not just its descendants.
    if (e.kind() == ir::expr::Expr::Kind::Db) return true;
    e.for_each_child([&](ir::id::ExprId c) { stack.push_back(c); });
  }
  return false;
}

std::optional<PlanId> leaf_scan(const ir::plan::Plan& plan, PlanId id) {
  // A plan is a forest of bounded depth, so the chain ends.
  while (plan.node(id).kind_of() != PlanNode::Kind::Scan) {
    const auto children = plan.node(id).children();
    // A node that is not a scan and has no inputs ends the search without a result.
    if (children.empty()) return std::nullopt;
    id = children.front();
  }
  return id;
}

}  // namespace velid_webdata_rewrite::view
