// Writes in memory: one Insert, Update, Delete or Upsert statement run against
// a private working copy of a snapshot's tables. The statement is
// all-or-nothing: it either hands back its returned rows, its write effects,
// the new table map and the sources it changed, or it fails and everything it
// did is dropped with the working copy. Installing the outcome (autocommit, or
// the working snapshot of an open transaction) is the memory store's job.
//
//   auto out = write::run_write(program, program->root, *snapshot, ctx);
//   if (!out) return out.error();          // "t@mem already has a row with key (1)"
//   store.install(*snapshot, out->tables, reads, {out->written.begin(), out->written.end()});
//
// Keys. A key with a null or NaN field is no key. Two keys are the same key
// when their normalised forms are equal under the case mode of each key
// column's declared collation, so a case-insensitive key cannot hold both
// "ABC" and "abc" (which a lookup by either would then find twice). Lookups by
// a key given in the request use the collations preparation assigned to that
// node's key fields.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/ops.h"
#include "velid-webdata/residual/store.h"

namespace velid_webdata_residual::write {

namespace ir = velid_webdata_ir;
using store::Row;
using store::Rows;

// What a successful statement hands to the store.
struct Outcome {
  Rows rows;
  ir::exec::WriteEffects effects;
  store::Snapshot tables;
  // In the order of their first change, each once.
  std::vector<ir::source::SourceRef> written;
};

// The state one statement's operations share and extend.
struct Statement {
  store::Snapshot& tables;
  ir::exec::WriteEffects& effects;
  std::vector<ir::source::SourceRef>& written;

  void wrote(const ir::source::SourceRef& source);
};

// (column position, value) pairs a nested insert takes from its parent row.
using Fixed = std::vector<std::pair<std::size_t, ir::value::Value>>;

std::expected<Outcome, error::ExecError> run_write(const ops::SharedProgram& program, ir::id::PlanId root,
                                                   const store::Snapshot& tables, ctx::RunCtx& ctx);

// Every row the sub-plan at `node` yields, each held against the row budget
// under `label`.
std::expected<Rows, error::ExecError> read_all(const ops::SharedProgram& program, ir::id::PlanId node, ctx::RunCtx& ctx,
                                               std::string_view label);
// The row as the caller asked for it back: whole, its key cells in column
// order, or nothing.
std::optional<Row> returned(const Row& row, ir::plan::Returning kind, const std::vector<std::size_t>& key_positions);
// "column `{}` of {} cannot be null" for the first non-nullable column left
// null; only the cells the row has are checked.
std::expected<void, error::ExecError> check_required(const ir::source::SourceRef& source,
                                                     const std::vector<ir::source::ColumnDecl>& columns,
                                                     const Row& row);
// The case mode each key position compares under for uniqueness: the key
// column's declared collation, none where it declares none.
store::CaseModes key_case_modes(const store::Table& table, const std::vector<std::size_t>& key_positions);
// The source column names of a sub-plan, none when it has no row type.
std::vector<ir::shared_str::SharedStr> source_columns(const program::Program& program, ir::id::PlanId node);
// The position of the column named exactly `name`.
std::optional<std::size_t> column_of(const store::Table& table, std::string_view name);
// "a, b": the display texts of the cells.
std::string display_key(const Row& cells);

// The operations `run_write` dispatches to; each extends the statement.
std::expected<Rows, error::ExecError> insert(const ops::SharedProgram& program, ir::id::PlanId node,
                                             Statement& statement, ctx::RunCtx& ctx, const Fixed& fixed);
std::expected<Rows, error::ExecError> update_or_delete(const ops::SharedProgram& program, ir::id::PlanId node,
                                                       Statement& statement, ctx::RunCtx& ctx);
std::expected<Rows, error::ExecError> upsert(const ops::SharedProgram& program, ir::id::PlanId node,
                                             Statement& statement, ctx::RunCtx& ctx);

}  // namespace velid_webdata_residual::write
