/*
 * Opens the input of a Check node, pulls its rows one at a time and evaluates the row number and
 * the rules on each. An input, budget or evaluation error returns at once and drops the broken
 * rules gathered so far, so a check failure is reported only once the input has been read to its
 * end.
 */
#include "velid-webdata/residual/check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/program.h"

namespace velid_webdata_residual::check {

namespace {

namespace ir = velid_webdata_ir;
using error::ExecError;

}  // namespace

std::expected<void, ExecError> run_check(const ops::SharedProgram& program, ir::id::PlanId node, ctx::RunCtx& ctx) {
  const auto* n = program->plan->node(node).get<ir::plan::node::Check>();
  if (n == nullptr) return std::unexpected(ExecError::internal(node, "not a Check"));
  auto op = ops::open(program, n->input, ops::CorrEnv{}, ctx);
  if (!op) return std::unexpected(std::move(op).error());
  eval::Evaluator ev(program);
  std::vector<ir::fragment::CheckDetail> details;
  while (true) {
    auto t = (*op)->next(ctx);
    if (!t) return std::unexpected(std::move(t).error());
    if (!*t) break;
    if (auto held = ctx.hold(1, "check input"); !held) return std::unexpected(std::move(held).error());
    const auto row = eval::RowCtx::of((*t)->values);
    // Stays empty when there is no row expression or it yields null.
    std::optional<std::int64_t> number;
    if (n->row) {
      auto v = ev.eval(*n->row, row, ctx);
      if (!v) return std::unexpected(std::move(v).error());
      if (v->kind() == ir::value::Value::Kind::Int64) {
        number = v->as_int64();
      } else if (!v->is_null()) {
        return std::unexpected(
            ExecError::internal(node, "a check row is " + ir::value::debug_string(*v) + ", not an int64"));
      }
    }
    for (const auto& rule : n->rules) {
      auto truth = ev.truth(rule.when, row, ctx);
      if (!truth) return std::unexpected(std::move(truth).error());
      // Reported values are evaluated before the truth is looked at, so an error in one fails the
      // run even on a row that meets the rule.
      std::vector<std::pair<ir::shared_str::SharedStr, ir::value::Value>> params;
      params.reserve(rule.params.size());
      for (const auto& p : rule.params) {
        auto v = ev.eval(p.expr, row, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        params.emplace_back(p.name, std::move(*v));
      }
      if (*truth == cmp::Truth::True) continue;
      details.push_back({number, std::move(params), rule.name, rule.code, rule.target, rule.message, rule.kind});
    }
  }
  (*op).reset();
  if (details.empty()) return {};
  // An empty row number orders below any number, and stability keeps details with equal numbers in
  // input order, then rule order.
  std::stable_sort(
      details.begin(), details.end(),
      [](const ir::fragment::CheckDetail& a, const ir::fragment::CheckDetail& b) { return a.row < b.row; });
  return std::unexpected(ExecError::check_failed(ir::fragment::CheckFailure{std::move(details)}));
}

}  // namespace velid_webdata_residual::check
