// Literal rows written into the plan, and vector search: the input rows with
// a similarity score appended (ranking is left to a Sort above).
#include <cassert>
#include <cmath>
#include <string>

#include "velid-webdata/ir/decimal.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/ops.h"
#include "velid-webdata/residual/table_rows.h"

namespace velid_webdata_residual::ops {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::value::Value;

// A cell that is no collection, holds something other than numbers or differs in length from the
// query ends the read with an error; such a row is neither skipped nor given a low score.
class VectorOp final : public Op {
 public:
  VectorOp(std::vector<double> query, OpPtr child, std::size_t column, ir::plan::VectorMetric metric)
      : query_(std::move(query)), child_(std::move(child)), column_(column), metric_(metric) {}

  Next next(ctx::RunCtx& ctx) override {
    auto row = child_->next(ctx);
    if (!row || !*row) return row;
    Tup& t = **row;
    // A row too short for the column reads as null, which the check below refuses.
    const Value& cell = column_ < t.values.size() ? t.values[column_] : null_;
    if (cell.kind() != Value::Kind::Collection) {
      return std::unexpected(ExecError::eval("vector search over a " + cmp::type_name(cell) + " value"));
    }
    auto r = as_vector(cell.as_collection().items());
    if (!r) return std::unexpected(std::move(r).error());
    // score walks both vectors by the same index, so the lengths must agree before it is called.
    if (r->size() != query_.size()) {
      return std::unexpected(ExecError::eval("vector of " + std::to_string(r->size()) +
                                             " dimensions searched with a query of " + std::to_string(query_.size())));
    }
    // cell refers into t.values, and this append may move the storage, so cell must not be used
    // after it. The score comes from r, a separate copy.
    t.values.push_back(Value::dbl(score(*r)));
    return row;
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx& ctx) override { return child_->finish_count(ctx); }

 private:
  // A larger score is a closer match for every metric.
  double score(const std::vector<double>& r) const {
    using M = ir::plan::VectorMetric;
    // One pass gathers the sums for all metrics. For r = {1, 2} and a query of {3, 4}, dot is 11,
    // rr 5, qq 25 and dist 8, so Cosine gives about 0.98, DotProduct 11 and Euclidean about -2.83.
    double dot = 0;
    double rr = 0;
    double qq = 0;
    double dist = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      dot += r[i] * query_[i];
      rr += r[i] * r[i];
      qq += query_[i] * query_[i];
      const double d = r[i] - query_[i];
      dist += d * d;
    }
    switch (metric_) {
      case M::Cosine: return dot / (std::sqrt(rr) * std::sqrt(qq));
      case M::DotProduct: return dot;
      // Negated because a smaller distance is the closer match.
      case M::Euclidean: return -std::sqrt(dist);
    }
    return dot;
  }

  std::vector<double> query_;
  OpPtr child_;
  std::size_t column_;
  ir::plan::VectorMetric metric_;
  Value null_;
};

}  // namespace

// The result has as many numbers as there are items, in the same order, or there is an error:
// dropping an element would shift the later dimensions. Integers beyond 2^53 can lose precision in
// the conversion.
std::expected<std::vector<double>, ExecError> as_vector(const std::vector<Value>& items) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const Value& v : items) {
    switch (v.kind()) {
      case Value::Kind::Double: out.push_back(v.as_double()); break;
      case Value::Kind::Int64: out.push_back(static_cast<double>(v.as_int64())); break;
      case Value::Kind::Decimal: out.push_back(ir::decimal::to_f64(v.as_decimal())); break;
      default: return std::unexpected(ExecError::eval("vector search over a collection with a null or non-number"));
    }
  }
  return out;
}

// The cells are evaluated once, while the operator is opened, so an error in one of them surfaces
// here and not on a later read. They are evaluated without a row, as there is no input to refer
// to.
std::expected<OpPtr, ExecError> open_values(const SharedProgram& program, PlanId id, ctx::RunCtx& ctx) {
  const auto* v = program->plan->node(id).get<node::Values>();
  assert(v != nullptr && "open_values opens Values nodes");
  eval::Evaluator ev(program);
  store::Rows rows;
  rows.reserve(v->rows.size());
  for (const auto& cells : v->rows) {
    store::Row row;
    // Cells without a matching column have no type to be fitted to and are ignored: three cells
    // under two columns give a row of two.
    const std::size_t n = std::min(cells.size(), v->columns.size());
    row.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
      auto value = ev.eval(cells[c], eval::RowCtx::none(), ctx);
      if (!value) return std::unexpected(std::move(value).error());
      auto fitted = coerce(std::move(*value), v->columns[c].type);
      if (!fitted) return std::unexpected(std::move(fitted).error());
      row.push_back(std::move(*fitted));
    }
    rows.push_back(std::move(row));
  }
  // The hold is taken for all rows at once, after the last one has been fitted to its column
  // types.
  if (auto h = ctx.hold(rows.size(), "rows of Values " + ir::id::to_string(id)); !h) {
    return std::unexpected(std::move(h).error());
  }
  return rows_op(std::make_shared<const store::TableRows>(std::move(rows)));
}

std::expected<OpPtr, ExecError> open_search(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                            ctx::RunCtx& ctx) {
  const auto* s = program->plan->node(id).get<node::Search>();
  assert(s != nullptr && "open_search opens Search nodes");
  const ir::plan::SearchQuery& q = *s->query;
  if (q.kind == ir::plan::SearchQuery::Kind::Text) {
    return std::unexpected(ExecError::unsupported("text search has no residual semantics"));
  }
  // The position is looked up once here, and the first column with the name wins. An input without
  // a known row type ends in the same error as a missing column.
  std::optional<std::size_t> column;
  if (const auto it = program->row_types.find(s->input); it != program->row_types.end()) {
    const auto& cols = it->second.columns();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].name.view() == q.field.view()) {
        column = i;
        break;
      }
    }
  }
  if (!column) return std::unexpected(ExecError::internal(id, "unknown vector field"));
  auto child = open(program, s->input, env, ctx);
  if (!child) return child;
  // The operator gets its own copy of the query vector, widened to double.
  std::vector<double> query(q.vector.begin(), q.vector.end());
  return OpPtr(std::make_unique<VectorOp>(std::move(query), std::move(*child), *column, q.metric));
}

}  // namespace velid_webdata_residual::ops
