// Where each node of a validated plan can run: inside the one backend all of
// its inputs share (Pushed), in the residual evaluator with the reason it
// cannot be pushed (Residual), or anywhere (a Values node). A Filter may be
// split: the conjuncts its backend can run are pushed, the rest stay residual.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/planner/error.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_planner::analyze {

namespace ir = velid_webdata_ir;
using error::PlanError;
using error::Reason;

struct Status {
  enum class Kind : std::uint8_t { Pushed, Residual, Anywhere };
  Kind kind = Kind::Anywhere;
  ir::source::BackendId backend;            // Pushed
  std::set<ir::source::SourceRef> sources;  // Pushed: everything read below, sub-plans included
  Reason reason;                            // Residual

  static Status pushed(ir::source::BackendId b, std::set<ir::source::SourceRef> s) {
    return Status{Kind::Pushed, std::move(b), std::move(s), {}};
  }
  static Status residual(Reason r) { return Status{Kind::Residual, {}, {}, std::move(r)}; }
  static Status anywhere() { return Status{}; }
};

struct Split {
  std::vector<ir::id::ExprId> pushed;    // in predicate order
  std::vector<ir::id::ExprId> residual;  // in predicate order
  Reason reason;                         // of the first residual conjunct
  ir::source::BackendId backend;
};

struct Analysis {
  std::unordered_map<ir::id::PlanId, Status> statuses;
  std::unordered_map<ir::id::PlanId, Split> splits;
  // Query inputs of inserts that run on their own and reach the insert as literal rows.
  std::unordered_set<ir::id::PlanId> cut_inputs;
  // Correlated EXISTS inside pushed work whose backend cannot run correlated
  // sub-queries, with the collation of the decorrelated key comparison.
  std::unordered_map<ir::id::ExprId, std::optional<ir::collation::Collation>> decorrelated;
  // A node the walk never reached is a broken invariant.
  const Status& status(ir::id::PlanId node) const;
  const Split* split(ir::id::PlanId node) const;
};

// Whether the residual evaluator compiles a regex pattern; until it is wired
// in, the default answers "no", which counts as a possible failure.
using RegexCompiles = std::function<bool(std::string_view, ir::expr::RegexSyntax, ir::collation::CaseMode)>;

struct Options {
  std::set<ir::id::ParamId> parameters;
  bool strict_errors = false;
  RegexCompiles regex_compiles;
};

std::expected<Analysis, PlanError> run(const ir::plan::Plan& plan, ir::id::PlanId root,
                                       const velid_webdata_validate::validate::Validated& validated,
                                       const ir::source::SchemaCatalog& schema, const caps::CapsCache& cache,
                                       const Options& options);

// Whether evaluating the expression, or a sub-plan it reaches, may raise.
bool may_fail(const ir::plan::Plan& plan, ir::id::ExprId e, bool residual_mode, const Options& options);

}  // namespace velid_webdata_planner::analyze
