/*
 * Runs the passes in sequence and turns their findings into either a list of errors or the row
 * types of the plan.
 */
#include "velid-webdata/validate/validate.h"

#include <utility>

#include "velid-webdata/validate/validate_structure.h"

namespace velid_webdata_validate::validate {

std::expected<Validated, std::vector<ValidationError>> validate(const ir::plan::Plan& plan, ir::id::PlanId root,
                                                                const ir::source::SchemaCatalog& schema,
                                                                const ir::exec::CostLimits& limits) {
  // The order returned here is the input of the depth pass, so that pass cannot start on a broken
  // structure.
  auto order = structure(plan.nodes(), plan.arena(), root);
  if (!order) return std::unexpected(std::move(order.error()));
  // The node pass below recurses once per plan level; this bound keeps it shallow.
  if (auto depth = depths(plan.nodes(), plan.arena(), *order, plan.max_depth()); !depth) {
    return std::unexpected(std::vector<ValidationError>{std::move(depth.error())});
  }
  Validator validator(plan, schema, limits);
  validator.node(root, NodePlace::Root);
  // Node findings come first in the list, then parameter types, then expand ids. Row types are
  // handed over only when the list is empty.
  std::vector<ValidationError> errors = validator.take_errors();
  for (auto& e : check_param_types(plan, root)) errors.push_back(std::move(e));
  for (auto& e : check_expand_ids(plan, root)) errors.push_back(std::move(e));
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return Validated(validator.take_row_types());
}

}  // namespace velid_webdata_validate::validate
