// The planner entry: one validated plan, seen from one root, becomes a
// fragment graph (pieces run inside one backend each and pieces run by the
// residual evaluator, joined by input bindings), with the placement of every
// node. The planner keeps no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/analyze.h"
#include "velid-webdata/planner/bound.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/planner/error.h"
#include "velid-webdata/planner/summary.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_planner {

namespace ir = velid_webdata_ir;

struct Planned {
  ir::fragment::FragmentGraph graph;
  summary::PushdownSummary summary;
  std::vector<bound::Unbounded> unbounded;  // empty when the bound check is off
};

struct Planner {
  const caps::CapabilitySource& source;
  const ir::source::SchemaCatalog& schema;
  std::set<ir::id::ParamId> parameters;
  std::uint32_t batch_rows = 1;
  std::uint8_t unbounded_mode = 0;
  bool strict_errors = false;
  analyze::RegexCompiles regex_compiles;

  std::expected<Planned, error::PlanError> plan(const ir::plan::Plan& plan, ir::id::PlanId root,
                                                const velid_webdata_validate::validate::Validated& validated) const;
};

// With fragments on two or more backends, each non-residual fragment that has
// no isolation yet takes the level of its first Scan whose source declares one.
void declare_isolation(std::vector<ir::fragment::Fragment>& fragments, const caps::CapabilitySource& source);

}  // namespace velid_webdata_planner
