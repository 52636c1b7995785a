// The host's CaptureSources page (32 of 100 rows, ordered by kind and id)
// served by the engine, parse to result, side by side with SQLite's
// in-memory engine preparing and stepping the same query over the same rows;
// and the lowering alone beside SQLite's prepare of that SQL. The engine's
// read may not be slower than SQLite's, the lowering not more than a quarter
// of its prepare.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/residual/store.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

// This target and kSql must ask for the same thing: the same five columns, the same order, and
// $skip=0 with $top=32 against LIMIT 32 OFFSET 0. A change to one of them alone makes the
// comparison meaningless.
constexpr std::string_view kTarget =
    "/CaptureSources?$select=kind,id,label,source_kind,can_resize&$orderby=kind,id&$skip=0&$top=32";
constexpr const char* kSql =
    "SELECT kind, id, label, source_kind, can_resize FROM CaptureSources ORDER BY kind, id LIMIT 32 OFFSET 0";
// Both stores are filled with this many rows. id_of also uses it as its modulus.
constexpr int kRows = 100;

// The key is `id` alone, so an order by kind and then id leaves no ties and both engines have one
// correct page. The order of the properties is the column order that the rows in engine() follow.
cat::EntitySet sources() {
  auto s = cat::EntitySet::make("CaptureSources", {"host"});
  s.properties = {
      cat::Property::required("kind", cat::EdmType::string()), cat::Property::required("id", cat::EdmType::string()),
      cat::Property::make("label", cat::EdmType::string()), cat::Property::make("source_kind", cat::EdmType::string()),
      cat::Property::make("can_resize", cat::EdmType::of(cat::EdmType::Kind::Boolean))};
  s.key = {"id"};
  return s;
}

// 37 and 100 have no common factor, so the 100 ids are distinct, as the key requires, but arrive
// unsorted: src1000, src1037, src1074, src1011. The fixed width of four digits makes text order
// equal number order.
std::string id_of(int i) { return "src" + std::to_string(1000 + (i * 37) % kRows); }
// 34 of the 100 rows are "display" (0, 3, ... 99), which sorts before "window", so the page of 32
// lies entirely within them.
const char* kind_of(int i) { return i % 3 == 0 ? "display" : "window"; }

odata::engine::ServiceConfig config() {
  auto c = odata::engine::ServiceConfig::make("tavric");
  c.page_size = 32;
  c.refuse_unbounded = false;
  return c;
}

std::shared_ptr<const odata::engine::Engine> engine() {
  const auto catalog = odata::engine::ServiceCatalog{}.with(sources());
  // The name and the "host" path must match those of sources(), since the catalog looks up the
  // table's columns by this reference, and the backend below is registered under "host" too.
  const ir::source::SourceRef ref{"CaptureSources", {"host"}};
  store::Rows rows;
  for (int i = 0; i < kRows; ++i) {
    // Values go by position: kind, id, label, source_kind, can_resize, as sources() lists them.
    rows.push_back({Value::string(kind_of(i)), Value::string(id_of(i)), Value::string("Window " + std::to_string(i)),
                    Value::string("app"), Value::boolean(i % 2 == 0)});
  }
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"host"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  return *odata::engine::Engine::try_new(config(), catalog, std::move(backends));
}

// The caller owns the connection and has to close it.
sqlite3* sqlite_rows() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The primary key indexes `id` only. No index covers kind and id together, so SQLite has to sort
  // for the query as well.
  sqlite3_exec(db,
               "CREATE TABLE CaptureSources (kind TEXT NOT NULL, id TEXT PRIMARY KEY, label TEXT, source_kind TEXT, "
               "can_resize INTEGER)",
               nullptr, nullptr, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string sql = "INSERT INTO CaptureSources VALUES ('" + std::string(kind_of(i)) + "', '" + id_of(i) +
                            "', 'Window " + std::to_string(i) + "', 'app', " + std::to_string(i % 2) + ")";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  return db;
}

// The engine and the runtime are made before the loop, so the time measured is that of the
// requests alone.
void BM_EngineGet(benchmark::State& state) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    odata::engine::Response r;
    // block_on returns when the task is done, so the task may write to `r` by reference. The get
    // itself is a plain call, not awaited.
    rt.block_on([&]() -> platform::runtime::Task<void> {
      r = e->get(kTarget);
      co_return;
    }());
    // A failed request would otherwise be timed as if it were a very fast page.
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_EngineGet);

void BM_SqlitePage(benchmark::State& state) {
  sqlite3* db = sqlite_rows();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sqlite3_stmt* st = nullptr;
    // The statement is prepared anew in each round, because the engine also parses its target each
    // time.
    sqlite3_prepare_v2(db, kSql, -1, &st, nullptr);
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Column 1 is `id`. Reading it makes SQLite hand over a value for each row and not merely
      // step past it.
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      ++n;
    }
    sqlite3_finalize(st);
    // Confirms that a full page was read, the same 32 rows the engine is asked for.
    if (n != 32) state.SkipWithError("SQLite read no page");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePage);

// The catalog, the parsed query and the target are prepared outside the loop, which leaves only
// lower_with to be timed.
void BM_LowerWith(benchmark::State& state) {
  const auto catalog = *odata::engine::ServiceCatalog{}.with(sources()).resolve();
  const auto c = config();
  // Cuts off the path and the question mark, since parse_query takes just the options; the path is
  // given ready-made as `target`.
  const auto parsed = *odata::query::parse_query(kTarget.substr(kTarget.find('?') + 1), 8);
  const odata::path::Target target{odata::path::Collection{"CaptureSources"}};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto l = odata::lower::lower_with(c, catalog, {target, parsed.query, parsed.aliases, true, false});
    if (!l) state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l->root);
  }
}
BENCHMARK(BM_LowerWith);

// The statement is never stepped, so this is the cost of compiling the SQL alone. The table must
// exist all the same, because SQLite resolves names while preparing.
void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = sqlite_rows();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kSql, -1, &st, nullptr);
    benchmark::DoNotOptimize(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare);

}  // namespace

BENCHMARK_MAIN();
