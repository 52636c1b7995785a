/*
 * Holds tables in memory, serves reads from shared constant snapshots and publishes writes by
 * swapping in a new snapshot under a lock. A call to `execute` picks a snapshot, the transaction's
 * working one or the store's current one, prepares the plan over it, then either streams a read or
 * runs a write whose resulting tables go to the transaction or straight to `install`. `install`
 * compares table versions with those of the base snapshot, so a conflict shows up there and not
 * while the plan runs. Lookups by key go through maps tied to a row stamp, so code that changes
 * rows must either carry the maps over to the new stamp or leave them to be rebuilt.
 */
#include "velid-webdata/residual/store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "velid-webdata/residual/program.h"
#include "velid-webdata/residual/run.h"
#include "velid-webdata/residual/write.h"

namespace velid_webdata_residual::store {

namespace {

using error::ExecError;

// `execute` tests the plan's root with this: these kinds run through `execute_write`, and a root
// of another kind is run as a read.
bool is_write(ir::plan::PlanNode::Kind k) {
  using NK = ir::plan::PlanNode::Kind;
  return k == NK::Insert || k == NK::Update || k == NK::Delete || k == NK::Upsert || k == NK::Invoke || k == NK::Batch;
}

ExecError unknown_set(const ir::source::SourceRef& source) {
  return ExecError::eval("unknown entity set " + ir::source::to_string(source));
}

}  // namespace

// An entry is found by its columns and case modes and trusted only if its stamp equals that of the
// rows asked about. Since copies of a table share the index, two copies that have diverged compete
// for the one entry with the same columns and modes, and a lookup through one replaces the map
// built for the other.
class KeyIndex {
 public:
  // Whether `rows` has `key`.
  std::expected<bool, ExecError> has(const TableRows& rows, const std::vector<std::size_t>& positions,
                                     const CaseModes& modes, const cmp::KeyList& key) {
    // Held until the answer has been formed, because `current` returns a pointer into `maps_` that
    // another caller's rebuild could invalidate.
    const std::lock_guard lock(mu_);
    auto map = current(rows, positions, modes);
    if (!map) return std::unexpected(std::move(map.error()));
    return !(*map)->rows_of(key).empty();
  }
  // The rows of `rows` that have `key`, ascending.
  std::expected<std::vector<std::size_t>, ExecError> rows_with(const TableRows& rows,
                                                               const std::vector<std::size_t>& positions,
                                                               const CaseModes& modes, const cmp::KeyList& key) {
    const std::lock_guard lock(mu_);
    auto map = current(rows, positions, modes);
    if (!map) return std::unexpected(std::move(map.error()));
    // The row numbers are copied out while the lock is held; a span into the map could be left
    // dangling once the lock is released.
    return (*map)->get(key);
  }
  // The rows stamped `before` had `row`, the `index`th, appended and are now
  // stamped `after`; `key` is its key under `positions` and `modes`. A map
  // made for other rows (another table's copy appended first) is left to be
  // built again.
  void appended(std::uint64_t before, std::uint64_t after, const Row& row, std::size_t index, cmp::KeyList key,
                const std::vector<std::size_t>& positions, const CaseModes& modes) {
    const std::lock_guard lock(mu_);
    // One map at most is made for the key's own columns and modes.
    std::optional<cmp::KeyList> given(std::move(key));
    for (auto e = maps_.begin(); e != maps_.end();) {
      // An entry with another stamp describes other rows, so adding this index to it would corrupt
      // it. It stays as it is until `current` replaces it or it is pushed out.
      if (e->stamp != before) {
        ++e;
        continue;
      }
      // `given` is emptied after the move, so a moved-from key cannot be added to a second map.
      if (given && e->map.positions() == positions && e->map.case_modes() == modes) {
        e->map.add(std::move(*given), index);
        given.reset();
      } else {
        // This map uses other columns or modes than the caller's key, so the row's key is formed
        // afresh for it.
        auto k = Table::norm_with(row, e->map.positions(), e->map.case_modes());
        if (!k) {
          // Dropping the map rather than failing here lets the append stand; the next lookup under
          // these columns rebuilds it and reports the cell that cannot be a key.
          e = maps_.erase(e);
          continue;
        }
        // A row with a null key cell is left out of the map, yet the stamp still advances, since a
        // missing row is the right content for it.
        if (*k) e->map.add(std::move(**k), index);
      }
      e->stamp = after;
      ++e;
    }
  }

  // The rows stamped `before` had one row replaced, `was` by `now`, and are
  // now stamped `after`. A map under whose columns the row's key stayed the
  // same is carried on; one whose key of the row changed, or cannot be
  // formed, is left to be built again.
  void replaced(std::uint64_t before, std::uint64_t after, const Row& was, const Row& now) {
    const std::lock_guard lock(mu_);
    for (auto e = maps_.begin(); e != maps_.end();) {
      if (e->stamp != before) {
        ++e;
        continue;
      }
      auto a = Table::norm_with(was, e->map.positions(), e->map.case_modes());
      auto b = Table::norm_with(now, e->map.positions(), e->map.case_modes());
      // The inner optionals are compared too: a row with no key before and after keeps the map,
      // while a change from no key to key 5 drops it.
      if (!a || !b || *a != *b) {
        e = maps_.erase(e);
        continue;
      }
      e->stamp = after;
      ++e;
    }
  }

  // The rows stamped `before` lost the rows at `gone` and are now stamped
  // `after`: every map made for them follows the rows that stay.
  void erased(std::uint64_t before, std::uint64_t after, std::span<const std::size_t> gone) {
    const std::lock_guard lock(mu_);
    for (Entry& e : maps_) {
      if (e.stamp != before) continue;
      // `gone` holds positions from before the erase, which is what a map still stamped `before`
      // contains.
      e.map.erase_rows(gone);
      e.stamp = after;
    }
  }

 private:
  // Inserts check their keys under the key columns' collations, reads by
  // key under their comparisons': a few maps are kept side by side.
  static constexpr std::size_t kMaps = 4;
  // `stamp` names the exact state of the rows that `map` describes; the two must be changed
  // together.
  struct Entry {
    std::uint64_t stamp = 0;
    KeyMap map;
  };

  // The map for these key columns, built again first when it was made for
  // other rows.
  std::expected<KeyMap*, ExecError> current(const TableRows& rows, const std::vector<std::size_t>& positions,
                                            const CaseModes& modes) {
    // The stamp is left out of the search on purpose: a stale map for the same columns and modes
    // has to be found so it can be replaced, which keeps one entry per pair.
    auto e = std::find_if(maps_.begin(), maps_.end(), [&](const Entry& m) {
      return m.map.positions() == positions && m.map.case_modes() == modes;
    });
    if (e != maps_.end() && e->stamp == rows.stamp()) return &e->map;
    if (e != maps_.end()) maps_.erase(e);
    // Built apart from `maps_`, so a row whose key fails returns the error without leaving a
    // half-filled map behind.
    KeyMap map(positions, modes);
    map.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto k = Table::norm_with(rows[i], positions, modes);
      if (!k) return std::unexpected(std::move(k.error()));
      if (*k) map.add(std::move(**k), i);
    }
    // The front entry is the one built longest ago, not the one least used, as a lookup does not
    // reorder the list. With maps A, B, C, D, adding E drops A and leaves B, C, D, E.
    if (maps_.size() == kMaps) maps_.erase(maps_.begin());
    maps_.push_back(Entry{rows.stamp(), std::move(map)});
    return &maps_.back().map;
  }

  std::mutex mu_;
  std::vector<Entry> maps_;
};

// Both indexes are held by shared pointer, so copying the table copies the pointers and the copies
// benefit from maps built through one another.
Table Table::make(ir::source::SourceInfo info) {
  Table t;
  t.info_ = std::move(info);
  t.keys_ = std::make_shared<KeyIndex>();
  t.orders_ = std::make_shared<OrderIndex>();
  return t;
}

// The stamp check keeps a reader that scanned earlier rows from getting positions that belong to
// newer ones.
Order Table::order(std::uint64_t stamp, const std::vector<OrderKey>& keys) const {
  if (!orders_ || rows_.stamp() != stamp) return nullptr;
  return orders_->of(rows_, keys);
}

std::expected<bool, ExecError> Table::has_key(const std::vector<std::size_t>& positions, const CaseModes& case_modes,
                                              const cmp::KeyList& key) const {
  return keys_->has(rows_, positions, case_modes, key);
}

std::expected<std::vector<std::size_t>, ExecError> Table::rows_with(const std::vector<std::size_t>& positions,
                                                                    const CaseModes& case_modes,
                                                                    const cmp::KeyList& key) const {
  return keys_->rows_with(rows_, positions, case_modes, key);
}

void Table::push_keyed(Row row, cmp::KeyList key, const std::vector<std::size_t>& positions,
                       const CaseModes& case_modes) {
  // The stamp and the size must both be read before the append: the first identifies the maps to
  // carry on, the second is the position the new row will take.
  const std::uint64_t before = rows_.stamp();
  const std::size_t index = rows_.size();
  rows_.push_back(std::move(row));
  keys_->appended(before, rows_.stamp(), rows_[index], index, std::move(key), positions, case_modes);
}

void Table::replace_row(std::size_t i, Row row) {
  // Read before `mut`, the last call here that goes through `rows_` to change it; the later
  // assignment only writes through the reference.
  const std::uint64_t before = rows_.stamp();
  Row& slot = rows_.mut(i);
  // The old row is kept because `replaced` compares its keys with those of the new one.
  Row was = std::move(slot);
  slot = std::move(row);
  keys_->replaced(before, rows_.stamp(), was, rows_[i]);
}

void Table::erase_rows(std::span<const std::size_t> gone) {
  // With nothing to remove, the rows are not touched and the maps stay valid under the present
  // stamp.
  if (gone.empty()) return;
  const std::uint64_t before = rows_.stamp();
  rows_.erase(gone);
  keys_->erased(before, rows_.stamp(), gone);
}

Table Table::with_rows(Rows rows) && {
  const std::size_t width = info_.columns.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != width) {
      std::fprintf(stderr, "row %zu has %zu cells, expected %zu\n", i, rows[i].size(), width);
      std::abort();
    }
  }
  // The key index is not told of these rows. A map made earlier keeps its old stamp, so a lookup
  // rebuilds it once the stamps differ.
  for (Row& row : rows) rows_.push_back(std::move(row));
  return std::move(*this);
}

// Positions follow the order of the declared keys, not of the columns: columns (name, id) with
// keys (id, name) give [1, 0]. No declared keys give an empty list, not an error.
std::expected<std::vector<std::size_t>, ExecError> Table::key_positions() const {
  std::vector<std::size_t> out;
  out.reserve(info_.keys.size());
  for (const auto& key : info_.keys) {
    const auto& cols = info_.columns;
    const auto it = std::find_if(cols.begin(), cols.end(), [&](const auto& c) { return c.name == key; });
    if (it == cols.end()) return std::unexpected(ExecError::eval("key column `" + key.str() + "` is not a column"));
    out.push_back(static_cast<std::size_t>(it - cols.begin()));
  }
  return out;
}

// Copies the cells as stored, nulls included; comparing or hashing keys needs `norm_with` instead.
Row Table::key_of(const Row& row, const std::vector<std::size_t>& positions) {
  Row out;
  out.reserve(positions.size());
  for (const std::size_t p : positions) out.push_back(row.at(p));
  return out;
}

// Has three outcomes: an error for a cell that cannot be a key, an empty optional when a cell has
// no key value, and otherwise one part per position, in order.
std::expected<std::optional<cmp::KeyList>, ExecError> Table::norm_with(const Row& row,
                                                                       const std::vector<std::size_t>& positions,
                                                                       const CaseModes& case_modes) {
  cmp::KeyList key;
  key.reserve(positions.size());
  bool whole = true;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // `case_modes` may be shorter than `positions`; columns past its end get no mode. `key_set`
    // relies on this by passing an empty list.
    const std::optional<ir::collation::CaseMode> mode = i < case_modes.size() ? case_modes[i] : std::nullopt;
    auto k = cmp::norm_key(row.at(positions[i]), mode, false, false);
    if (!k) return std::unexpected(std::move(k.error()));
    // A later cell may still be of a kind that cannot be a key: that failure
    // wins over a missing key.
    if (!*k) {
      whole = false;
      continue;
    }
    key.push_back(std::move(**k));
  }
  // With a part missing, `key` is shorter than `positions` and must be discarded: cells (null, 7)
  // leave [7], which would otherwise pass for a one-column key.
  if (!whole) return std::optional<cmp::KeyList>();
  return std::optional<cmp::KeyList>(std::move(key));
}

std::expected<std::unordered_set<cmp::KeyList, cmp::KeyHash>, ExecError> Table::key_set(
    const std::vector<std::size_t>& positions) const {
  // Rows with equal keys collapse into one element and rows without a key are skipped, so the set
  // can be smaller than the table.
  std::unordered_set<cmp::KeyList, cmp::KeyHash> out(0, cmp::KeyHash::random());
  for (const Row& row : rows_) {
    auto k = norm_with(row, positions, {});
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k) out.insert(std::move(**k));
  }
  return out;
}

std::expected<bool, ExecError> Table::key_matches(const Row& row, const std::vector<std::size_t>& positions,
                                                  const CaseModes& case_modes, const cmp::KeyList& key) {
  // As comparing the row's whole normalised key, without building it: every
  // cell is still normalised, so a cell that cannot be a key fails alike.
  bool whole = true;
  // Besides deciding the result, this guards the indexing below: `key[i]` is read only while
  // `same` holds, so a key of another length is not read past its end.
  bool same = key.size() == positions.size();
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const ir::value::Value& cell = row.at(positions[i]);
    if (cell.kind() == ir::value::Value::Kind::Int64) {
      // An integer's key is itself at scale 0.
      if (same) {
        const auto* num = std::get_if<cmp::NormKey::Num>(&key[i].v);
        same = num != nullptr && num->scale == 0 && num->mantissa == cell.as_int64();
      }
      continue;
    }
    const std::optional<ir::collation::CaseMode> mode = i < case_modes.size() ? case_modes[i] : std::nullopt;
    auto k = cmp::norm_key(cell, mode, false, false);
    if (!k) return std::unexpected(std::move(k.error()));
    if (!*k) {
      whole = false;
      continue;
    }
    if (same && !(**k == key[i])) same = false;
  }
  // `whole` is needed as well, because a missing part is skipped without clearing `same`: row (1,
  // null) against key [1, 2] ends with `same` true and must still not match.
  return whole && same;
}

Snapshot Snapshot::with_table(ir::source::SourceRef source, Table table) && {
  tables_.insert_or_assign(std::move(source), std::make_shared<const Table>(std::move(table)));
  return std::move(*this);
}

std::expected<Table*, ExecError> Snapshot::table_mut(const ir::source::SourceRef& source) {
  const auto it = tables_.find(source);
  if (it == tables_.end()) return std::unexpected(unknown_set(source));
  // Copies the columns and key names; the rows stay shared until changed.
  if (it->second.use_count() != 1) it->second = std::make_shared<const Table>(*it->second);
  return const_cast<Table*>(it->second.get());  // NOLINT(cppcoreguidelines-pro-type-const-cast): the only owner
}

const Table* Snapshot::table(const ir::source::SourceRef& source) const {
  const auto it = tables_.find(source);
  return it == tables_.end() ? nullptr : it->second.get();
}

std::optional<ir::source::SourceInfo> Snapshot::info(const ir::source::SourceRef& source) const {
  const Table* t = table(source);
  if (t == nullptr) return std::nullopt;
  return t->info();
}

std::expected<Scanned, ExecError> Snapshot::scan(const ir::source::SourceRef& source) const {
  const Table* t = table(source);
  if (t == nullptr) return std::unexpected(unknown_set(source));
  // The scan gets its own `TableRows` value, so its result does not depend on how long the
  // snapshot lives.
  return Scanned{std::make_shared<const TableRows>(t->rows()), false};
}

// An empty list and no list differ: the first says the index was consulted and no row has the key,
// the second sends the reader to a full scan.
std::optional<std::vector<std::size_t>> Snapshot::probe(const ir::source::SourceRef& source,
                                                        const std::vector<std::size_t>& positions,
                                                        const CaseModes& case_modes, const cmp::KeyList& key) const {
  const Table* t = table(source);
  if (t == nullptr) return std::nullopt;
  // A stored cell that cannot be a key fails the scan as it would without the index.
  auto rows = t->rows_with(positions, case_modes, key);
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

Order Snapshot::order(const ir::source::SourceRef& source, std::uint64_t stamp,
                      const std::vector<OrderKey>& keys) const {
  const Table* t = table(source);
  return t == nullptr ? nullptr : t->order(stamp, keys);
}

MemStore::MemStore() : MemStore(MemStore::from_snapshot(Snapshot())) {}

MemStore MemStore::from_snapshot(Snapshot snapshot) {
  auto shared = std::make_shared<Shared>();
  shared->current = std::make_shared<const Snapshot>(std::move(snapshot));
  return MemStore(std::move(shared));
}

// The lock covers only the copy of the pointer. Reading goes on without it, since `install`
// replaces the pointer and leaves the snapshot behind it alone.
std::shared_ptr<const Snapshot> MemStore::snapshot() const {
  const std::lock_guard lock(shared_->mu);
  return shared_->current;
}

Rows MemStore::rows(const ir::source::SourceRef& source) const {
  // Holding the snapshot keeps `t` alive while its rows are copied, even if an install replaces
  // the current one meanwhile.
  const auto s = snapshot();
  const Table* t = s->table(source);
  return t == nullptr ? Rows{} : t->rows().to_rows();
}

std::expected<void, ExecError> MemStore::install(const Snapshot& base, const Snapshot& working, const SourceSet& reads,
                                                 const SourceSet& writes) const {
  // Held from the check through to the swap, so no other install can slip in between and have its
  // tables overwritten.
  const std::lock_guard lock(shared_->mu);
  const Snapshot& current = *shared_->current;
  const auto moved = [&](const ir::source::SourceRef& source) {
    const Table* now = current.table(source);
    const Table* then = base.table(source);
    // A table that appeared or vanished since the base counts as moved; one absent from both does
    // not.
    if ((now == nullptr) != (then == nullptr)) return true;
    return now != nullptr && now->version() != then->version();
  };
  for (const SourceSet* set : {&reads, &writes}) {
    for (const auto& source : *set) {
      if (moved(source)) return std::unexpected(ExecError::serialization(source));
    }
  }
  // Starts from the current tables, not the base, to keep what others installed. If the base had A
  // at 3 and B at 5, and B is now at 6, a transaction that touched only A publishes A at 4 and B
  // at 6.
  Snapshot::Map next = current.tables();
  for (const auto& source : writes) {
    const Table* written = working.table(source);
    // A source listed as written but absent from the working snapshot is passed over, so the
    // current table, if there is one, stays.
    if (written == nullptr) continue;
    const Table* now = current.table(source);
    Table installed = *written;  // shares the rows
    // The version counts up from the current table, whatever number the working copy carries, and
    // a table new to the store starts at 1. This is the number `moved` compares in later installs.
    installed.set_version(now == nullptr ? 1 : now->version() + 1);
    next.insert_or_assign(source, std::make_shared<const Table>(std::move(installed)));
  }
  shared_->current = std::make_shared<const Snapshot>(std::move(next));
  return {};
}

MemTransaction MemStore::begin_tx(ir::capabilities::IsolationLevel level) const {
  return MemTransaction(*this, snapshot(), level);
}

// `working_` is initialised from the member `base_`, as the parameter has been moved from by then.
// That depends on `base_` being declared before `working_` in the class.
MemTransaction::MemTransaction(MemStore store, std::shared_ptr<const Snapshot> base,
                               ir::capabilities::IsolationLevel level)
    : store_(std::move(store)), base_(std::move(base)), working_(base_), level_(level) {}

std::expected<Table*, ExecError> MemTransaction::table_mut(const ir::source::SourceRef& source) {
  // A snapshot a plan still reads, or the base, is never changed under it.
  auto own = std::make_shared<Snapshot>(*working_);
  // `working_` still holds the same table at this point, so its count is above 1 and it is copied
  // on every call. A pointer from an earlier call for the same source therefore no longer leads to
  // the working table. Callers also have to call `wrote`, or `commit` will not publish the change.
  auto table = own->table_mut(source);
  working_ = std::move(own);
  return table;
}

std::expected<void, ir::fragment::BackendError> MemTransaction::commit() && {
  // Runs even when nothing was written, so a transaction that only read can still fail here if a
  // table it recorded as read has moved.
  if (auto r = store_.install(*base_, *working_, reads_, writes_); !r)
    return std::unexpected(std::move(r.error()).into_backend());
  return {};
}

KeyMap::KeyMap(std::vector<std::size_t> positions, CaseModes case_modes)
    : positions_(std::move(positions)), case_modes_(std::move(case_modes)), map_(0, cmp::KeyHash::random()) {}

void KeyMap::reserve(std::size_t keys) { map_.reserve(keys); }

// Rows without a key are left out, and the first cell that cannot be a key fails the whole build.
std::expected<KeyMap, ExecError> KeyMap::build(const Table& table, std::vector<std::size_t> positions,
                                               CaseModes case_modes, std::size_t more) {
  KeyMap m(std::move(positions), std::move(case_modes));
  const TableRows& rows = table.rows();
  m.map_.reserve(rows.size() + more);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto k = Table::norm_with(rows[i], m.positions_, m.case_modes_);
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k) m.add(std::move(**k), i);
  }
  return m;
}

// The explicit copy is a temporary, which selects the rvalue overload below; passing `key` itself
// would call this function again.
void KeyMap::add(const cmp::KeyList& key, std::size_t row) { add(cmp::KeyList(key), row); }

// A key with one row stores the bare index and switches to a sorted list at the second: 7, then 3,
// then 5 gives 7, [3, 7], [3, 5, 7]. Repeats are not filtered, so a row must be added once per
// key.
void KeyMap::add(cmp::KeyList&& key, std::size_t row) {
  const auto [it, fresh] = map_.try_emplace(std::move(key), Slot(row));
  if (fresh) return;
  if (const auto* one = std::get_if<std::size_t>(&it->second)) {
    it->second = Slot(std::vector{std::min(*one, row), std::max(*one, row)});
    return;
  }
  auto& list = std::get<std::vector<std::size_t>>(it->second);
  list.push_back(row);
  std::sort(list.begin(), list.end());
}

std::vector<std::size_t> KeyMap::get(const cmp::KeyList& key) const {
  const auto rows = rows_of(key);
  return {rows.begin(), rows.end()};
}

std::span<const std::size_t> KeyMap::rows_of(const cmp::KeyList& key) const {
  const auto it = map_.find(key);
  if (it == map_.end()) return {};
  // The span covers the index inside the slot itself, so a lone row needs no list built for it.
  if (const auto* one = std::get_if<std::size_t>(&it->second)) return {one, 1};
  return std::get<std::vector<std::size_t>>(it->second);
}

void KeyMap::remove(const cmp::KeyList& key, std::size_t row) {
  const auto it = map_.find(key);
  if (it == map_.end()) return;
  if (const auto* one = std::get_if<std::size_t>(&it->second)) {
    if (*one == row) map_.erase(it);
    return;
  }
  auto& list = std::get<std::vector<std::size_t>>(it->second);
  // An emptied list reads the same as an absent key through `rows_of`, and a later `add` fills it
  // again.
  list.erase(std::remove(list.begin(), list.end(), row), list.end());
}

void KeyMap::erase_rows(std::span<const std::size_t> gone) {
  if (gone.empty()) return;
  // The row's place after the erase, or none when it is erased.
  const auto moved = [&](std::size_t row) -> std::optional<std::size_t> {
    if (row < gone.front()) return row;
    // The search needs `gone` sorted and free of repeats, as the offset found is the number of
    // erased rows before this one. With gone = [2, 5], row 4 becomes 3, row 5 has no place and row
    // 7 becomes 5.
    const auto at = std::lower_bound(gone.begin(), gone.end(), row);
    if (at != gone.end() && *at == row) return std::nullopt;
    return row - static_cast<std::size_t>(at - gone.begin());
  };
  for (auto it = map_.begin(); it != map_.end();) {
    if (auto* one = std::get_if<std::size_t>(&it->second)) {
      const auto now = moved(*one);
      if (!now) {
        it = map_.erase(it);
        continue;
      }
      *one = *now;
      ++it;
      continue;
    }
    auto& list = std::get<std::vector<std::size_t>>(it->second);
    std::size_t kept = 0;
    // Compacts the list in place: `kept` cannot overtake the element being read. Shifting
    // preserves the order of the survivors, so no new sort is needed; with gone = [2, 5], [1, 2,
    // 7] becomes [1, 5].
    for (const std::size_t row : list) {
      if (const auto now = moved(row)) list[kept++] = *now;
    }
    list.resize(kept);
    if (list.empty()) {
      it = map_.erase(it);
      continue;
    }
    ++it;
  }
}

std::shared_ptr<const ir::capabilities::Capabilities> MemStore::capabilities() const {
  // What the evaluator reads, and the writes and rule checks this store runs
  // itself. An increment in place is left undeclared: a caller that is told
  // of none writes the next value of a counter itself, which the store runs too.
  static const std::shared_ptr<const ir::capabilities::Capabilities> shared = [] {
    // Works on a copy of the evaluator's capabilities and replaces its mutation part as a whole,
    // so a write feature has to be set on `m` to be declared. The result is built once and shared
    // by later calls.
    ir::capabilities::Capabilities c = *run::capabilities();
    ir::capabilities::MutationCapabilities m;
    m.insert = true;
    m.update = true;
    m.delete_ = true;
    m.upsert = true;
    m.check = true;
    m.returning = true;
    m.preconditions_expected_values = true;
    m.insert_from_query = true;
    m.by_criteria = true;
    c.mutation = m;
    return std::make_shared<const ir::capabilities::Capabilities>(std::move(c));
  }();
  return shared;
}

std::expected<run::RowIter, ExecError> MemStore::execute_write(const std::shared_ptr<const program::Program>& program,
                                                               const std::shared_ptr<const Snapshot>& tables,
                                                               MemTransaction* transaction,
                                                               const run::RunOptions& options) const {
  auto c = run::run_ctx(tables, options);
  if (!c) return std::unexpected(std::move(c).error());
  // The write runs against `tables` and returns its changed tables separately. An error here
  // returns before anything is recorded in the transaction or published.
  auto out = write::run_write(program, program->root, *tables, *c);
  if (!out) return std::unexpected(std::move(out).error());
  // Reads come from the part of the plan reachable from the root, while writes come from what the
  // run reports, so the write set is known only afterwards.
  const SourceSet reads = run::scanned(*program->plan, run::reachable(*program->plan, program->root));
  const SourceSet writes(out->written.begin(), out->written.end());
  if (transaction != nullptr) {
    for (const auto& s : reads) transaction->read(s);
    for (const auto& s : writes) transaction->wrote(s);
    // The run started from the transaction's working snapshot, so its result also carries earlier
    // changes and can replace that snapshot. Conflicts with others wait until `commit`.
    transaction->set_working(std::move(out->tables));
  } else if (!writes.empty()) {
    // The snapshot the write ran on serves as the base. If a source it read or wrote was installed
    // by someone else meanwhile, the caller gets the serialization error and nothing is retried.
    if (auto r = install(*tables, out->tables, reads, writes); !r) return std::unexpected(std::move(r).error());
  }
  // The rows are complete by now and the write has taken effect, so a caller that abandons the
  // stream does not undo it.
  return run::RowIter(std::move(*c), program, run::RowIter::Ready{std::move(out->rows), 0, std::move(out->effects)});
}

std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> MemStore::execute(
    const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
    const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const {
  MemTransaction* own = nullptr;
  std::shared_ptr<const Snapshot> tables;
  if (transaction != nullptr) {
    // Working tables can be taken only from this backend's own transaction type; another type is
    // refused before any plan is prepared.
    own = dynamic_cast<MemTransaction*>(transaction);
    if (own == nullptr)
      return std::unexpected(ir::fragment::BackendError::unsupported("a transaction from another backend"));
    // Copies the shared pointer, so the plan keeps these tables even if the transaction gets a new
    // working snapshot while the stream is open.
    tables = own->shared_working();
  } else {
    tables = snapshot();
  }
  // The one copy of the plan: the program shares it with every stream it opens.
  auto prepared = program::prepare(std::make_shared<const ir::plan::Plan>(fragment.plan), fragment.root,
                                   CatalogOf(*tables), context.limits);
  if (!prepared) return std::unexpected(std::move(prepared).error().into_backend());
  auto program = std::make_shared<const program::Program>(std::move(*prepared));
  if (is_write(program->plan->node(program->root).kind_of())) {
    auto it = execute_write(program, tables, own, run::RunOptions{context, std::move(inputs)});
    if (!it) return std::unexpected(std::move(it).error().into_backend());
    return run::into_stream(std::move(*it));
  }
  // `own` is null outside a transaction. Unlike the write path, nothing is installed here.
  auto it = run::execute_prepared(program, std::move(tables), own, run::RunOptions{context, std::move(inputs)});
  if (!it) return std::unexpected(std::move(it).error().into_backend());
  return run::into_stream(std::move(*it));
}

std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> MemStore::begin(
    ir::capabilities::IsolationLevel isolation) const {
  return std::make_unique<MemTransaction>(begin_tx(isolation));
}

}  // namespace velid_webdata_residual::store
