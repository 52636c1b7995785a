// The collation-sensitive operations of a node: what the residual evaluator,
// which compares text by code point, would get wrong for a backend whose
// collation orders or compares text differently.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"

namespace velid_webdata_planner::emit::engine_rule {

namespace ir = velid_webdata_ir;

struct Use {
  ir::collation::Collation collation;
  std::string operation;  // "groupby", "orderby", "eq", "like", a function's name, ...
  std::optional<std::string> member;
  bool cross_backend_ok = false;  // not checked over rows from several backends
  ir::capabilities::ComparisonKind comparison = ir::capabilities::ComparisonKind::Equality;
};

struct Reads {
  std::set<ir::source::SourceRef> sources;
  std::set<ir::source::BackendId> backends;  // the residual backend left out
};

// The node's own uses, then those of its expressions.
void node_uses(const ir::plan::Plan& plan, ir::id::PlanId node, std::vector<Use>& out);
// The last path segment of a field reference.
std::optional<std::string> field_name(const ir::plan::Plan& plan, ir::id::ExprId e);

}  // namespace velid_webdata_planner::emit::engine_rule
