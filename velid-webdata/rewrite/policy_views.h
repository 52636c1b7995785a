// Securing the reads a view expansion brought in: each scan the plan did not
// have before is emptied when the caller may not read its set, and otherwise
// gets the full read-site rewrite of its fetch decision (row restrictions,
// hidden fields masked, viewable conditions), like the plan's own scans.
#pragma once

#include <cstdint>
#include <set>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_rewrite::policy {

// The scan nodes reachable from the root, ascending.
std::set<ir::id::PlanId> scans(const ir::plan::Plan& plan, ir::id::PlanId root);
// The number of scans emptied or changed.
Result<std::uint32_t> secure_view_reads(ir::plan::Plan& plan, ir::id::PlanId root,
                                        const std::set<ir::id::PlanId>& leave_alone,
                                        const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
                                        const Context& context);

}  // namespace velid_webdata_rewrite::policy
