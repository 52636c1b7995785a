// The in-memory evaluator's storage: tables addressed by source reference,
// read through immutable snapshots and changed by optimistic transactions that
// are checked table by table when they are installed.
//
//   MemStore store = MemStore::from_snapshot(
//       Snapshot().with_table(people, Table::make(info).with_rows({{Value::int64(1)}})));
//   MemTransaction tx = store.begin_tx(IsolationLevel::Serializable);
//   tx.read(people);                       // the sources its plans reached
//   auto& t = *tx.table_mut(people);       // a private copy, rows shared until changed
//   t.rows_mut().push_back({Value::int64(2)});  // copies one leaf of rows
//   tx.wrote(people);
//   auto done = std::move(tx).commit();    // "serialization failure: people@mem was
//                                          //  changed by another transaction ..." on a race
//
// A published snapshot never changes: readers keep the one they took while
// newer ones are installed, and an install shares every table it did not
// write. Installs validate that no table read or written moved since the
// transaction's base snapshot, whatever the isolation level asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/store_order.h"
#include "velid-webdata/residual/table_rows.h"

namespace velid_webdata_residual::program {
struct Program;
}
namespace velid_webdata_residual::run {
struct RunOptions;
class RowIter;
}  // namespace velid_webdata_residual::run

namespace velid_webdata_residual::store {

namespace ir = velid_webdata_ir;
using SourceSet = std::set<ir::source::SourceRef>;
using CaseModes = std::vector<std::optional<ir::collation::CaseMode>>;

// The keys of a table's rows, each to the rows that carry it, kept for
// inserts and for reads by key: a map per key columns and case modes, each
// valid for the rows whose stamp it carries, carried on as they are appended
// to, and built again on the first lookup after any other change. Tables
// copied from one another share one; its lock keeps readers of a published
// table apart.
class KeyIndex;

// One stored source: its declaration, its rows (shared between snapshots and
// copied leaf by leaf on change) and the count of installs that wrote it.
class Table {
 public:
  // An empty table, version 0.
  static Table make(ir::source::SourceInfo info);
  // The rows appended after the existing ones. A row of another width than
  // the columns is a programming fault: "row {} has {} cells, expected {}".
  Table with_rows(Rows rows) &&;

  const ir::source::SourceInfo& info() const { return info_; }
  const TableRows& rows() const { return rows_; }
  // The rows for changing; leaves shared with another table are copied as
  // they change.
  TableRows& rows_mut() { return rows_; }
  // A new row list in place of the old one (which readers keep).
  void set_rows(Rows rows) { rows_ = TableRows(std::move(rows)); }
  std::uint64_t version() const { return version_; }
  void set_version(std::uint64_t v) { version_ = v; }

  // The positions of the key columns (the first column of each key name), or
  // "key column `{}` is not a column".
  std::expected<std::vector<std::size_t>, error::ExecError> key_positions() const;
  static Row key_of(const Row& row, const std::vector<std::size_t>& positions);
  // The row's key, exact numbers by value and doubles apart; none when a key
  // cell is null or NaN.
  static std::expected<std::optional<cmp::KeyList>, error::ExecError> norm_with(
      const Row& row, const std::vector<std::size_t>& positions, const CaseModes& case_modes);
  // The keys of every row that has one.
  std::expected<std::unordered_set<cmp::KeyList, cmp::KeyHash>, error::ExecError> key_set(
      const std::vector<std::size_t>& positions) const;
  static std::expected<bool, error::ExecError> key_matches(const Row& row, const std::vector<std::size_t>& positions,
                                                           const CaseModes& case_modes, const cmp::KeyList& key);
  // Whether a row has `key`, normalised by `positions` and `case_modes` as
  // `norm_with` does; a stored cell that cannot be a key fails as there.
  std::expected<bool, error::ExecError> has_key(const std::vector<std::size_t>& positions, const CaseModes& case_modes,
                                                const cmp::KeyList& key) const;
  // The rows that have `key`, ascending, from the key index.
  std::expected<std::vector<std::size_t>, error::ExecError> rows_with(const std::vector<std::size_t>& positions,
                                                                      const CaseModes& case_modes,
                                                                      const cmp::KeyList& key) const;
  // Puts `row` in place of row `i` (< size()), keeping the key index
  // current for the columns whose key of the row stays the same.
  void replace_row(std::size_t i, Row row);
  // Removes the rows at `gone` (ascending, each once), the rest closing up
  // in order, and carries the key index over to the new positions.
  void erase_rows(std::span<const std::size_t> gone);
  // Appends `row`, whose key under `positions` and `case_modes` is `key`,
  // keeping the key index current.
  void push_keyed(Row row, cmp::KeyList key, const std::vector<std::size_t>& positions, const CaseModes& case_modes);
  // The positions of the rows in the order of `keys`, kept for the table and
  // its copies until the rows change; none when the rows no longer carry
  // `stamp` or cannot be ordered so.
  Order order(std::uint64_t stamp, const std::vector<OrderKey>& keys) const;

 private:
  // Tables are made by `make`, which gives each its key index.
  Table() = default;

  ir::source::SourceInfo info_;
  TableRows rows_;
  std::shared_ptr<KeyIndex> keys_;
  std::shared_ptr<OrderIndex> orders_;
  std::uint64_t version_ = 0;
};

// The rows of a scan and whether they had to be copied to be handed out.
struct Scanned {
  std::shared_ptr<const TableRows> rows;
  bool copied = false;
};

// How the evaluator reads tables.
class TableSource {
 public:
  virtual ~TableSource() = default;
  virtual std::optional<ir::source::SourceInfo> info(const ir::source::SourceRef& source) const = 0;
  virtual std::expected<Scanned, error::ExecError> scan(const ir::source::SourceRef& source) const = 0;
  // The positions, in the rows `scan` gives, of the rows whose key under
  // `positions` and `case_modes` (normalised as `Table::norm_with` does) is
  // `key`, ascending; none when the source keeps no index, which leaves the
  // reader to scan every row.
  virtual std::optional<std::vector<std::size_t>> probe(const ir::source::SourceRef& source,
                                                        const std::vector<std::size_t>& positions,
                                                        const CaseModes& case_modes, const cmp::KeyList& key) const {
    (void)source, (void)positions, (void)case_modes, (void)key;
    return std::nullopt;
  }
  // The positions, in the rows `scan` gives while they carry `stamp`, of
  // every row in the order of `keys`; none when the source keeps no orders,
  // which leaves the reader to sort.
  virtual Order order(const ir::source::SourceRef& source, std::uint64_t stamp,
                      const std::vector<OrderKey>& keys) const {
    (void)source, (void)stamp, (void)keys;
    return nullptr;
  }
};

// A map of tables. Builders consume and return it; published snapshots are
// only ever read.
class Snapshot final : public TableSource {
 public:
  using Map = std::map<ir::source::SourceRef, std::shared_ptr<const Table>>;

  Snapshot() = default;
  explicit Snapshot(Map tables) : tables_(std::move(tables)) {}

  // `table` under `source`, replacing any there; it keeps its version.
  Snapshot with_table(ir::source::SourceRef source, Table table) &&;
  // The source's table for changing, copied first when shared with another
  // snapshot; or "unknown entity set {}".
  std::expected<Table*, error::ExecError> table_mut(const ir::source::SourceRef& source);
  const Table* table(const ir::source::SourceRef& source) const;
  const Map& tables() const { return tables_; }

  std::optional<ir::source::SourceInfo> info(const ir::source::SourceRef& source) const override;
  std::expected<Scanned, error::ExecError> scan(const ir::source::SourceRef& source) const override;
  std::optional<std::vector<std::size_t>> probe(const ir::source::SourceRef& source,
                                                const std::vector<std::size_t>& positions, const CaseModes& case_modes,
                                                const cmp::KeyList& key) const override;
  Order order(const ir::source::SourceRef& source, std::uint64_t stamp,
              const std::vector<OrderKey>& keys) const override;

 private:
  Map tables_;
};

// The schema the evaluator's preparation sees over a table source: sources
// only (memory tables have no structured or enumeration members).
class CatalogOf final : public ir::source::SchemaCatalog {
 public:
  explicit CatalogOf(const TableSource& tables) : tables_(tables) {}
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    return tables_.info(s);
  }

 private:
  const TableSource& tables_;
};

class MemTransaction;

// A shared handle: copies are the same store. As a backend every fragment it
// executes runs in the residual evaluator over a snapshot of its tables (the
// transaction's working one inside a transaction).
class MemStore final : public ir::fragment::Backend {
 public:
  // An empty store.
  MemStore();
  MemStore(const MemStore&) = default;
  MemStore& operator=(const MemStore&) = default;
  MemStore(MemStore&&) noexcept = default;
  MemStore& operator=(MemStore&&) noexcept = default;
  ~MemStore() override = default;

  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override;
  // Reads, rule checks and writes; an autocommit write installs at once, a
  // write inside a transaction becomes its working snapshot.
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& fragment, std::vector<ir::fragment::InputBatch> inputs,
      const ir::exec::ExecContext& context, ir::fragment::Transaction* transaction) const override;
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel isolation) const override;
  static MemStore from_snapshot(Snapshot snapshot);

  // The current snapshot; taking it costs one reference count.
  std::shared_ptr<const Snapshot> snapshot() const;
  // Copies of the source's rows in the current snapshot; none for an absent
  // source.
  Rows rows(const ir::source::SourceRef& source) const;
  // Publishes `working`'s tables of `writes` over the current snapshot when
  // no source of `reads` or `writes` changed since `base`; else the
  // serialization failure of the first that did, publishing nothing.
  std::expected<void, error::ExecError> install(const Snapshot& base, const Snapshot& working, const SourceSet& reads,
                                                const SourceSet& writes) const;
  // A transaction of this store as itself (the backend slot `begin` boxes one).
  MemTransaction begin_tx(ir::capabilities::IsolationLevel level) const;

 private:
  struct Shared {
    std::mutex mu;
    std::shared_ptr<const Snapshot> current;
  };
  explicit MemStore(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::expected<run::RowIter, error::ExecError> execute_write(const std::shared_ptr<const program::Program>& program,
                                                              const std::shared_ptr<const Snapshot>& tables,
                                                              MemTransaction* transaction,
                                                              const run::RunOptions& options) const;
  std::shared_ptr<Shared> shared_;
};

// Work on a private copy of the snapshot current at `begin`, published by
// `commit` when nothing it read or wrote was installed by anybody else since.
class MemTransaction final : public ir::fragment::Transaction {
 public:
  MemTransaction(MemStore store, std::shared_ptr<const Snapshot> base, ir::capabilities::IsolationLevel level);

  // What the transaction's plans read and write; the plans that run in it
  // share it, so it is copied only when changed in place.
  const Snapshot& working() const { return *working_; }
  const std::shared_ptr<const Snapshot>& shared_working() const { return working_; }
  std::expected<Table*, error::ExecError> table_mut(const ir::source::SourceRef& source);
  void set_working(Snapshot s) { working_ = std::make_shared<const Snapshot>(std::move(s)); }
  void read(const ir::source::SourceRef& source) { reads_.insert(source); }
  void wrote(const ir::source::SourceRef& source) { writes_.insert(source); }
  const SourceSet& reads() const { return reads_; }
  const SourceSet& writes() const { return writes_; }
  ir::capabilities::IsolationLevel level() const { return level_; }

  std::expected<void, ir::fragment::BackendError> commit() && override;
  // Nothing was published, so nothing is undone.
  std::expected<void, ir::fragment::BackendError> rollback() && override { return {}; }

 private:
  MemStore store_;
  std::shared_ptr<const Snapshot> base_;
  std::shared_ptr<const Snapshot> working_;
  SourceSet reads_;
  SourceSet writes_;
  ir::capabilities::IsolationLevel level_;
};

// Normalised keys to the rows that carry them, in ascending row order.
class KeyMap {
 public:
  KeyMap(std::vector<std::size_t> positions, CaseModes case_modes);
  // Every row of the table that has a key, in row order.
  // Room is made for `more` keys beyond the table's.
  static std::expected<KeyMap, error::ExecError> build(const Table& table, std::vector<std::size_t> positions,
                                                       CaseModes case_modes, std::size_t more = 0);
  void add(const cmp::KeyList& key, std::size_t row);
  void add(cmp::KeyList&& key, std::size_t row);
  std::vector<std::size_t> get(const cmp::KeyList& key) const;
  // As `get`, without a copy; valid until the map next changes.
  std::span<const std::size_t> rows_of(const cmp::KeyList& key) const;
  // A one-row slot of that row goes; a list loses the row and stays, even
  // empty.
  void remove(const cmp::KeyList& key, std::size_t row);
  // The rows at `gone` (ascending, each once) leave the map and every later
  // row moves down by the count of those before it, as when they are erased
  // from the table; a key left with no row goes.
  void erase_rows(std::span<const std::size_t> gone);
  void reserve(std::size_t keys);
  const std::vector<std::size_t>& positions() const { return positions_; }
  const CaseModes& case_modes() const { return case_modes_; }

 private:
  using Slot = std::variant<std::size_t, std::vector<std::size_t>>;
  std::vector<std::size_t> positions_;
  CaseModes case_modes_;
  std::unordered_map<cmp::KeyList, Slot, cmp::KeyHash> map_;
};

}  // namespace velid_webdata_residual::store
