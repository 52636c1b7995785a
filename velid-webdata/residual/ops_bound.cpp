// Where the rows a filter can keep begin in an ordered read: a conjunct
// that bounds the first sort key from the side the order starts on rules out
// a leading run of rows.
#include <cstdint>
#include <optional>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/residual/ops.h"

namespace velid_webdata_residual::ops {

namespace {

using ir::value::Value;
using CmpOp = ir::expr::CompareOp;

// The bound a filter's conjunct `column op literal` (or `literal op column`)
// puts on an integer column, as (op with the column on the left, value).
std::optional<std::pair<CmpOp, std::int64_t>> int_bound_on(const program::Program& p, ir::id::ExprId e,
                                                           std::size_t column) {
  const ir::expr::Expr& x = p.plan->arena().get(e);
  // A row is kept only when every conjunct is true.
  if (const auto* t = x.get<ir::expr::IsTrue>()) return int_bound_on(p, t->operand, column);
  if (const auto* a = x.get<ir::expr::And>()) {
    for (const ir::id::ExprId o : a->operands) {
      if (auto b = int_bound_on(p, o, column)) return b;
    }
    return std::nullopt;
  }
  const auto* c = x.get<ir::expr::Compare>();
  if (c == nullptr || (c->op != CmpOp::Gt && c->op != CmpOp::Ge && c->op != CmpOp::Lt && c->op != CmpOp::Le))
    return std::nullopt;
  auto is_column = [&](ir::id::ExprId f) {
    if (p.plan->arena().get(f).kind() != ir::expr::Expr::Kind::Field || f.value >= p.paths.size() || !p.paths[f.value])
      return false;
    const program::FieldPath& path = *p.paths[f.value];
    return path.kind == program::FieldPath::Kind::RowPath && path.positions.size() == 1 && path.positions[0] == column;
  };
  auto int_literal = [&](ir::id::ExprId l) -> std::optional<std::int64_t> {
    const auto* lit = p.plan->arena().get(l).get<ir::expr::Literal>();
    if (lit == nullptr || lit->value.kind() != Value::Kind::Int64) return std::nullopt;
    return lit->value.as_int64();
  };
  if (is_column(c->lhs)) {
    if (auto v = int_literal(c->rhs)) return std::pair{c->op, *v};
  } else if (is_column(c->rhs)) {
    if (auto v = int_literal(c->lhs)) {
      switch (c->op) {
        case CmpOp::Gt: return std::pair{CmpOp::Lt, *v};
        case CmpOp::Ge: return std::pair{CmpOp::Le, *v};
        case CmpOp::Lt: return std::pair{CmpOp::Gt, *v};
        default: return std::pair{CmpOp::Ge, *v};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<RowTest> leading_rows_ruled_out(const program::Program& p, std::span<const ir::id::ExprId> predicates,
                                              const ir::plan::SortKey& key, std::size_t column) {
  for (const ir::id::ExprId e : predicates) {
    const auto bound = int_bound_on(p, e, column);
    if (!bound) continue;
    const auto [op, n] = *bound;
    const bool asc = key.direction == ir::plan::Direction::Asc;
    if (asc ? (op != CmpOp::Gt && op != CmpOp::Ge) : (op != CmpOp::Lt && op != CmpOp::Le)) continue;
    const bool nulls_first = key.nulls == ir::plan::NullsOrder::First;
    return RowTest([column, op = op, n = n, nulls_first](const std::vector<Value>& row) -> std::optional<bool> {
      const Value& v = row[column];
      // A null fails every comparison; it leads only when nulls come first.
      if (v.is_null()) return nulls_first;
      if (v.kind() != Value::Kind::Int64) return std::nullopt;
      const std::int64_t x = v.as_int64();
      switch (op) {
        case CmpOp::Gt: return x <= n;
        case CmpOp::Ge: return x < n;
        case CmpOp::Lt: return x >= n;
        default: return x > n;
      }
    });
  }
  return std::nullopt;
}

}  // namespace velid_webdata_residual::ops
