/*
 * Answers two questions about one expression tree with explicit stacks: how deep it is, and
 * whether it reads the row in scope. `expr_depth` works from the leaves up and takes sub-plan
 * depths from the map it is given, which the caller must have filled beforehand. `constant` stops
 * at the first offending field and does not look into sub-plans.
 */
#include "velid-webdata/validate/validate_walk.h"

#include <utility>
#include <vector>

namespace velid_webdata_validate::validate {

std::uint32_t expr_depth(const ir::arena::ExprArena& arena, ir::id::ExprId root,
                         const std::unordered_map<ir::id::PlanId, std::uint32_t>& node_depths) {
  // A leaf (a literal, a field, a parameter) is one deep; long value lists
  // are made of them.
  const ir::expr::Expr& top = arena.get(root);
  if (top.sub_plan() == nullptr) {
    bool leaf = true;
    top.for_each_child([&](ir::id::ExprId) { leaf = false; });
    if (leaf) return 1;
  }
  std::unordered_map<ir::id::ExprId, std::uint32_t> memo;
  // Each entry is taken twice: with false it puts itself back as true beneath its children, and
  // with true it finds their depths in memo.
  std::vector<std::pair<ir::id::ExprId, bool>> stack{{root, false}};
  while (!stack.empty()) {
    const auto [id, expanded] = stack.back();
    stack.pop_back();
    const ir::expr::Expr& node = arena.get(id);
    if (!expanded) {
      stack.emplace_back(id, true);
      node.for_each_child([&](ir::id::ExprId child) {
        if (!memo.contains(child)) stack.emplace_back(child, false);
      });
      continue;
    }
    std::uint32_t depth = 0;
    if (const auto* sub = node.sub_plan()) {
      // The sub-plan competes with the children for the maximum: with a child 4 deep and a
      // sub-plan recorded as 7, the node is 8.
      if (const auto it = node_depths.find(sub->plan); it != node_depths.end()) depth = it->second;
    }
    node.for_each_child([&](ir::id::ExprId child) {
      if (const auto it = memo.find(child); it != memo.end()) depth = std::max(depth, it->second);
    });
    memo[id] = depth + 1;
  }
  const auto it = memo.find(root);
  return it == memo.end() ? 1 : it->second;
}

std::optional<std::string> constant(const ir::arena::ExprArena& arena, ir::id::ExprId root, std::size_t row,
                                    std::size_t column) {
  std::vector<ir::id::ExprId> stack{root};
  while (!stack.empty()) {
    const ir::id::ExprId id = stack.back();
    stack.pop_back();
    const ir::expr::Expr& node = arena.get(id);
    // A field with var set reads a bound variable such as the `x` of an `any`, not the row, and is
    // allowed.
    if (const auto* f = node.get<ir::expr::Field>(); f != nullptr && !f->var) {
      return "cell [" + std::to_string(row) + "][" + std::to_string(column) +
             "] refers to a row field; cells must be constant";
    }
    node.for_each_child([&](ir::id::ExprId child) { stack.push_back(child); });
  }
  return std::nullopt;
}

}  // namespace velid_webdata_validate::validate
