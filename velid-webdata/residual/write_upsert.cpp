// Upsert: each source row updates the one stored row with its upsert key or
// is inserted; sources of two or more rows look keys up in two key maps kept
// current as rows change.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/write.h"

namespace velid_webdata_residual::write {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::value::Value;

// One statement's view of its target while the source rows are applied.
struct Upserting {
  // The references point at arguments and local variables of `upsert`, so this object must not
  // outlive that call.
  const ops::SharedProgram& program;
  PlanId id;
  const node::Upsert& n;
  const std::vector<ir::shared_str::SharedStr>& names;
  const store::CaseModes& upsert_modes;
  // Set once, from the number of source rows: false for one row, true for two or more.
  bool use_maps = false;
  std::optional<store::KeyMap> by_upsert;
  // Doubles as the sign that the maps are built. `by_upsert` stays empty when one map serves both
  // keys.
  std::optional<store::KeyMap> by_primary;
  std::string target;
  // Worked out again only when the table is another.
  const store::Table* table = nullptr;
  std::vector<std::size_t> primary;
  store::CaseModes primary_modes;
  std::vector<std::size_t> source_positions;  // per source column
  std::vector<std::size_t> upsert_positions;
  // The upsert key is the primary key under the same case modes: one map
  // serves both lookups.
  bool one_map = false;
  std::size_t incoming = 0;  // source rows, for sizing the maps
  // Once the maps are built, the rows an earlier source row updated or
  // inserted: a later source row that finds one repeats its upsert key.
  std::vector<bool> touched;

  // Callable only after ensure_maps has succeeded, since it dereferences an optional without a
  // test.
  store::KeyMap& upsert_map() { return one_map ? *by_primary : *by_upsert; }
};

// A list that is too short counts as having no mode at the missing places, so an empty list and
// one filled with empty entries compare as equal.
std::optional<ir::collation::CaseMode> mode_at(const store::CaseModes& modes, std::size_t i) {
  return i < modes.size() ? modes[i] : std::nullopt;
}

// Works out column positions for the table and keeps them under its address, so repeated calls
// with the same table return at once.
std::expected<void, ExecError> layout(Upserting& u, const store::Table& t) {
  if (u.table == &t) return {};
  auto primary = t.key_positions();
  if (!primary) return std::unexpected(std::move(primary).error());
  u.primary = std::move(*primary);
  u.primary_modes = key_case_modes(t, u.primary);
  u.source_positions.clear();
  for (const auto& name : u.names) {
    const auto pos = column_of(t, name.view());
    if (!pos) return std::unexpected(ExecError::internal(u.id, "no column `" + name.str() + "`"));
    u.source_positions.push_back(*pos);
  }
  u.upsert_positions.clear();
  for (const auto& k : u.n.key) {
    const auto pos = column_of(t, k.name.view());
    if (!pos) return std::unexpected(ExecError::internal(u.id, "no column `" + k.name.str() + "`"));
    u.upsert_positions.push_back(*pos);
  }
  // The order of columns counts too: an upsert key (b, a) over a primary key (a, b) needs its own
  // map, because normalised keys are lists compared part by part.
  u.one_map = u.upsert_positions == u.primary;
  for (std::size_t i = 0; u.one_map && i < u.primary.size(); ++i) {
    u.one_map = mode_at(u.upsert_modes, i) == mode_at(u.primary_modes, i);
  }
  // Set last, so a layout that failed halfway is not mistaken for a finished one on the next call.
  u.table = &t;
  return {};
}

// Positions for a row that key_of has already cut down to its key parts: for a key of three
// columns, 0, 1, 2.
std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// Stored rows other than `skip` whose key matches, by scanning.
std::expected<std::vector<std::size_t>, ExecError> scan(const store::TableRows& rows,
                                                        const std::vector<std::size_t>& positions,
                                                        const store::CaseModes& modes, const cmp::KeyList& key,
                                                        std::optional<std::size_t> skip = std::nullopt) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Lets update_matched look for other holders of a key without meeting the row it is changing.
    if (skip && *skip == i) continue;
    auto m = store::Table::key_matches(rows[i], positions, modes, key);
    if (!m) return std::unexpected(std::move(m).error());
    if (*m) out.push_back(i);
  }
  return out;
}

std::expected<void, ExecError> ensure_maps(Upserting& u, const store::Table& t,
                                           const std::vector<std::size_t>& upsert_positions,
                                           const std::vector<std::size_t>& primary,
                                           const store::CaseModes& primary_modes) {
  // The maps are built once, at the first source row with a usable upsert key. After that,
  // update_matched and insert_new must record their changes in them, or later lookups would miss
  // rows.
  if (u.by_primary) return {};
  if (!u.one_map) {
    auto a = store::KeyMap::build(t, upsert_positions, u.upsert_modes, u.incoming);
    if (!a) return std::unexpected(std::move(a).error());
    u.by_upsert = std::move(*a);
  }
  auto b = store::KeyMap::build(t, primary, primary_modes, u.incoming);
  if (!b) return std::unexpected(std::move(b).error());
  // Assigned after `by_upsert`, so once this map exists, the other one does too where it is
  // needed.
  u.by_primary = std::move(*b);
  // One flag per stored row, in row order. Rows added by earlier source rows without a usable
  // upsert key are already in the table and start as false.
  u.touched.assign(t.rows().size(), false);
  // A source row adds at most one stored row, so this bound avoids regrowth.
  u.touched.reserve(t.rows().size() + u.incoming);
  return {};
}

using Assignments = std::vector<std::pair<std::size_t, Value>>;

// The one stored row at `p` takes the source row's cells.
std::expected<std::optional<Row>, ExecError> update_matched(Upserting& u, Statement& statement, store::Table& t,
                                                            std::size_t p, Assignments& assignments,
                                                            const cmp::KeyList& upsert_key,
                                                            ir::exec::SetEffects& effects) {
  const auto& cols = t.info().columns;
  const std::vector<std::size_t>* primary = &u.primary;
  const store::CaseModes& primary_modes = u.primary_modes;
  // A reference into the table, usable until replace_row below puts the new version in its place.
  const Row& stored = t.rows()[p];
  Row row = stored;
  // Columns the source does not name keep their stored values. The values are moved out of
  // `assignments` here; later code reads just its positions.
  for (auto& [pos, v] : assignments) row[pos] = std::move(v);
  if (auto r = check_required(u.n.target, cols, row); !r) return std::unexpected(std::move(r).error());
  // With the upsert key as the primary key, both keys are the one the row
  // was found by.
  std::optional<cmp::KeyList> before_own;
  std::optional<cmp::KeyList> after_own;
  const cmp::KeyList* before = &upsert_key;
  const cmp::KeyList* after = &upsert_key;
  // `before_own` and `after_own` hold the lists that the two pointers refer to, so they have to
  // live as long as the pointers are used.
  if (!u.one_map) {
    auto b = store::Table::norm_with(stored, *primary, primary_modes);
    if (!b) return std::unexpected(std::move(b).error());
    auto a = store::Table::norm_with(row, *primary, primary_modes);
    if (!a) return std::unexpected(std::move(a).error());
    before_own = std::move(*b);
    after_own = std::move(*a);
    before = before_own ? &*before_own : nullptr;
    after = after_own ? &*after_own : nullptr;
  }
  // A row whose key turns null could no longer be addressed.
  if (after == nullptr) {
    return std::unexpected(ExecError::conflict("an upsert would make a key of " + u.target + " null"));
  }
  // With one map both pointers refer to the same list, so nothing counts as changed and the shared
  // map stays as it is. A row that had no normalised key before and has one now does count.
  const bool changed = before == nullptr || *before != *after;
  // True as soon as the source names a primary key column, even with an equal value. It merely
  // decides whether the closer comparison below is worth making.
  const bool literal_change = std::any_of(assignments.begin(), assignments.end(), [&](const auto& a) {
    return std::find(primary->begin(), primary->end(), a.first) != primary->end();
  });
  if (changed) {
    std::vector<std::size_t> others;
    // Both ways see the work of earlier source rows: the map is kept current and the scan reads
    // the working table. The row at `p` is left out, since it may hold the key it is moving to.
    if (u.use_maps) {
      for (const std::size_t q : u.by_primary->rows_of(*after)) {
        if (q != p) others.push_back(q);
      }
    } else {
      auto m = scan(t.rows(), *primary, primary_modes, *after, p);
      if (!m) return std::unexpected(std::move(m).error());
      others = std::move(*m);
    }
    if (!others.empty()) {
      return std::unexpected(ExecError::conflict("an upsert would give two rows of " + u.target + " the same key"));
    }
  }
  // rekeyed lists literal changes of the key values.
  Row key_after = store::Table::key_of(row, *primary);
  // Without case folding, equal normalised keys are equal literal keys.
  if (literal_change && (changed || !primary_modes.empty())) {
    const Row key_before = store::Table::key_of(stored, *primary);
    const auto own = identity(key_before.size());
    // Compared without case folding, so a key going from `ab` to `AB` is listed as rekeyed
    // although its folded form is unchanged.
    auto lb = store::Table::norm_with(key_before, own, {});
    if (!lb) return std::unexpected(std::move(lb).error());
    auto la = store::Table::norm_with(key_after, own, {});
    if (!la) return std::unexpected(std::move(la).error());
    if (lb->has_value() != la->has_value() || (*lb && **lb != **la)) {
      effects.rekeyed.emplace_back(key_before, key_after);
    }
  }
  // The upsert key's cells all come from the source row that matched it, so
  // its normalised form stays; the primary key's moves only when it changed.
  if (u.use_maps && changed) {
    // The old entry goes before the new one is added, under the same position `p`. Left in place,
    // it would make a later source row with the old key look like a conflict.
    if (before != nullptr) u.by_primary->remove(*before, p);
    u.by_primary->add(*after, p);
  }
  if (u.use_maps) u.touched[p] = true;
  // Shaped before the next line moves `row` into the table.
  std::optional<Row> shaped = returned(row, u.n.returning, *primary);
  t.replace_row(p, std::move(row));
  effects.updated.push_back(std::move(key_after));
  statement.wrote(u.n.target);
  return shaped;
}

// No stored row has the upsert key: the candidate is a new row.
std::expected<std::optional<Row>, ExecError> insert_new(Upserting& u, Statement& statement, store::Table& t,
                                                        Row candidate, const cmp::KeyList* upsert_key,
                                                        ir::exec::SetEffects& effects) {
  const auto& cols = t.info().columns;
  const std::vector<std::size_t>* primary = &u.primary;
  const store::CaseModes& primary_modes = u.primary_modes;
  // The candidate holds null in columns the source does not name, so this check sees those as
  // well.
  if (auto r = check_required(u.n.target, cols, candidate); !r) return std::unexpected(std::move(r).error());
  // With the upsert key as the primary key, its normal form is the upsert
  // key's (and none where that has none).
  std::optional<cmp::KeyList> own;
  // May be null, when the candidate's upsert key has no normalised form. If that key is also the
  // primary key, the row is refused below; otherwise its primary key is worked out separately.
  const cmp::KeyList* key = upsert_key;
  if (!u.one_map) {
    auto k = store::Table::norm_with(candidate, *primary, primary_modes);
    if (!k) return std::unexpected(std::move(k).error());
    own = std::move(*k);
    key = own ? &*own : nullptr;
  }
  if (key == nullptr) {
    return std::unexpected(ExecError::conflict("a key field of the row upserted into " + u.target + " is null"));
  }
  bool present = false;
  // Maps may be wanted but not built yet, when no source row so far had a usable upsert key. The
  // scan covers that case, and ensure_maps later picks up rows inserted meanwhile.
  if (u.use_maps && u.by_primary) {
    present = !u.by_primary->rows_of(*key).empty();
  } else {
    auto m = scan(t.rows(), *primary, primary_modes, *key);
    if (!m) return std::unexpected(std::move(m).error());
    present = !m->empty();
  }
  // Reached when the two keys differ: an upsert by email may bring a new email together with an id
  // that another row already holds.
  if (present) return std::unexpected(ExecError::conflict(u.target + " already has a row with this primary key"));
  // The position the new row will get from push_back: with 3 rows stored it is 3. It has to be
  // read before the row is added.
  const std::size_t at = t.rows().size();
  if (u.use_maps && u.by_primary) {
    // A row without a usable upsert key cannot be found by one, so it gets no entry here. With one
    // map, the next line's entry serves both lookups.
    if (upsert_key != nullptr && !u.one_map) u.by_upsert->add(*upsert_key, at);
    u.by_primary->add(*key, at);
    // Keeps the flags in step with the rows, one for the row appended below. Being true, it makes
    // a later source row with the same upsert key count as a repeat.
    u.touched.push_back(true);
  }
  std::optional<Row> shaped = returned(candidate, u.n.returning, *primary);
  // The key and the returned row are taken before the candidate is moved into the table.
  effects.inserted.push_back(store::Table::key_of(candidate, *primary));
  t.rows_mut().push_back(std::move(candidate));
  statement.wrote(u.n.target);
  return shaped;
}

// Applies one source row; gives the row to return, if any.
std::expected<std::optional<Row>, ExecError> apply(Upserting& u, Statement& statement, Row& src,
                                                   std::unordered_set<cmp::KeyList, cmp::KeyHash>& seen) {
  // Asked for again for each source row; `layout` then redoes the positions if the address has
  // changed.
  auto table = statement.tables.table_mut(u.n.target);
  if (!table) return std::unexpected(std::move(table).error());
  store::Table& t = **table;
  const auto& cols = t.info().columns;
  if (auto l = layout(u, t); !l) return std::unexpected(std::move(l).error());
  const std::vector<std::size_t>* primary = &u.primary;
  const store::CaseModes& primary_modes = u.primary_modes;
  const std::vector<std::size_t>& upsert_positions = u.upsert_positions;
  Assignments assignments;
  assignments.reserve(u.names.size());
  // Stops at the shorter of the two lists, so columns beyond the end of a short source row stay
  // unassigned. Cells are moved out, which leaves `src` unfit for further use.
  for (std::size_t j = 0; j < u.names.size() && j < src.size(); ++j) {
    const std::size_t pos = u.source_positions[j];
    auto v = ops::coerce(std::move(src[j]), cols[pos].type);
    if (!v) return std::unexpected(std::move(v).error());
    assignments.emplace_back(pos, std::move(*v));
  }
  // Serves twice: the upsert key is read from it, and it becomes the new row if nothing matches.
  // Values are copied in because update_matched still needs `assignments`.
  Row candidate(cols.size(), Value());
  for (const auto& [pos, v] : assignments) candidate[pos] = v;
  auto upsert_key = store::Table::norm_with(candidate, upsert_positions, u.upsert_modes);
  if (!upsert_key) return std::unexpected(std::move(upsert_key).error());
  // Owns the positions that `matches` views when the table is scanned, so it must stay in scope as
  // long as `matches`.
  std::vector<std::size_t> scanned;
  std::span<const std::size_t> matches;
  const cmp::KeyList* key = nullptr;
  // Reads `candidate`, so it must be called before that row is moved into insert_new.
  const auto repeated = [&] {
    return ExecError::conflict("the source of Upsert " + ir::id::to_string(u.id) + " has more than one row with key (" +
                               display_key(store::Table::key_of(candidate, upsert_positions)) + ") for " + u.target);
  };
  if (*upsert_key) {
    key = &**upsert_key;
    if (u.use_maps) {
      if (auto m = ensure_maps(u, t, upsert_positions, *primary, primary_modes); !m) {
        return std::unexpected(std::move(m).error());
      }
      matches = u.upsert_map().rows_of(*key);
      // Two source rows with key 1 show the case: the first updates or inserts a row and sets its
      // flag, and the second finds that row and is refused instead of overwriting it.
      if (matches.size() == 1 && u.touched[matches.front()]) return std::unexpected(repeated());
    } else {
      if (!seen.insert(*key).second) return std::unexpected(repeated());
      // For a single source row one pass over the table is enough, without building maps that
      // would serve one lookup.
      auto m = scan(t.rows(), upsert_positions, u.upsert_modes, *key);
      if (!m) return std::unexpected(std::move(m).error());
      scanned = std::move(*m);
      matches = scanned;
    }
  }
  ir::exec::SetEffects& effects = statement.effects.set_mut(u.n.target);
  // An upsert key other than the primary key need not be unique among stored rows. Several matches
  // are refused, since there is no rule for choosing one.
  if (matches.size() > 1) {
    std::string fields;
    for (const auto& k : u.n.key) fields += (fields.empty() ? "" : ", ") + k.name.str();
    return std::unexpected(ExecError::conflict("upsert key (" + fields + ") matches " + std::to_string(matches.size()) +
                                               " rows of " + u.target));
  }
  if (matches.size() == 1) return update_matched(u, statement, t, matches.front(), assignments, *key, effects);
  // Taken when no row matched and also when the upsert key has no normalised form, in which case
  // `key` is null.
  return insert_new(u, statement, t, std::move(candidate), key, effects);
}

}  // namespace

std::expected<Rows, ExecError> upsert(const ops::SharedProgram& program, PlanId id, Statement& statement,
                                      ctx::RunCtx& ctx) {
  const auto* n = program->plan->node(id).get<node::Upsert>();
  if (n == nullptr) {
    std::fprintf(stderr, "%s is not an Upsert\n", ir::id::to_string(id).c_str());
    std::abort();
  }
  // The source is read to its end before the first row is applied, so reading it does not overlap
  // with the writes below.
  auto source = read_all(program, n->input, ctx, "source rows of Upsert " + ir::id::to_string(id));
  if (!source) return std::unexpected(std::move(source).error());
  const std::vector<ir::shared_str::SharedStr> names = source_columns(*program, n->input);
  store::CaseModes modes;
  // Adds an entry even for a key column without a collation, so that index k in `modes` keeps
  // meaning key column k.
  for (std::size_t k = 0; k < n->key.size(); ++k) {
    const auto c = program->key_coll(id, k);
    modes.push_back(c ? std::optional(c->mode()) : std::nullopt);
  }
  Rows out;
  // An empty source ends here, before the target is opened for writing.
  if (source->empty()) return out;
  // The values are matched to the fields by position, so adding or moving a field of Upserting
  // means changing this list too.
  Upserting u{program, id, *n, names, modes, source->size() >= 2, {}, {}, ir::source::to_string(n->target), nullptr,
              {},      {}, {}, {},    false, source->size(),      {}};
  // The source keys met so far, where no key maps are kept.
  std::unordered_set<cmp::KeyList, cmp::KeyHash> seen(0, cmp::KeyHash::random());
  // Rows are applied in source order against a table that already holds the earlier changes, and
  // returned rows keep that order. The first error ends the loop.
  for (Row& src : *source) {
    auto r = apply(u, statement, src, seen);
    if (!r) return std::unexpected(std::move(r).error());
    if (*r) out.push_back(std::move(**r));
  }
  return out;
}

}  // namespace velid_webdata_residual::write
