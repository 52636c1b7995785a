/*
 * Checks a plan as a whole, held as a flat node list plus an expression arena. `structure` comes
 * first: it bounds-checks ids before following them, and the order it returns feeds `depths`,
 * which goes through it backwards. The later functions take a `Plan` and look ids up without
 * checks of their own. Of these, check_param_types passes the result of subtree_exprs to params_in
 * and compares the types that come out. Findings are collected into a list, except in `depths`,
 * which stops at the first node that is too deep.
 */
#include "velid-webdata/validate/validate_structure.h"

#include <algorithm>
#include <cstddef>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/validate/validate_walk.h"

namespace velid_webdata_validate::validate {

namespace {

using ir::id::ExprId;
using ir::id::PlanId;
using ir::plan::NodeRef;
using ir::plan::PlanNode;

// The plan nodes `node` refers to, directly and through the sub-plans of its
// expressions, in reference order; expression ids past the arena are reported
// and not followed.
std::vector<PlanId> children_of(const PlanNode& node, PlanId at, const ir::arena::ExprArena& arena,
                                std::vector<ValidationError>& errors) {
  std::vector<PlanId> children;
  std::vector<ExprId> stack;
  node.for_each_ref([&](const NodeRef& r) {
    if (r.kind == NodeRef::Kind::Plan) {
      children.push_back(r.plan);
      return;
    }
    // assign also drops entries left over from an earlier reference whose walk stopped at the
    // bound.
    stack.assign(1, r.expr);
    // A well-formed arena is a forest, so no walk takes more entries than it
    // holds; stopping there keeps a malformed one from looping.
    std::size_t taken = 0;
    // The `<=` allows one step more than the arena has entries: a tree of n expressions is
    // finished in n steps, while a cycle ends after n + 1.
    while (!stack.empty() && taken <= arena.size()) {
      const ExprId e = stack.back();
      stack.pop_back();
      ++taken;
      // The check must precede arena.get. The finding goes to the plan node, not to the expression
      // that holds the bad id.
      if (!arena.contains(e)) {
        errors.push_back({at, ValidationErrorKind::missing_expr(e)});
        continue;
      }
      const ir::expr::Expr& x = arena.get(e);
      if (const auto* sub = x.sub_plan()) children.push_back(sub->plan);
      x.for_each_child([&](ExprId c) { stack.push_back(c); });
    }
  });
  return children;
}

}  // namespace

std::expected<std::vector<PlanId>, std::vector<ValidationError>> structure(const std::vector<PlanNode>& nodes,
                                                                           const ir::arena::ExprArena& arena,
                                                                           PlanId root) {
  // The loop below indexes nodes with ids that have already been checked, so the root needs its
  // check here. An empty list fails it for any root.
  if (root.value >= nodes.size()) {
    return std::unexpected(std::vector<ValidationError>{{root, ValidationErrorKind::missing_node(root)}});
  }
  std::vector<ValidationError> errors;
  std::vector<PlanId> order;
  // The root counts as visited from the start, so a reference back to it is caught: with 0 -> 1 ->
  // 0, node 1 gets the not_a_tree finding for 0.
  std::unordered_set<PlanId> visited{root};
  std::vector<PlanId> stack{root};
  while (!stack.empty()) {
    const PlanId at = stack.back();
    stack.pop_back();
    order.push_back(at);
    // children_of finishes its list before any child is judged, so a node's missing expressions
    // come before its missing or shared nodes in errors.
    for (const PlanId child : children_of(nodes[at.value], at, arena, errors)) {
      if (child.value >= nodes.size()) {
        errors.push_back({at, ValidationErrorKind::missing_node(child)});
      } else if (!visited.insert(child).second) {
        errors.push_back({at, ValidationErrorKind::not_a_tree(child)});
      } else {
        // Nodes are marked when pushed, not when popped, so each enters the stack at most once and
        // the loop ends even on a cycle.
        stack.push_back(child);
      }
    }
  }
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return order;
}

std::expected<NodeDepths, ValidationError> depths(const std::vector<PlanNode>& nodes, const ir::arena::ExprArena& arena,
                                                  const std::vector<PlanId>& order, std::uint16_t limit) {
  NodeDepths recorded;
  // A child is pushed only after its parent has gone into order, so parents precede children.
  // Going backwards, the depths of inputs and sub-plans are recorded before the node above needs
  // them.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    std::uint32_t deepest = 0;
    nodes.at(it->value).for_each_ref([&](const NodeRef& r) {
      if (r.kind == NodeRef::Kind::Plan) {
        if (const auto d = recorded.find(r.plan); d != recorded.end()) deepest = std::max(deepest, d->second);
      } else {
        // Sub-plans count through recorded: an `exists` over a plan of depth 4 is 5 deep, which
        // makes this node at least 6.
        deepest = std::max(deepest, expr_depth(arena, r.expr, recorded));
      }
    });
    const std::uint32_t depth = deepest + 1;
    if (depth > limit) return std::unexpected(ValidationError{*it, ValidationErrorKind::plan_too_deep(limit)});
    recorded[*it] = depth;
  }
  return recorded;
}

// The plans stack has no visited set, so the loop ends only because the nodes form a tree.
std::unordered_set<ExprId> subtree_exprs(const ir::plan::Plan& plan, PlanId root) {
  std::unordered_set<ExprId> found;
  std::vector<PlanId> plans{root};
  std::vector<ExprId> exprs;
  while (!plans.empty()) {
    const PlanId at = plans.back();
    plans.pop_back();
    plan.node(at).for_each_ref([&](const NodeRef& r) {
      if (r.kind == NodeRef::Kind::Plan) {
        plans.push_back(r.plan);
        return;
      }
      exprs.assign(1, r.expr);
      while (!exprs.empty()) {
        const ExprId e = exprs.back();
        exprs.pop_back();
        // found doubles as the visited set: an expression met again is skipped, its children and
        // sub-plan having been queued the first time.
        if (!found.insert(e).second) continue;
        const ir::expr::Expr& x = plan.arena().get(e);
        // The sub-plan is only queued here; its expressions are gathered when the outer loop takes
        // it.
        if (const auto* sub = x.sub_plan()) plans.push_back(sub->plan);
        x.for_each_child([&](ExprId c) { exprs.push_back(c); });
      }
    });
  }
  return found;
}

std::vector<std::pair<ir::id::ParamId, ir::types::Type>> params_in(const ir::plan::Plan& plan,
                                                                   const std::unordered_set<ExprId>& exprs) {
  std::vector<ExprId> sorted(exprs.begin(), exprs.end());
  // A set has no fixed iteration order. Sorting makes the result repeatable and settles which use
  // of a parameter is the first: the one with the lowest expression id.
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<ir::id::ParamId, ir::types::Type>> params;
  for (const ExprId e : sorted) {
    if (const auto* p = plan.arena().get(e).get<ir::expr::Param>()) params.emplace_back(p->id, p->type);
  }
  return params;
}

std::vector<ValidationError> check_param_types(const ir::plan::Plan& plan, PlanId root) {
  std::vector<ValidationError> errors;
  // Most plans have no parameters at all: one pass over the arena says so.
  const ir::arena::ExprArena& arena = plan.arena();
  bool any = false;
  // This looks at the whole arena, including expressions that are not below root, so a hit only
  // means that the exact walk is needed.
  for (std::uint32_t i = 0; !any && i < arena.size(); ++i) any = arena.get(ExprId{i}).get<ir::expr::Param>() != nullptr;
  if (!any) return errors;
  std::unordered_map<ir::id::ParamId, ir::types::Type> first;
  for (auto& [param, type] : params_in(plan, subtree_exprs(plan, root))) {
    const auto [it, inserted] = first.try_emplace(param, type);
    // The first type stays in the map after a mismatch: uses typed int64, string, int64 give one
    // error, while int64, string, string give two.
    if (!inserted && !(it->second == type)) {
      // try_emplace received type as an lvalue, so moving from it now leaves the map's entry
      // intact.
      errors.push_back({root, ValidationErrorKind::param_types(param, it->second, std::move(type))});
    }
  }
  return errors;
}

std::vector<ValidationError> check_expand_ids(const ir::plan::Plan& plan, PlanId root) {
  std::vector<ValidationError> errors;
  std::unordered_set<ir::plan::ExpandId> seen;
  for (const PlanId at : ir::plan::reachable(plan, root)) {
    // The insert has to stay behind the null check, as ex->id exists only for an Expand.
    if (const auto* ex = plan.node(at).get<ir::plan::node::Expand>(); ex != nullptr && !seen.insert(ex->id).second) {
      errors.push_back({at, ValidationErrorKind::shared_expand(ex->id)});
    }
  }
  return errors;
}

}  // namespace velid_webdata_validate::validate
