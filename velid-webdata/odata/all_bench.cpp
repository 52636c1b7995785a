// The read of every set: GET /$all over two sets of 1,000 rows through
// `Engine::handle`, beside SQLite's in-memory engine preparing and stepping
// SELECT ... UNION ALL SELECT ... over the same rows. Printed side by side;
// the engine is meant to take at most twice as long.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

constexpr int kRows = 1000;
// The names serve as entity sets and as SQLite tables alike. The SQL in BM_SqliteUnionAll spells
// out a and b, so a name added or changed here has to be changed there too.
constexpr const char* kSets[] = {"a", "b"};

// The catalog is completed before the rows are built, because each table takes its shape from
// `catalog.source(ref)`. Row i holds the same pair on both sides, for example 7 and "n7".
std::shared_ptr<const odata::engine::Engine> engine() {
  odata::engine::ServiceCatalog catalog;
  store::Snapshot snap;
  for (const char* name : kSets) {
    auto t = cat::EntitySet::make(name, {"mem"});
    t.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                    cat::Property::make("Name", cat::EdmType::string())};
    t.key = {"Id"};
    catalog = std::move(catalog).with(t);
  }
  for (const char* name : kSets) {
    const ir::source::SourceRef ref{name, {"mem"}};
    store::Rows rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.push_back({Value::int64(i), Value::string("n" + std::to_string(i))});
    snap = std::move(snap).with_table(ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows)));
  }
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap))));
  auto c = odata::engine::ServiceConfig::make("tavric");
  // 2 * 1,000 = 2,000 is the row count of both sets together, so a page of this size has room for
  // the whole answer.
  c.page_size = 2 * kRows;
  return *odata::engine::Engine::try_new(c, catalog, std::move(backends));
}

// Loads the same rows into a fresh in-memory database. The caller owns the connection and closes
// it.
sqlite3* sqlite_rows() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // One transaction spans the table creation and the inserts; without it SQLite would commit each
  // insert on its own and the setup would slow down.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const char* name : kSets) {
    const std::string table(name);
    sqlite3_exec(db, ("CREATE TABLE " + table + " (Id INTEGER PRIMARY KEY, Name TEXT)").c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (?, ?)").c_str(), -1, &insert, nullptr);
    for (int i = 0; i < kRows; ++i) {
      const std::string text = "n" + std::to_string(i);
      sqlite3_bind_int64(insert, 1, i);
      // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `text` is destroyed
      // at the end of each pass.
      sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      // A stepped statement has to be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

void BM_EngineAll(benchmark::State& state) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    odata::engine::Response r;
    // The lambda captures by reference, and its closure lives until the `block_on` statement ends,
    // so `r` is filled by the time the status is read.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      r = e->get("/$all");
      co_return;
    }());
    // A refused request would otherwise be timed as a very fast success.
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_EngineAll)->Unit(benchmark::kMillisecond);

void BM_SqliteUnionAll(benchmark::State& state) {
  sqlite3* db = sqlite_rows();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sqlite3_stmt* st = nullptr;
    // Preparing inside the loop counts SQL parsing and planning, as the engine too receives its
    // request as text on each pass.
    sqlite3_prepare_v2(db, "SELECT Id, Name FROM a UNION ALL SELECT Id, Name FROM b", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    // Finalizing on each pass frees the statement; `sqlite3_close` refuses to close a connection
    // that still has one open.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteUnionAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
