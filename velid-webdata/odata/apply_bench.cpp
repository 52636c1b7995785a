// One $apply aggregation, parse to result on both sides: the engine answers
// groupby((kind),aggregate(score with sum as s,$count as n)) over 100,000
// rows, SQLite's in-memory engine prepares and steps SELECT kind, sum(score),
// count(*) FROM t GROUP BY kind over the same rows. The engine may not be
// slower.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

// Blanks are written as %20 because this is a request target. It has to ask for the same grouping,
// sum and count as kSql, or the two timings no longer compare.
constexpr std::string_view kTarget = "/t?$apply=groupby((kind),aggregate(score%20with%20sum%20as%20s,$count%20as%20n))";
constexpr const char* kSql = "SELECT kind, sum(score), count(*) FROM t GROUP BY kind";
constexpr int kRows = 100000;
// The number of distinct kinds, which is also the group count that BM_SqliteGroupBy expects.
constexpr int kKinds = 16;

// 7 and 16 share no factor, so any 16 rows in sequence cover all 16 kinds: rows 0, 1, 2 and 3 get
// k0, k7, k14 and k5.
std::string kind_of(int i) { return "k" + std::to_string((i * 7) % kKinds); }
// Scores lie in 0 to 999 and repeat after 1,000 rows; row 33 gets 1,023 % 1,000 = 23. The largest
// product, 99,999 * 31 = 3,099,969, fits an int.
std::int64_t score_of(int i) { return (i * 31) % 1000; }

// Builds one set t in memory from kind_of and score_of, the functions that also fill the SQLite
// table, so both sides aggregate equal data.
std::shared_ptr<const odata::engine::Engine> engine() {
  auto t = cat::EntitySet::make("t", {"mem"});
  t.properties = {cat::Property::required("id", cat::EdmType::int64()),
                  cat::Property::make("kind", cat::EdmType::string()),
                  cat::Property::make("score", cat::EdmType::int64())};
  t.key = {"id"};
  const auto catalog = odata::engine::ServiceCatalog{}.with(t);
  const ir::source::SourceRef ref{"t", {"mem"}};
  store::Rows rows;
  rows.reserve(kRows);
  // The values of a row stand in the order of `t.properties`: id, kind, score.
  for (int i = 0; i < kRows; ++i)
    rows.push_back({Value::int64(i), Value::string(kind_of(i)), Value::int64(score_of(i))});
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  auto c = odata::engine::ServiceConfig::make("tavric");
  // The aggregation has to read all 100,000 rows and its target carries no $top, so no page size
  // is set and the refusal of unbounded requests is turned off.
  c.page_size = std::nullopt;
  c.refuse_unbounded = false;
  return *odata::engine::Engine::try_new(c, catalog, std::move(backends));
}

void BM_EngineApply(benchmark::State& state) {
  // Building the engine and its rows stays outside the timed loop.
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    odata::engine::Response r;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      r = e->get(kTarget);
      co_return;
    }());
    // An error answer ends up as a failed benchmark with the body as its message, not as a quick
    // result.
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_EngineApply)->Unit(benchmark::kMillisecond);

void BM_SqliteGroupBy(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, kind TEXT, score INTEGER)", nullptr, nullptr, nullptr);
  // A single transaction for all 100,000 inserts keeps the untimed setup short.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string kind = kind_of(i);
    sqlite3_bind_int64(insert, 1, i);
    // SQLite has to copy the text, since `kind` goes out of scope before the next row is bound.
    sqlite3_bind_text(insert, 2, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, score_of(i));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSql, -1, &st, nullptr);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Reading the sum column makes the loop use the result, and DoNotOptimize keeps the compiler
      // from dropping the read.
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 1));
      ++n;
    }
    sqlite3_finalize(st);
    // The step loop ends on an error just as it does on the last row, so the count of 16 groups
    // tells a finished query from a failed one.
    if (n != kKinds) state.SkipWithError("SQLite grouped no rows");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteGroupBy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
