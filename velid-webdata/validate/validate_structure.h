// The whole-plan passes of validation, the ones that need no node rule: the
// structure walk (every referenced node and expression exists and the nodes
// form a tree), the depth bound, the parameter-type agreement and the
// uniqueness of expand ids. The structure and depth passes read the node list
// and the arena directly, not a `Plan`, so they judge any list of nodes, also
// one no builder would accept (cycles, shared children, ids past the end).
// None of them recurses.
#pragma once

#include <cstdint>
#include <expected>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/validate/validate_error.h"

namespace velid_webdata_validate::validate {

// Depths of plan nodes by id, as the depth pass records them.
using NodeDepths = std::unordered_map<ir::id::PlanId, std::uint32_t>;

// The nodes reachable from `root` in the order the walk took them (root
// first), or every `MissingNode`, `MissingExpr` and `NotATree` finding. A root
// at or beyond the list gives the single `MissingNode` error at the root.
std::expected<std::vector<ir::id::PlanId>, std::vector<ValidationError>> structure(
    const std::vector<ir::plan::PlanNode>& nodes, const ir::arena::ExprArena& arena, ir::id::PlanId root);

// Each node's depth (a childless node without expressions is 1), computed over
// `order` from its end, so a node is reached after everything below it. The
// first node deeper than `limit` gives the single `PlanTooDeep` error there.
// `order` must come from a successful `structure`.
std::expected<NodeDepths, ValidationError> depths(const std::vector<ir::plan::PlanNode>& nodes,
                                                  const ir::arena::ExprArena& arena,
                                                  const std::vector<ir::id::PlanId>& order, std::uint16_t limit);

// Every expression used by the subtree below `root`, sub-plans of expressions
// included. The plan must have passed `structure`.
std::unordered_set<ir::id::ExprId> subtree_exprs(const ir::plan::Plan& plan, ir::id::PlanId root);

// The parameters among `exprs`, as (id, declared type), in ascending
// expression order.
std::vector<std::pair<ir::id::ParamId, ir::types::Type>> params_in(const ir::plan::Plan& plan,
                                                                   const std::unordered_set<ir::id::ExprId>& exprs);

// One `ParamTypes` error at `root` for each later use of a parameter whose
// type differs from the type of its first use.
std::vector<ValidationError> check_param_types(const ir::plan::Plan& plan, ir::id::PlanId root);

// `SharedExpand` at each reachable `Expand` (in reachable order) whose id an
// earlier one already used.
std::vector<ValidationError> check_expand_ids(const ir::plan::Plan& plan, ir::id::PlanId root);

}  // namespace velid_webdata_validate::validate
