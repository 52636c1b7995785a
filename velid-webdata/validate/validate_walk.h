// Walks of validation over expression trees. Neither recurses: deep trees cost
// work-stack memory, never call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"

namespace velid_webdata_validate::validate {

namespace ir = velid_webdata_ir;

// The number of nodes on the root's longest downward path (a leaf is 1), where
// a node referring to a sub-plan also counts that plan node's recorded depth
// (0 when none is recorded).
std::uint32_t expr_depth(const ir::arena::ExprArena& arena, ir::id::ExprId root,
                         const std::unordered_map<ir::id::PlanId, std::uint32_t>& node_depths);

// Values, native parameters and key selectors must not read the row in scope:
// the report for the first such read, naming the caller's two positions.
std::optional<std::string> constant(const ir::arena::ExprArena& arena, ir::id::ExprId root, std::size_t row,
                                    std::size_t column);

}  // namespace velid_webdata_validate::validate
