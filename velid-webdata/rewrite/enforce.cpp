#include "velid-webdata/rewrite/enforce.h"

#include <cstdlib>
#include <string>

namespace velid_webdata_rewrite::enforce {

namespace ir = velid_webdata_ir;

bind::Result<std::size_t> bind_submitted_param(ir::plan::Plan& plan, std::string_view value_name, std::uint32_t param,
                                               const ir::types::Type& type) {
  const std::string column = "s." + std::string(value_name);
  std::size_t bound = 0;
  for (std::uint32_t i = 0; i < plan.size(); ++i) {
    const ir::id::PlanId id{i};
    const auto* values = plan.node(id).get<ir::plan::node::Values>();
    if (values == nullptr) continue;
    std::size_t at = values->columns.size();
    for (std::size_t c = 0; c < values->columns.size(); ++c) {
      if (values->columns[c].name.view() == column) {
        at = c;
        break;
      }
    }
    if (at == values->columns.size()) continue;
    // The cells are replaced by new parameter expressions under the node's
    // own id, so every reference to the node reads the parameter.
    ir::plan::node::Values replaced = *values;
    for (auto& row : replaced.rows) {
      if (row.size() <= at) std::abort();  // a Values row holds one cell per column
      auto p = plan.expr(ir::expr::Param{type, ir::id::ParamId{param}});
      if (!p) return std::unexpected(bind::BindError::building(p.error().message()));
      row[at] = *p;
    }
    const std::size_t cells = replaced.rows.size();
    if (auto ok = plan.replace(id, std::move(replaced)); !ok) {
      return std::unexpected(bind::BindError::building(ok.error().message()));
    }
    bound += cells;
  }
  return bound;
}

}  // namespace velid_webdata_rewrite::enforce
