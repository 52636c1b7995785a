// Copying a subtree of a plan into new nodes and expressions of the same plan
// (plans are forests, so a second use of a sub-plan needs a copy), and listing
// the nodes reachable from a root, sub-plans inside expressions included.
#pragma once

#include <expected>
#include <unordered_map>
#include <vector>

#include "velid-webdata/ir/plan_builder.h"

namespace velid_webdata_ir::plan {

using VarMap = std::unordered_map<id::VarId, id::VarId>;

// Copies node p and everything it owns; the copy is unowned. Nodes copied
// before an error stay in the plan, unowned; the source is never modified.
std::expected<id::PlanId, PlanBuildError> copy_subtree(Plan& plan, id::PlanId p);

// The two mutually recursive steps of copy_subtree. With a source plan the
// nodes are read from it and added to `plan` (expand ids kept); without one
// the plan copies from itself (fresh expand ids). Copying a proven source's
// tree whole into an empty plan of the same limits, with no variables mapped
// yet, leaves the source's proof on the copy, its nodes renumbered: the copy
// holds the same nodes and expressions under new numbers, so it is valid
// exactly when the source is.
std::expected<id::PlanId, PlanBuildError> copy_plan(Plan& plan, const Plan* source, id::PlanId p, VarMap& vars);
std::expected<id::ExprId, PlanBuildError> copy_expr(Plan& plan, const Plan* source, id::ExprId e, VarMap& vars);

// The root and every node reachable from it, each once, in depth-first pre-order.
std::vector<id::PlanId> reachable(const Plan& plan, id::PlanId root);

}  // namespace velid_webdata_ir::plan
