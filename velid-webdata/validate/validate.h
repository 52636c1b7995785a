// Plan validation: whether a plan rooted at one node may be planned and run,
// and the row type of every node below that root. Runs in passes: the
// structure (every id exists, the nodes form a tree), the depth bound, every
// node by the rule of its kind, then parameter types and expand ids. A pass
// that finds anything before the node pass ends validation there; from the
// node pass on every finding is collected, so one call reports them all.
//
//   auto v = validate(plan, root, schema, limits);
//   if (!v) for (const auto& e : v.error()) log(to_string(e));  // "plan#3: ..."
//   else v->row_type(root)                                      // the root's row
//
// The plan is not changed. The planner and the executor read row types only
// through `Validated::row_type`.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/validate/validate_error.h"
#include "velid-webdata/validate/validator.h"

namespace velid_webdata_validate::validate {

class Validated {
 public:
  explicit Validated(RowTypes rows) : rows_(std::move(rows)) {}
  // None for a node the validation did not reach.
  std::optional<ir::source::RowType> row_type(ir::id::PlanId id) const {
    const auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  const RowTypes& row_types() const { return rows_; }

 private:
  RowTypes rows_;
};

std::expected<Validated, std::vector<ValidationError>> validate(const ir::plan::Plan& plan, ir::id::PlanId root,
                                                                const ir::source::SchemaCatalog& schema,
                                                                const ir::exec::CostLimits& limits);

}  // namespace velid_webdata_validate::validate
