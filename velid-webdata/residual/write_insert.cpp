// Insert: source rows, the insert row limit, duplicate keys, and nested
// inserts that carry the parent row's cells into their children.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/write.h"

namespace velid_webdata_residual::write {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;

ExecError unknown_set(const ir::source::SourceRef& source) {
  return ExecError::eval("unknown entity set " + ir::source::to_string(source));
}

// Where each source column lands in `table`: none for a name it lacks.
std::vector<std::optional<std::size_t>> source_positions(const store::Table& table,
                                                         const std::vector<ir::shared_str::SharedStr>& names) {
  // The result runs parallel to `names`: for a table (Id, Name, N) and source names (N, Id) it is
  // {2, 0}. A name the table lacks is not refused here; build_row reports it when it reaches that
  // cell.
  std::vector<std::optional<std::size_t>> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(column_of(table, name.view()));
  return out;
}

// The new row of source row `src`: nulls, the source's cells by column name,
// then the fixed values.
std::expected<Row, ExecError> build_row(const store::Table& table, PlanId id,
                                        const std::vector<ir::shared_str::SharedStr>& names,
                                        const std::vector<std::optional<std::size_t>>& positions, Row& src,
                                        const Fixed& fixed) {
  const auto& cols = table.info().columns;
  // True only when the source has exactly the table's columns in the table's order. An empty
  // position also compares unequal to j, so an unknown name falls to the slower branch, which
  // reports it.
  const bool direct = src.size() == cols.size() && names.size() == cols.size() && [&] {
    for (std::size_t j = 0; j < positions.size(); ++j) {
      if (positions[j] != j) return false;
    }
    return true;
  }();
  Row row;
  if (direct) {
    // The source row already holds the columns in order: it becomes the row.
    row = std::move(src);
    for (std::size_t j = 0; j < row.size(); ++j) {
      auto v = ops::coerce(std::move(row[j]), cols[j].type);
      if (!v) return std::unexpected(std::move(v).error());
      row[j] = std::move(*v);
    }
  } else {
    // Columns the source does not name keep this null. With positions {2, 0}, a source row (40, 4)
    // becomes (4, null, 40).
    row.assign(cols.size(), ir::value::Value());
    // Stops at the shorter of the two: a cell without a name is dropped, and a name without a cell
    // leaves its column null.
    for (std::size_t j = 0; j < names.size() && j < src.size(); ++j) {
      const auto pos = positions[j];
      if (!pos) return std::unexpected(ExecError::internal(id, "no column `" + names[j].str() + "`"));
      auto v = ops::coerce(std::move(src[j]), cols[*pos].type);
      if (!v) return std::unexpected(std::move(v).error());
      row[*pos] = std::move(*v);
    }
  }
  // Applied last, so a fixed value replaces whatever the source gave for the same column; a child
  // cannot override the cells taken from its parent. `cols.at` checks the range before the
  // unchecked `row[pos]` below.
  for (const auto& [pos, value] : fixed) {
    auto v = ops::coerce(value, cols.at(pos).type);
    if (!v) return std::unexpected(std::move(v).error());
    row[pos] = std::move(*v);
  }
  return row;
}

// The fixed values of one nested insert under the new parent row.
std::expected<Fixed, ExecError> nested_fixed(const Statement& statement, const ir::plan::NestedInsert& nested,
                                             const ir::source::SourceRef& parent_target, const Row& parent) {
  const store::Table* own = statement.tables.table(parent_target);
  if (own == nullptr) return std::unexpected(unknown_set(parent_target));
  const store::Table* nav = statement.tables.table(nested.nav.target);
  if (nav == nullptr) return std::unexpected(unknown_set(nested.nav.target));
  Fixed fixed;
  // `outer` names a column of the parent's table and `inner` one of the child's. With the pair Id
  // to Parent and a parent row (5, null), the child gets 5 fixed at the position of Parent.
  for (const auto& pair : nested.nav.keys) {
    const auto from = column_of(*own, pair.outer.view());
    if (!from) {
      return std::unexpected(ExecError::internal(nested.plan, "no parent column `" + pair.outer.str() + "`"));
    }
    const auto to = column_of(*nav, pair.inner.view());
    if (!to) return std::unexpected(ExecError::internal(nested.plan, "no child column `" + pair.inner.str() + "`"));
    fixed.emplace_back(*to, parent.at(*from));
  }
  return fixed;
}

}  // namespace

std::expected<Rows, ExecError> insert(const ops::SharedProgram& program, PlanId id, Statement& statement,
                                      ctx::RunCtx& ctx, const Fixed& fixed) {
  // A node of another kind is a caller's mistake, not a failed statement, so the process stops
  // instead of returning an error.
  const auto* n = program->plan->node(id).get<node::Insert>();
  if (n == nullptr) {
    std::fprintf(stderr, "%s is not an Insert\n", ir::id::to_string(id).c_str());
    std::abort();
  }
  // The source is read to its end before the target is looked up, so a failing or oversized source
  // is reported ahead of any clash in the table.
  auto source = read_all(program, n->input, ctx, "source rows of Insert " + ir::id::to_string(id));
  if (!source) return std::unexpected(std::move(source).error());
  const std::uint32_t limit = ctx.limits().max_insert_rows;
  // The limit itself still passes. Each nested insert comes through here again and is measured on
  // its own source, not on a running total.
  if (source->size() > limit) {
    return std::unexpected(ExecError::too_expensive("an insert has " + std::to_string(source->size()) +
                                                    " source rows, more than " + std::to_string(limit) +
                                                    "; split the insert or raise `limits.max_insert_rows`"));
  }
  const std::vector<ir::shared_str::SharedStr> names = source_columns(*program, n->input);
  Rows out;
  // Without source rows the target is neither looked up nor marked as written, and no nested
  // insert runs, since each hangs on a parent row.
  if (source->empty()) return out;
  // What the rows share, worked out again only when the table is another.
  const store::Table* seen_table = nullptr;
  std::vector<std::size_t> key_pos;
  store::CaseModes modes;
  std::vector<std::optional<std::size_t>> src_pos;
  // The working table and its effects, looked up again only after a nested
  // insert (which may add tables and effect entries).
  store::Table* cached = nullptr;
  ir::exec::SetEffects* effects = nullptr;
  for (std::size_t i = 0; i < source->size(); ++i) {
    if (cached == nullptr) {
      auto table = statement.tables.table_mut(n->target);
      if (!table) return std::unexpected(unknown_set(n->target));
      cached = *table;
    }
    store::Table& t = *cached;
    // Looking the table up again may give the same one; then the key positions, case modes and
    // source positions still hold.
    if (seen_table != &t) {
      auto positions = t.key_positions();
      if (!positions) return std::unexpected(std::move(positions).error());
      key_pos = std::move(*positions);
      modes = key_case_modes(t, key_pos);
      src_pos = source_positions(t, names);
      seen_table = &t;
    }
    const std::vector<std::size_t>* positions = &key_pos;
    auto row = build_row(t, id, names, src_pos, (*source)[i], fixed);
    if (!row) return std::unexpected(std::move(row).error());
    // Comes before the key check, so a null in a required column is reported by column name. The
    // null key test below is left for keys this check lets through.
    if (auto r = check_required(n->target, t.info().columns, *row); !r) return std::unexpected(std::move(r).error());
    // Two layers: the outer one carries an error, the inner one is empty when a key field is null.
    // The modes decide which spellings count as one key.
    auto key = store::Table::norm_with(*row, *positions, modes);
    if (!key) return std::unexpected(std::move(key).error());
    if (!*key) {
      return std::unexpected(
          ExecError::conflict("a key field of the row inserted into " + ir::source::to_string(n->target) + " is null"));
    }
    // The table's key index answers, carried on by every row appended
    // here, nested inserts into this set among them.
    auto duplicate = t.has_key(*positions, modes, **key);
    if (!duplicate) return std::unexpected(std::move(duplicate).error());
    // The key as the row spells it, for messages and effects; the normalized key serves only the
    // index. It has to be taken before the row is moved away.
    Row key_values = store::Table::key_of(*row, *positions);
    if (*duplicate) {
      return std::unexpected(ExecError::conflict(ir::source::to_string(n->target) + " already has a row with key (" +
                                                 display_key(key_values) + ")"));
    }
    // The returned row and the parent copy must both be made before push_keyed takes the row. The
    // copy is paid for only when there are nested inserts.
    auto shaped = returned(*row, n->returning, *positions);
    const Row parent = n->nested.empty() ? Row() : *row;
    // The next has_key sees this row, so source keys 8 and 8 clash at the second. Nothing here
    // undoes appended rows when a later one fails: the caller must drop the working tables on an
    // error.
    t.push_keyed(std::move(*row), std::move(**key), *positions, modes);
    if (effects == nullptr) effects = &statement.effects.set_mut(n->target);
    effects->inserted.push_back(std::move(key_values));
    if (shaped) out.push_back(std::move(*shaped));
    // Once per call, after the first row is in and before its children run.
    if (i == 0) statement.wrote(n->target);
    for (const auto& nested : n->nested) {
      // `parent_row` is an index into the source rows, so the child runs straight after its own
      // parent and before the next source row.
      if (nested.parent_row != i) continue;
      // Both pointers are dropped before the recursion, which may add tables and effect entries.
      // For the same reason `t` must not be used from here on.
      cached = nullptr;
      effects = nullptr;
      auto child_fixed = nested_fixed(statement, nested, n->target, parent);
      if (!child_fixed) return std::unexpected(std::move(child_fixed).error());
      // Only failure is looked at: the child's returned rows are discarded, while its writes stay
      // in the shared statement.
      auto child = insert(program, nested.plan, statement, ctx, *child_fixed);
      if (!child) return std::unexpected(std::move(child).error());
    }
  }
  return out;
}

}  // namespace velid_webdata_residual::write
