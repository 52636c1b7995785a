/*
 * Runs one write statement by dispatching on the plan node's kind, and holds the row, key and
 * column helpers for such statements. run_write builds an Outcome around its own Snapshot made
 * from the caller's table map, then lends that snapshot, the effects and the written list to the
 * chosen operation through a Statement. The operation extends those three in place, while its
 * returned rows come back as a value and are moved in last. An error returns before the Outcome
 * does, so partial changes die with the local.
 */
#include "velid-webdata/residual/write.h"

#include <algorithm>
#include <string>

#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/program.h"

namespace velid_webdata_residual::write {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using NK = ir::plan::PlanNode::Kind;

}  // namespace

// Called again for a source already listed, it does nothing: changes to a, b, then a leave {a, b}.
// The search is linear.
void Statement::wrote(const ir::source::SourceRef& source) {
  if (std::find(written.begin(), written.end(), source) == written.end()) written.push_back(source);
}

std::expected<Outcome, ExecError> run_write(const ops::SharedProgram& program, PlanId root,
                                            const store::Snapshot& tables, ctx::RunCtx& ctx) {
  Outcome out{{}, {}, store::Snapshot(tables.tables()), {}};
  // Statement holds references into `out`, so `out` must stay in place until the operation has
  // returned.
  Statement statement{out.tables, out.effects, out.written};
  const ir::plan::PlanNode& n = program->plan->node(root);
  std::expected<Rows, ExecError> rows;
  switch (n.kind_of()) {
    // A top-level insert has no parent row, hence the empty Fixed.
    case NK::Insert: rows = insert(program, root, statement, ctx, {}); break;
    case NK::Update:
    case NK::Delete: rows = update_or_delete(program, root, statement, ctx); break;
    case NK::Upsert: rows = upsert(program, root, statement, ctx); break;
    case NK::Invoke:
      return std::unexpected(ExecError::unsupported("Invoke of `" + n.get<node::Invoke>()->action.name.str() +
                                                    "`: the residual executor has no action registry"));
    case NK::Batch:
      return std::unexpected(ExecError::unsupported(
          "a Batch has per-operation results that one row stream cannot carry; run it with batch::execute_group"));
    default: return std::unexpected(ExecError::internal(root, std::string(n.kind()) + " is not a write"));
  }
  if (!rows) return std::unexpected(std::move(rows).error());
  out.rows = std::move(*rows);
  return out;
}

// Literal rows are evaluated right here, without opening an operator; any other node is opened and
// drained. Either way the first error discards the rows gathered so far.
std::expected<Rows, ExecError> read_all(const ops::SharedProgram& program, PlanId node, ctx::RunCtx& ctx,
                                        std::string_view label) {
  // The rows a request spells out: each cell evaluated with no current row,
  // in its column's type.
  if (const auto* v = program->plan->node(node).get<node::Values>()) {
    eval::Evaluator ev(program);
    Rows rows;
    rows.reserve(v->rows.size());
    for (const auto& cells : v->rows) {
      // The budget is charged before the row's cells are evaluated, so a row over the limit costs
      // no evaluation.
      if (auto held = ctx.hold(1, label); !held) return std::unexpected(std::move(held).error());
      Row row;
      row.reserve(cells.size());
      for (std::size_t j = 0; j < cells.size(); ++j) {
        auto value = ev.eval(cells[j], eval::RowCtx::none(), ctx);
        if (!value) return std::unexpected(std::move(value).error());
        // A cell beyond the declared columns has no type to be coerced to and is kept as
        // evaluated.
        if (j < v->columns.size()) {
          auto c = ops::coerce(std::move(*value), v->columns[j].type);
          if (!c) return std::unexpected(std::move(c).error());
          value = std::move(*c);
        }
        row.push_back(std::move(*value));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  auto op = ops::open(program, node, ops::CorrEnv{}, ctx);
  if (!op) return std::unexpected(std::move(op).error());
  Rows rows;
  while (true) {
    // Three results are told apart: an error, an empty optional for the end of the stream, and a
    // row whose values can be moved out.
    auto t = (*op)->next(ctx);
    if (!t) return std::unexpected(std::move(t).error());
    if (!*t) break;
    if (auto held = ctx.hold(1, label); !held) return std::unexpected(std::move(held).error());
    rows.push_back(std::move((*t)->values));
  }
  return rows;
}

// With Keys, positions {2, 0} on the row (a, b, c) give (a, c), because a copy of the positions is
// sorted first. An empty position list still gives a row, one with no cells, whereas Nothing gives
// nullopt.
std::optional<Row> returned(const Row& row, ir::plan::Returning kind, const std::vector<std::size_t>& key_positions) {
  switch (kind) {
    case ir::plan::Returning::Full: return row;
    case ir::plan::Returning::Keys: {
      std::vector<std::size_t> sorted = key_positions;
      std::sort(sorted.begin(), sorted.end());
      Row out;
      out.reserve(sorted.size());
      // `at` throws on a position outside the row, so the key positions must belong to this row's
      // table.
      for (const std::size_t p : sorted) out.push_back(row.at(p));
      return out;
    }
    case ir::plan::Returning::Nothing: break;
  }
  return std::nullopt;
}

std::expected<void, ExecError> check_required(const ir::source::SourceRef& source,
                                              const std::vector<ir::source::ColumnDecl>& columns, const Row& row) {
  // The shorter of the two lengths bounds the loop, so a row with fewer cells than columns is
  // never read past its end.
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    if (!columns[i].nullable && row[i].is_null()) {
      return std::unexpected(ExecError::conflict("column `" + columns[i].name.str() + "` of " +
                                                 ir::source::to_string(source) + " cannot be null"));
    }
  }
  return {};
}

// Entry i belongs to key_positions[i], not to column i. For keys at {0, 3} where only column 3
// ignores case, the result is {nullopt, that mode}. A collation declared Sensitive counts the same
// as none.
store::CaseModes key_case_modes(const store::Table& table, const std::vector<std::size_t>& key_positions) {
  store::CaseModes modes;
  modes.reserve(key_positions.size());
  bool any = false;
  for (const std::size_t p : key_positions) {
    const auto& c = table.info().columns.at(p).collation;
    if (c && c->case_mode != ir::collation::CaseMode::Sensitive) {
      modes.emplace_back(c->case_mode);
      any = true;
    } else {
      modes.emplace_back(std::nullopt);
    }
  }
  // With no case-folding key column the list is emptied, so callers must read an empty result as
  // plain comparison for every key, not as a key without columns.
  if (!any) modes.clear();
  return modes;
}

std::vector<ir::shared_str::SharedStr> source_columns(const program::Program& program, PlanId node) {
  std::vector<ir::shared_str::SharedStr> out;
  const auto it = program.row_types.find(node);
  if (it == program.row_types.end()) return out;
  out.reserve(it->second.size());
  for (const auto& c : it->second.columns()) out.push_back(c.name);
  return out;
}

std::optional<std::size_t> column_of(const store::Table& table, std::string_view name) {
  const auto& cols = table.info().columns;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].name == name) return i;
  }
  return std::nullopt;
}

std::string display_key(const Row& cells) {
  std::string out;
  for (const auto& v : cells) {
    if (!out.empty()) out += ", ";
    out += ir::value::to_string(v);
  }
  return out;
}

}  // namespace velid_webdata_residual::write
