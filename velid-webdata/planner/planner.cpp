/*
 * Turns one validated plan into a fragment graph by running the planning stages in a fixed order,
 * and assigns isolation levels to the finished fragments. A stage that refuses returns its
 * PlanError at once, so a later stage works on what the earlier ones accepted. Capabilities are
 * collected once at the start; analysis and emission read that cache, and the isolation and bound
 * steps read it through Carried.
 */
#include "velid-webdata/planner/planner.h"

#include <cstdio>
#include <cstdlib>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/emit.h"
#include "velid-webdata/planner/federation.h"

namespace velid_webdata_planner {

std::expected<Planned, error::PlanError> Planner::plan(
    const ir::plan::Plan& plan, ir::id::PlanId root,
    const velid_webdata_validate::validate::Validated& validated) const {
  // Checked first because the next test looks the root up in the plan.
  if (!plan.contains(root)) {
    std::fprintf(stderr, "planner: broken invariant: the root is outside its plan\n");
    std::abort();
  }
  // Refused before the cache is filled, so a Batch costs no capability request.
  if (plan.node(root).kind_of() == ir::plan::PlanNode::Kind::Batch) {
    return std::unexpected(error::PlanError::of_node(error::PlanError::Kind::IsBatch, root));
  }
  const caps::CapsCache cache = caps::CapsCache::collect(plan, root, source);
  analyze::Options options{parameters, strict_errors, regex_compiles};
  auto analysis = analyze::run(plan, root, validated, schema, cache, options);
  if (!analysis) return std::unexpected(std::move(analysis.error()));
  auto emitted = emit::run(plan, root, validated, *analysis, cache, schema, batch_rows);
  if (!emitted) return std::unexpected(std::move(emitted.error()));
  // Backends can only meet where the plan reads two or more of them.
  if (cache.backends() > 1) {
    // Needs emission's list of semi-joined nodes, so it cannot run any earlier.
    if (auto f = federation::check(plan, root, emitted->semi_joined); !f) return std::unexpected(std::move(f.error()));
  }
  const caps::Carried carried(cache, source);
  // Edits the fragments in place, hence before the graph check.
  declare_isolation(emitted->graph.fragments, carried);
  if (auto e = emitted->graph.check()) return std::unexpected(error::PlanError::of_graph(*e));
  auto unbounded = bound::check(emitted->graph, carried, unbounded_mode);
  if (!unbounded) return std::unexpected(std::move(unbounded.error()));
  return Planned{std::move(emitted->graph), std::move(emitted->summary), std::move(*unbounded)};
}

void declare_isolation(std::vector<ir::fragment::Fragment>& fragments, const caps::CapabilitySource& source) {
  // Two distinct backends besides the residual one, found without a set.
  const ir::source::BackendId* first = nullptr;
  bool two = false;
  for (const auto& f : fragments) {
    if (f.backend == ir::source::BackendId::residual()) continue;
    if (first == nullptr) {
      first = &f.backend;
    } else if (!(f.backend == *first)) {
      // Fragments on residual, A, A, B: first points at A, the second A changes nothing, and B
      // ends the search.
      two = true;
      break;
    }
  }
  if (!two) return;
  for (auto& f : fragments) {
    if (f.backend == ir::source::BackendId::residual()) continue;
    std::optional<ir::capabilities::IsolationLevel> level;
    for (ir::id::PlanId id : ir::plan::reachable(f.plan, f.root)) {
      const auto* scan = f.plan.node(id).get<ir::plan::node::Scan>();
      if (scan == nullptr) continue;
      const auto caps = source.capabilities(scan->source);
      if (!caps->isolation_levels.empty()) {
        // The strongest level the backend declares.
        level = *caps->isolation_levels.rbegin();
        break;
      }
    }
    // When no Scan declares a level this stores nullopt, which leaves the field empty.
    if (!f.isolation) f.isolation = level;
  }
}

}  // namespace velid_webdata_planner
