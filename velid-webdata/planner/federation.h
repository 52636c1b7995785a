// Backends may meet only where the plan can join their results: at a Join,
// at an Expand, or where emission planned a semi-join across fragments.
#pragma once

#include <expected>
#include <set>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/error.h"

namespace velid_webdata_planner::federation {

namespace ir = velid_webdata_ir;

std::expected<void, error::PlanError> check(const ir::plan::Plan& plan, ir::id::PlanId root,
                                            const std::set<ir::id::PlanId>& semi_joined);

}  // namespace velid_webdata_planner::federation

namespace velid_webdata_planner::caps {

// The refusal for two backends meeting at a node, naming the sources read on each.
error::PlanError multiple_backends(const velid_webdata_ir::plan::Plan& plan, velid_webdata_ir::id::PlanId node,
                                   const velid_webdata_ir::source::BackendId& a,
                                   const velid_webdata_ir::source::BackendId& b);

}  // namespace velid_webdata_planner::caps
