// Declared rule checks: a Check node's input rows tested against every rule.
// The check either passes (and yields no rows) or fails once, listing every
// rule each row breaks, rows without a number first, then by row number.
// A rule whose condition is null is not met.
//
//   if (auto r = check::run_check(program, program->root, ctx); !r) return r.error();
//   // r.error().check_failure().details: "unique_name" on row 3, ...
#pragma once

#include <expected>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/ops.h"

namespace velid_webdata_residual::check {

std::expected<void, error::ExecError> run_check(const ops::SharedProgram& program, velid_webdata_ir::id::PlanId node,
                                                ctx::RunCtx& ctx);

}  // namespace velid_webdata_residual::check
