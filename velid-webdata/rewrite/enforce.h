// Submitted values of a compiled rule check turned into parameters, so one
// check plan runs again with other values.
//
//   auto n = enforce::bind_submitted_param(plan, "price", 0x1000000, price_type);
//   // every "s.price" cell of every Values node now reads parameter 0x1000000
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/rewrite/bind.h"

namespace velid_webdata_rewrite::enforce {

// The number of cells bound; 0 leaves the plan as it was.
bind::Result<std::size_t> bind_submitted_param(velid_webdata_ir::plan::Plan& plan, std::string_view value_name,
                                               std::uint32_t param, const velid_webdata_ir::types::Type& type);

}  // namespace velid_webdata_rewrite::enforce
