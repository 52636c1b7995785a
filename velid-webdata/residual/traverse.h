// Hierarchy walks in memory: the descendants or ancestors of a set of start
// nodes, found breadth-first with their distances, and for ordered walks
// ranked depth-first with siblings in a given order. All the work happens at
// open time; the operator returned hands out the finished rows.
//
//   auto op = traverse::open_traverse(program, node, env, ctx);   // rows + distance (+ rank)
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/ops.h"

namespace velid_webdata_residual::traverse {

namespace ir = velid_webdata_ir;

std::expected<ops::OpPtr, error::ExecError> open_traverse(const ops::SharedProgram& program, ir::id::PlanId node,
                                                          const ops::CorrEnv& env, ctx::RunCtx& ctx);

// The first column of the node's row type named `name`, or "no column `{}`"
// at that node.
std::expected<std::size_t, error::ExecError> position(const program::Program& program, ir::id::PlanId node,
                                                      std::string_view name);

// "{message} (limit `limits.{limit}`)".
error::ExecError too_expensive(std::string_view message, std::string_view limit);

}  // namespace velid_webdata_residual::traverse
