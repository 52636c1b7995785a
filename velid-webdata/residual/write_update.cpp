// Update and delete: select rows by key or filter, check the precondition,
// then remove them, or compute their new versions and check every new key
// against the whole table before anything is replaced.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/predicate.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/write.h"

namespace velid_webdata_residual::write {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::value::Value;

// The parts an Update and a Delete share.
struct Target {
  // These pointers borrow from the plan node that target_of was given, so a Target must not
  // outlive the program that holds the plan.
  const ir::source::SourceRef* source = nullptr;
  const ir::plan::Selector* selector = nullptr;
  const std::optional<ir::plan::Precondition>* precondition = nullptr;
  const node::Update* update = nullptr;  // none for a Delete
};

// Tries Update first and then Delete. A node of another kind stops the process instead of
// returning an error, so callers must pass the id of one of these two.
Target target_of(const ir::plan::PlanNode& n) {
  if (const auto* u = n.get<node::Update>()) return {&u->target, &u->selector, &u->precondition, u};
  const auto* d = n.get<node::Delete>();
  if (d == nullptr) {
    std::fprintf(stderr, "%s is neither an Update nor a Delete\n", std::string(n.kind()).c_str());
    std::abort();
  }
  return {&d->target, &d->selector, &d->precondition, nullptr};
}

// The key selector's row, at most one.
std::expected<std::vector<std::size_t>, ExecError> select_by_key(
    const ops::SharedProgram& program, PlanId id, const store::Table& table, const store::TableRows& rows,
    const std::vector<std::size_t>& positions, const std::vector<ir::plan::KeyValue>& entries, ctx::RunCtx& ctx) {
  // Two orders meet here: `values`, `modes` and `positions` follow the table's key order, while
  // `entries` keeps the selector's own order.
  const auto& keys = table.info().keys;
  Row values(keys.size(), Value());
  store::CaseModes modes(keys.size());
  eval::Evaluator ev(program);
  // `k` counts selector entries and `f` is the key's slot in the table. With table keys (a, b) and
  // entries b = 2, a = 1, the first entry has k = 0 and f = 1, and `values` ends as [1, 2]. The
  // collation is looked up by k but stored under f; swapping the two would fold the wrong key
  // part.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto slot = std::find(keys.begin(), keys.end(), entries[k].name);
    if (slot == keys.end()) {
      return std::unexpected(ExecError::internal(id, "`" + entries[k].name.str() + "` is not a key"));
    }
    const auto f = static_cast<std::size_t>(slot - keys.begin());
    // The expression is evaluated with no current row, so a key value cannot refer to columns of
    // the target.
    auto v = ev.eval(entries[k].expr, eval::RowCtx::none(), ctx);
    if (!v) return std::unexpected(std::move(v).error());
    auto c = ops::coerce(std::move(*v), table.info().columns.at(positions.at(f)).type);
    if (!c) return std::unexpected(std::move(c).error());
    values[f] = std::move(*c);
    if (const auto coll = program->key_coll(id, k)) modes[f] = coll->mode();
  }
  // `values` is already laid out in key order, so its parts are read at 0, 1, 2 and so on, not at
  // the table's column positions.
  std::vector<std::size_t> identity(values.size());
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  auto key = store::Table::norm_with(values, identity, modes);
  if (!key) return std::unexpected(std::move(key).error());
  std::vector<std::size_t> out;
  // A key without a normalised form selects nothing and is not an error; the statement then goes
  // on with an empty selection.
  if (!*key) return out;
  // Addresses are compared, not contents: the index describes the table's own rows, and its
  // positions would mean nothing for another row list. Rows from elsewhere are scanned instead.
  if (&rows == &table.rows()) {
    // The table's key index, kept across changes of rows that keep their keys.
    auto found = table.rows_with(positions, modes, **key);
    if (!found) return std::unexpected(std::move(found).error());
    out = std::move(*found);
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto m = store::Table::key_matches(rows[i], positions, modes, **key);
      if (!m) return std::unexpected(std::move(m).error());
      if (*m) out.push_back(i);
    }
  }
  // The modes come from the selector's collations, so stored keys that differ in case, such as
  // `ab` and `AB`, can both match when case is folded. Choosing one would be arbitrary, so the
  // statement is refused.
  if (out.size() > 1) {
    return std::unexpected(ExecError::conflict("the key selector of " + ir::id::to_string(id) + " matches " +
                                               std::to_string(out.size()) + " rows of the target"));
  }
  return out;
}

// Gives positions into `rows`, not copies of rows; they hold as long as that list keeps its order.
// A filter yields them in ascending order.
std::expected<std::vector<std::size_t>, ExecError> select_rows(const ops::SharedProgram& program, PlanId id,
                                                               const Target& target, const store::Table& table,
                                                               const store::TableRows& rows,
                                                               const std::vector<std::size_t>& positions,
                                                               ctx::RunCtx& ctx) {
  if (target.selector->kind == ir::plan::Selector::Kind::Keys) {
    return select_by_key(program, id, table, rows, positions, target.selector->keys, ctx);
  }
  eval::Evaluator ev(program);
  const predicate::Predicate keep(*program, target.selector->expr);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A failed tick ends the scan here, before the statement has changed the table.
    if (auto t = ctx.tick(); !t) return std::unexpected(std::move(t).error());
    auto truth = keep.test(rows[i], ev, ctx);
    if (!truth) return std::unexpected(std::move(truth).error());
    // Rows whose filter gives a truth value other than True are left out, just like those where it
    // is false.
    if (*truth == cmp::Truth::True) out.push_back(i);
  }
  return out;
}

// The condition must be True for each selected row, and the first row that misses it refuses the
// whole statement. With an empty selection an If condition has nothing to test and passes.
std::expected<void, ExecError> check_precondition(const ops::SharedProgram& program, const Target& target,
                                                  const store::TableRows& rows,
                                                  const std::vector<std::size_t>& selected, ctx::RunCtx& ctx) {
  // The field is a pointer to an optional: one star reaches the optional, two reach the
  // precondition inside it.
  if (!*target.precondition) return {};
  const ir::plan::Precondition& p = **target.precondition;
  // The kind is tested before the rows, so an ETag precondition is refused even when nothing was
  // selected.
  if (p.kind != ir::plan::Precondition::Kind::If) {
    return std::unexpected(ExecError::unsupported("ETag preconditions: the in-memory tables have no entity tags"));
  }
  eval::Evaluator ev(program);
  for (const std::size_t i : selected) {
    auto truth = ev.truth(p.expr, eval::RowCtx::of(rows[i]), ctx);
    if (!truth) return std::unexpected(std::move(truth).error());
    if (*truth != cmp::Truth::True) return std::unexpected(ExecError::precondition(*target.source));
  }
  return {};
}

std::expected<Rows, ExecError> remove(Statement& statement, const ir::source::SourceRef& source,
                                      const store::TableRows& rows, const std::vector<std::size_t>& positions,
                                      const std::vector<std::size_t>& selected) {
  ir::exec::SetEffects& effects = statement.effects.set_mut(source);
  // Keys are read from the rows as selected, before erase_rows takes them out of the working
  // table.
  for (const std::size_t i : selected) effects.deleted.push_back(store::Table::key_of(rows[i], positions));
  // Leaving here keeps a delete that matched nothing from opening the table for writing or marking
  // it as written.
  if (selected.empty()) return Rows{};
  auto table = statement.tables.table_mut(source);
  if (!table) return std::unexpected(std::move(table).error());
  // The rows before the first removed one keep their leaves; the key index
  // follows the rows that stay.
  (*table)->erase_rows(selected);
  statement.wrote(source);
  return Rows{};
}

// The new version of one stored row.
std::expected<Row, ExecError> new_row(const ops::SharedProgram& program, PlanId id, const node::Update& u,
                                      const store::Table& table, const Row& stored, ctx::RunCtx& ctx) {
  const auto& cols = table.info().columns;
  Row row = stored;
  eval::Evaluator ev(program);
  for (const auto& s : u.set) {
    const auto pos = column_of(table, s.name.view());
    if (!pos) return std::unexpected(ExecError::internal(id, "no column `" + s.name.str() + "`"));
    // Expressions read `stored`, not the half-built `row`, so the order of assignments does not
    // affect what they see. Setting a = b and b = a on (1, 2) gives (2, 1).
    auto v = ev.eval(s.expr, eval::RowCtx::of(stored), ctx);
    if (!v) return std::unexpected(std::move(v).error());
    auto c = ops::coerce(std::move(*v), cols[*pos].type);
    if (!c) return std::unexpected(std::move(c).error());
    row[*pos] = std::move(*c);
  }
  // Increments start from the stored value and are written after the assignments. With 5 stored,
  // an increment by 2 gives 7, whatever an assignment to the same column put there.
  for (const auto& inc : u.increments) {
    const auto pos = column_of(table, inc.field.view());
    if (!pos) return std::unexpected(ExecError::internal(id, "no column `" + inc.field.str() + "`"));
    const Value& old = stored[*pos];
    // Null plus a number stays null, so this is no error.
    if (old.is_null()) {
      row[*pos] = Value();
      continue;
    }
    if (old.kind() != Value::Kind::Int64) {
      return std::unexpected(ExecError::internal(
          id, "`" + inc.field.str() + "` holds " + ir::value::debug_string(old) + ", not an int64"));
    }
    std::int64_t sum = 0;
    // The builtin reports a sum that does not fit instead of running into signed overflow, which
    // is undefined in C++. 9223372036854775807 plus 1 ends in the error; 5 plus -2 stores 3.
    if (__builtin_add_overflow(old.as_int64(), inc.by, &sum)) {
      return std::unexpected(ExecError::eval("int64 overflow incrementing `" + inc.field.str() + "`"));
    }
    row[*pos] = Value::int64(sum);
  }
  // Checked last, so that it sees the row with both assignments and increments applied.
  if (auto r = check_required(u.target, cols, row); !r) return std::unexpected(std::move(r).error());
  return row;
}

using KeySet = std::unordered_set<cmp::KeyList, cmp::KeyHash>;

// The new keys some row outside the selection already holds.
std::expected<std::vector<bool>, ExecError> taken_keys(const store::TableRows& rows,
                                                       const std::vector<std::size_t>& selected,
                                                       const std::vector<std::size_t>& positions,
                                                       const store::CaseModes& modes,
                                                       const std::vector<std::optional<cmp::KeyList>>& keys) {
  // Runs parallel to `keys`. An absent key is left false here, and `change` reports it as null
  // before it looks at this flag.
  std::vector<bool> taken(keys.size(), false);
  std::vector<bool> in_selection(rows.size(), false);
  // Selected rows are skipped below because they are giving up their old keys. Without this,
  // moving keys 1 and 2 to 2 and 3 would fail on the row that is itself leaving 2.
  for (const std::size_t i : selected) in_selection[i] = true;
  std::size_t present = 0;
  for (const auto& k : keys) present += k ? 1 : 0;
  constexpr std::size_t kDirect = 8;
  // With more than 8 keys, each row outside the selection is normalised once and looked up in a
  // hash set. For 100 keys and 1000 such rows that is 1000 lookups instead of up to 100000
  // comparisons. With fewer keys the direct loop below avoids building the sets.
  if (present > kDirect) {
    KeySet wanted(0, cmp::KeyHash::random());
    for (const auto& k : keys) {
      if (k) wanted.insert(*k);
    }
    KeySet hit(0, cmp::KeyHash::random());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (in_selection[i]) continue;
      auto k = store::Table::norm_with(rows[i], positions, modes);
      if (!k) return std::unexpected(std::move(k).error());
      if (*k && wanted.contains(**k)) hit.insert(std::move(**k));
    }
    // Going back through `hit` marks each new key that was found, including several entries that
    // ask for the same key.
    for (std::size_t j = 0; j < keys.size(); ++j) taken[j] = keys[j] && hit.contains(*keys[j]);
    return taken;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (in_selection[i]) continue;
    for (std::size_t j = 0; j < keys.size(); ++j) {
      // A key already found taken needs no further comparison, and an absent one has nothing to
      // compare.
      if (!keys[j] || taken[j]) continue;
      auto m = store::Table::key_matches(rows[i], positions, modes, *keys[j]);
      if (!m) return std::unexpected(std::move(m).error());
      if (*m) taken[j] = true;
    }
  }
  return taken;
}

// Two absent keys count as the same; an absent and a present one differ. The first test is what
// makes it valid to dereference `b` after looking at `a` alone.
bool same_key(const std::optional<cmp::KeyList>& a, const std::optional<cmp::KeyList>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Replaces the selected rows by their new versions in the working table.
std::expected<Rows, ExecError> install_rows(Statement& statement, const ir::source::SourceRef& target,
                                            const std::vector<std::size_t>& selected, std::vector<Row>& fresh,
                                            Rows out) {
  // No new versions means no write: the table is neither opened for change nor marked as written.
  if (fresh.empty()) return out;
  auto mut = statement.tables.table_mut(target);
  if (!mut) return std::unexpected(std::move(mut).error());
  store::Table& t = **mut;
  // Another snapshot keeps the leaves it shares; each changed leaf is
  // copied once.
  for (std::size_t j = 0; j < fresh.size(); ++j) t.replace_row(selected[j], std::move(fresh[j]));
  statement.wrote(target);
  return out;
}

std::expected<Rows, ExecError> change(const ops::SharedProgram& program, PlanId id, const node::Update& u,
                                      Statement& statement, const store::Table& table, const store::TableRows& rows,
                                      const std::vector<std::size_t>& positions,
                                      const std::vector<std::size_t>& selected, ctx::RunCtx& ctx) {
  std::vector<Row> fresh;
  fresh.reserve(selected.size());
  // New versions are all computed from the rows as selected, so no row sees the new values of
  // another, and `fresh` stays parallel to `selected`.
  for (const std::size_t i : selected) {
    auto row = new_row(program, id, u, table, rows[i], ctx);
    if (!row) return std::unexpected(std::move(row).error());
    fresh.push_back(std::move(*row));
  }
  // Keys no assignment or increment touches stay as unique as they were.
  const auto names_key = [&](const ir::shared_str::SharedStr& name) {
    const auto pos = column_of(table, name.view());
    return pos && std::find(positions.begin(), positions.end(), *pos) != positions.end();
  };
  // Decided by the columns named, not by their values: setting a key column to itself still takes
  // the checked path.
  const bool rekeys =
      std::any_of(u.set.begin(), u.set.end(), [&](const auto& s) { return names_key(s.name); }) ||
      std::any_of(u.increments.begin(), u.increments.end(), [&](const auto& inc) { return names_key(inc.field); });
  ir::exec::SetEffects& effects = statement.effects.set_mut(u.target);
  Rows out;
  // Tells whether a row's key has neither a null nor a NaN part. Rows that fail this go through
  // the checked path even when no key column is assigned.
  const auto whole = [&](const Row& row) {
    return std::none_of(positions.begin(), positions.end(), [&](std::size_t p) {
      const Value& v = row[p];
      return v.is_null() || (v.kind() == Value::Kind::Double && std::isnan(v.as_double()));
    });
  };
  // With the keys untouched and whole there is nothing to compare, so the scan for taken keys is
  // skipped and no rekeyed entry is made.
  if (!rekeys && std::all_of(fresh.begin(), fresh.end(), whole)) {
    for (std::size_t j = 0; j < fresh.size(); ++j) {
      effects.updated.push_back(store::Table::key_of(fresh[j], positions));
      // The returned row has to be shaped here, because install_rows moves the contents of `fresh`
      // away.
      if (auto shaped = returned(fresh[j], u.returning, positions)) out.push_back(std::move(*shaped));
    }
    return install_rows(statement, u.target, selected, fresh, std::move(out));
  }
  const store::CaseModes modes = key_case_modes(table, positions);
  std::vector<std::optional<cmp::KeyList>> keys;
  keys.reserve(fresh.size());
  for (const Row& row : fresh) {
    auto k = store::Table::norm_with(row, positions, modes);
    if (!k) return std::unexpected(std::move(k).error());
    keys.push_back(std::move(*k));
  }
  auto taken = taken_keys(rows, selected, positions, modes, keys);
  if (!taken) return std::unexpected(std::move(taken).error());
  const std::string target = ir::source::to_string(u.target);
  // taken_keys covers rows outside the selection; `seen` covers new rows that collide with each
  // other. If rows 1 and 2 are both set to the free key 5, neither is taken, but the second insert
  // fails.
  KeySet seen(0, cmp::KeyHash::random());
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    // Must come first, since the next test dereferences the key.
    if (!keys[j]) return std::unexpected(ExecError::conflict("an update would make a key of " + target + " null"));
    if ((*taken)[j] || !seen.insert(*keys[j]).second) {
      return std::unexpected(ExecError::conflict("an update would give two rows of " + target + " the same key"));
    }
    Row before = store::Table::key_of(rows[selected[j]], positions);
    Row after = store::Table::key_of(fresh[j], positions);
    std::vector<std::size_t> own(before.size());
    for (std::size_t k = 0; k < own.size(); ++k) own[k] = k;
    // The empty modes leave case folding out, so a change from `ab` to `AB` is listed as rekeyed
    // even where the table's modes treat both as one key.
    auto nb = store::Table::norm_with(before, own, {});
    if (!nb) return std::unexpected(std::move(nb).error());
    auto na = store::Table::norm_with(after, own, {});
    if (!na) return std::unexpected(std::move(na).error());
    // `after` is copied here because the next statement moves it into the updated list.
    if (!same_key(*nb, *na)) effects.rekeyed.emplace_back(std::move(before), after);
    effects.updated.push_back(std::move(after));
    if (auto shaped = returned(fresh[j], u.returning, positions)) out.push_back(std::move(*shaped));
  }
  return install_rows(statement, u.target, selected, fresh, std::move(out));
}

}  // namespace

std::expected<Rows, ExecError> update_or_delete(const ops::SharedProgram& program, PlanId id, Statement& statement,
                                                ctx::RunCtx& ctx) {
  const Target target = target_of(program->plan->node(id));
  const store::Table* stored = statement.tables.table(*target.source);
  if (stored == nullptr) {
    return std::unexpected(ExecError::eval("unknown entity set " + ir::source::to_string(*target.source)));
  }
  // The selection sees the rows as they were when the statement began.
  const store::Table table = *stored;
  // Points into the local copy, not the working table. Later writes through table_mut go to the
  // statement's table, while `rows` and the selected positions keep describing the copy. It is
  // also the address select_by_key compares to use the key index.
  const store::TableRows* rows = &table.rows();
  auto positions = table.key_positions();
  if (!positions) return std::unexpected(std::move(positions).error());
  auto selected = select_rows(program, id, target, table, *rows, *positions, ctx);
  if (!selected) return std::unexpected(std::move(selected).error());
  // Runs after the selection, whose rows it tests, and before both branches below, so a failed
  // condition leaves the table unchanged.
  if (auto p = check_precondition(program, target, *rows, *selected, ctx); !p)
    return std::unexpected(std::move(p).error());
  if (target.update == nullptr) return remove(statement, *target.source, *rows, *positions, *selected);
  return change(program, id, *target.update, statement, table, *rows, *positions, *selected, ctx);
}

}  // namespace velid_webdata_residual::write
