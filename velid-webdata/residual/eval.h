// The in-memory evaluator's expressions: the value of one expression of a
// prepared program against one row, with SQL's three-valued logic. Junctions,
// lambdas and `in` stop at the first deciding operand and defer evaluation
// errors until none decides, so that the outcome does not depend on operand
// order. Sub-plans run through the operators: uncorrelated ones once per run,
// correlated ones over the leaf rows an index finds for the outer row.
//
//   eval::Evaluator ev(program);
//   auto keep = ev.truth(predicate, eval::RowCtx::of(row), ctx);   // Truth or the error
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/ops.h"
#include "velid-webdata/residual/program.h"

namespace velid_webdata_residual::eval {

namespace ir = velid_webdata_ir;
using RowView = const std::vector<ir::value::Value>*;

// The row an expression reads: one row, a join's two halves (an absent half
// is an outer join's missing side), or none for constant expressions.
struct RowCtx {
  enum class Kind : std::uint8_t { Row, Pair, NoRow };
  Kind kind = Kind::NoRow;
  RowView row = nullptr;
  RowView left = nullptr;
  RowView right = nullptr;
  static RowCtx of(const std::vector<ir::value::Value>& r) { return {Kind::Row, &r, nullptr, nullptr}; }
  static RowCtx pair(RowView l, RowView r) { return {Kind::Pair, nullptr, l, r}; }
  static RowCtx none() { return {}; }
};

using Result = std::expected<ir::value::Value, error::ExecError>;

class Evaluator {
 public:
  explicit Evaluator(const ops::SharedProgram& program) : program_(program) {}

  Result eval(ir::id::ExprId id, const RowCtx& row, ctx::RunCtx& ctx);
  // Null is Unknown; a value other than a boolean or null fails.
  std::expected<cmp::Truth, error::ExecError> truth(ir::id::ExprId id, const RowCtx& row, ctx::RunCtx& ctx);
  // The value where it is held (a literal, or a top-level field of the row),
  // else evaluated into `scratch`.
  std::expected<const ir::value::Value*, error::ExecError> eval_ref(ir::id::ExprId id, const RowCtx& row,
                                                                    ctx::RunCtx& ctx,
                                                                    std::optional<ir::value::Value>& scratch);
  std::expected<ops::OpPtr, error::ExecError> subplan(const ir::expr::SubPlan& sub, const RowCtx& row,
                                                      ctx::RunCtx& ctx);

 private:
  const program::Program& prog() const { return *program_; }
  const ir::expr::Expr& expr(ir::id::ExprId id) const;
  const collate::Coll* coll(ir::id::ExprId id) const;

  // The value of a literal or of a top-level field of a row where it is
  // held; null for anything that must be evaluated.
  const ir::value::Value* borrowed(ir::id::ExprId id, const RowCtx& row) const;
  Result eval_field(ir::id::ExprId id, const RowCtx& row);
  std::expected<cmp::Truth, error::ExecError> compare_truth(ir::id::ExprId id, const ir::expr::Compare& c,
                                                            const RowCtx& row, ctx::RunCtx& ctx);
  std::expected<cmp::Truth, error::ExecError> junction_truth(const std::vector<ir::id::ExprId>& operands, bool is_and,
                                                             const RowCtx& row, ctx::RunCtx& ctx);
  Result eval_in(ir::id::ExprId id, const ir::expr::In& in, const RowCtx& row, ctx::RunCtx& ctx);
  Result eval_match(ir::id::ExprId id, const RowCtx& row, ctx::RunCtx& ctx);
  Result eval_call(ir::id::ExprId id, const ir::expr::Call& call, const RowCtx& row, ctx::RunCtx& ctx);
  Result eval_cast(const ir::expr::Cast& cast, const RowCtx& row, ctx::RunCtx& ctx);
  Result eval_lambda(const ir::expr::Lambda& lambda, const RowCtx& row, ctx::RunCtx& ctx);
  Result eval_subquery(const ir::expr::SubPlan& sub, bool exists, const RowCtx& row, ctx::RunCtx& ctx);

  std::vector<std::pair<ir::id::VarId, ir::value::Value>> vars_;
  const ops::SharedProgram& program_;
};

// The leaf positions, in leaf-row order, whose keys equal the outer row's;
// none for an outer key with a null or NaN part.
std::expected<ops::RowIndexes, error::ExecError> correlated_rows(const program::Program& program,
                                                                 ir::id::PlanId sub_root,
                                                                 const program::Correlation& corr,
                                                                 const std::vector<ir::value::Value>& outer,
                                                                 ctx::RunCtx& ctx);
std::expected<void, error::ExecError> check_in_size(std::uint64_t count, std::uint32_t limit);
// Keeps in `slot` the deferred error that sorts first by text; returns the
// error when it is one that is never deferred.
std::optional<error::ExecError> absorb(std::optional<error::ExecError>& slot, error::ExecError e);
Result descend(const ir::value::Value& v, const std::size_t* positions, std::size_t count);
ir::value::Value row_value(RowView row);

}  // namespace velid_webdata_residual::eval
