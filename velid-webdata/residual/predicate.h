// A filter's predicate laid out for testing many rows: comparisons between
// top-level columns, constants, integer arithmetic of the two (`Id mod 10`)
// and a column's `tolower`, `contains` of a column and a constant, each
// possibly under `istrue`, and the `and`/`or` junctions over them,
// read the row where it is held, without the evaluator's per-expression
// dispatch or a value for each truth. Anything else in the predicate is asked
// of the evaluator, so the outcome (truths, deferred errors and which one is
// reported) is the evaluator's own.
//
//   const predicate::Predicate keep(program, filter.predicate);
//   auto t = keep.test(row, evaluator, ctx);   // Truth or the error
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/program.h"

namespace velid_webdata_residual::predicate {

namespace ir = velid_webdata_ir;

namespace internal {
// A comparison decided without `cmp::compare`, or Slow.
enum class Quick : std::uint8_t { False, Unknown, True, Slow };
// An operand read as an integer: one, null, or Slow (only the evaluator can say).
enum class Num : std::uint8_t { Int, Null, Slow };
}  // namespace internal

class Predicate {
 public:
  // `program` must outlive the predicate: constants and collations are
  // referred to where the program holds them.
  Predicate(const program::Program& program, ir::id::ExprId root);

  // The predicate's truth for `row`; `ev` evaluates what was not laid out
  // and must be an evaluator of the same program.
  std::expected<cmp::Truth, error::ExecError> test(const std::vector<ir::value::Value>& row, eval::Evaluator& ev,
                                                   ctx::RunCtx& ctx) const;

  // How many of the predicate's parts are laid out (tests use it to know a
  // fast path is taken).
  std::size_t laid_out() const { return laid_out_; }

  // The columns whose texts the laid-out comparisons read (a scan may fetch
  // them ahead), each once.
  std::vector<std::size_t> text_columns() const;

 private:
  // A column by position, or a constant.
  struct Plain {
    const ir::value::Value* constant = nullptr;
    std::size_t column = 0;
  };
  // One step of integer arithmetic in postfix order: a plain operand, or an
  // operation on the two values before it.
  struct Step {
    bool is_op = false;
    ir::expr::ArithOp op = ir::expr::ArithOp::Add;
    Plain leaf;
  };
  // The most steps an operand's arithmetic is laid out with.
  static constexpr std::size_t kMaxSteps = 16;
  // A plain operand, integer arithmetic of plain operands, or a plain
  // operand lower-cased.
  struct Operand : Plain {
    bool arith = false;
    bool lower = false;
    std::vector<Step> steps;  // arith
  };
  struct Node {
    // Contains: `contains(lhs, rhs)` under `coll`.
    enum class Kind : std::uint8_t { Compare, Contains, And, Or, Other };
    Kind kind = Kind::Other;
    ir::id::ExprId expr;
    ir::expr::CompareOp op = ir::expr::CompareOp::Eq;
    Operand lhs;
    Operand rhs;
    const collate::Coll* coll = nullptr;
    // Under `istrue`: an unknown truth is false (`expr` is the `istrue`).
    bool is_true = false;
    std::vector<std::size_t> children;
  };
  // The plain operand where it is held; none for a row narrower than its type.
  static const ir::value::Value* held(const Plain& p, const std::vector<ir::value::Value>& row) {
    if (p.constant != nullptr) return p.constant;
    return p.column < row.size() ? &row[p.column] : nullptr;
  }
  static bool decided_here(const Node& n) { return n.kind == Node::Kind::Compare || n.kind == Node::Kind::Contains; }

  static internal::Quick quick_node(const Node& n, const std::vector<ir::value::Value>& row);
  static internal::Quick quick_lowered(const Node& n, const std::vector<ir::value::Value>& row);
  static internal::Quick quick_contains(const Node& n, const std::vector<ir::value::Value>& row);
  bool lay_out_leaf(const program::Program& program, ir::id::ExprId id, Node& n) const;
  // The operand's value for `row`, in `scratch` when computed; none when only
  // the evaluator can say.
  static const ir::value::Value* value_of(const Operand& o, const std::vector<ir::value::Value>& row,
                                          ir::value::Value& scratch);
  // The operand as an integer (`out` when Int), without making a value.
  static internal::Num num_of(const Operand& o, const std::vector<ir::value::Value>& row, std::int64_t& out);
  // A comparison with integer arithmetic on a side, decided on integers.
  static internal::Quick quick_ints(const Node& n, const std::vector<ir::value::Value>& row);
  bool plain(const program::Program& program, ir::id::ExprId id, Plain& out) const;
  static std::expected<cmp::Truth, error::ExecError> slow_compare(const Node& n,
                                                                  const std::vector<ir::value::Value>& row,
                                                                  eval::Evaluator& ev, ctx::RunCtx& ctx);
  std::size_t lay_out(const program::Program& program, ir::id::ExprId id, std::size_t depth);
  bool operand(const program::Program& program, ir::id::ExprId id, Operand& out) const;
  bool arith_steps(const program::Program& program, ir::id::ExprId id, std::vector<Step>& steps) const;
  std::expected<cmp::Truth, error::ExecError> test_node(std::size_t at, const std::vector<ir::value::Value>& row,
                                                        eval::Evaluator& ev, ctx::RunCtx& ctx) const;

  std::vector<Node> nodes_;
  std::size_t root_ = 0;
  std::size_t laid_out_ = 0;
  // The root is a comparison, or a junction of comparisons only.
  bool flat_ = false;
};

}  // namespace velid_webdata_residual::predicate
