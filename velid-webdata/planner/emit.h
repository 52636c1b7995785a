// Cutting an analysed plan into fragments: a node pushed to a backend takes
// its whole subtree into one fragment of that backend, a residual node stays
// in the residual fragment above and reads its pushed children through Input
// leaves, and a split Filter pushes its pushable conjuncts with its input.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <vector>

#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/analyze.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/planner/error.h"
#include "velid-webdata/planner/summary.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_planner::emit {

namespace ir = velid_webdata_ir;

struct Emitted {
  ir::fragment::FragmentGraph graph;  // the output is fragment 0
  summary::PushdownSummary summary;
  std::set<ir::id::PlanId> semi_joined;  // nodes planned as a semi-join across fragments
};

// Key rows per batch of a restriction by parent keys: the largest power of two
// within both the requested rows and the smallest bound-parameter budget of the
// Scans below the node (60000 when none is declared) over the key row's width.
std::expected<std::uint32_t, error::PlanError> batch_size(const caps::CapsCache& cache, std::uint32_t requested,
                                                          const ir::plan::Plan& plan, ir::id::PlanId node,
                                                          std::uint32_t per_row);

std::expected<Emitted, error::PlanError> run(const ir::plan::Plan& plan, ir::id::PlanId root,
                                             const velid_webdata_validate::validate::Validated& validated,
                                             const analyze::Analysis& analysis, const caps::CapsCache& cache,
                                             const ir::source::SchemaCatalog& schema, std::uint32_t batch_rows);

}  // namespace velid_webdata_planner::emit
