// Expressions for tests and benchmarks, written in the IR text form and
// added to a plan.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_text::testing {

namespace detail {

namespace ir = velid_webdata_ir;

// Copies the tree under `at` into `plan`, children first. The reader shares
// equal sub-trees; in a plan each use is its own node.
inline std::expected<ir::id::ExprId, std::string> copy_tree(ir::plan::Plan& plan, const ir::arena::ExprArena& scratch,
                                                            const std::vector<ir::id::VarId>& vars, ir::id::ExprId at) {
  ir::expr::Expr e = scratch.get(at);
  if (auto* l = e.get<ir::expr::Lambda>(); l != nullptr && l->binding) l->binding->var = vars.at(l->binding->var.value);
  if (auto* f = e.get<ir::expr::Field>(); f != nullptr && f->var) f->var = vars.at(f->var->value);
  std::vector<ir::id::ExprId> kids = e.children();
  for (ir::id::ExprId& k : kids) {
    auto copied = copy_tree(plan, scratch, vars, k);
    if (!copied) return copied;
    k = *copied;
  }
  auto rebuilt = e.with_children(kids);
  if (!rebuilt) return std::unexpected(std::string("a node whose children cannot be replaced"));
  auto added = plan.expr(*rebuilt);
  if (!added) return std::unexpected(added.error().message());
  return *added;
}

}  // namespace detail

// Parses `text` and adds its expression to `plan`, its lambda variables
// declared in the plan afresh. The error names what failed.
inline std::expected<velid_webdata_ir::id::ExprId, std::string> parse_into(velid_webdata_ir::plan::Plan& plan,
                                                                           std::string_view text) {
  namespace ir = velid_webdata_ir;
  ir::arena::ExprArena scratch;
  const auto root = text::parse(scratch, text);
  if (!root) return std::unexpected("parse " + std::string(text) + ": " + root.error().message);
  std::vector<ir::id::VarId> vars;
  for (std::uint32_t v = 0; v < scratch.var_count(); ++v) {
    auto var = plan.new_var(scratch.var(ir::id::VarId{v}).name);
    if (!var) return std::unexpected("declare a variable of " + std::string(text) + ": " + var.error().message());
    vars.push_back(*var);
  }
  auto added = detail::copy_tree(plan, scratch, vars, *root);
  if (!added) return std::unexpected(std::string(text) + ": " + added.error());
  return added;
}

}  // namespace velid_webdata_text::testing
