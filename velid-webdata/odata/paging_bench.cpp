// Server-driven paging and conditional reads, parse to result on both sides.
// All 100,000 rows walked by next links at a page of 1,000 through
// `Engine::handle`, beside SQLite's in-memory engine preparing and stepping
// SELECT ... ORDER BY Id LIMIT 1000 OFFSET ? per page over the same rows;
// and one read by key answered 304 for a matching If-None-Match, beside
// SQLite preparing and stepping SELECT ... WHERE Id = ?. Printed side by
// side; the engine is meant to be no slower.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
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

constexpr int kRows = 100000;
constexpr int kPage = 1000;

std::shared_ptr<const odata::engine::Engine> engine() {
  auto t = cat::EntitySet::make("t", {"mem"});
  t.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                  cat::Property::make("Name", cat::EdmType::string()),
                  cat::Property::make("Stamp", cat::EdmType::int64())};
  t.key = {"Id"};
  t.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Stamp"}, {}};
  const auto catalog = odata::engine::ServiceCatalog{}.with(t);
  const ir::source::SourceRef ref{"t", {"mem"}};
  store::Rows rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i)
    rows.push_back({Value::int64(i), Value::string("n" + std::to_string(i)), Value::int64(i % 7)});
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  auto c = odata::engine::ServiceConfig::make("tavric");
  c.page_size = kPage;
  c.refuse_unbounded = false;
  c.limits.residual_rows = std::uint64_t{2} * kRows;  // the in-memory store orders every row for each page
  return *odata::engine::Engine::try_new(c, catalog, std::move(backends));
}

sqlite3* sqlite_rows() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (Id INTEGER PRIMARY KEY, Name TEXT, Stamp INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < kRows; ++i) {
    const std::string name = "n" + std::to_string(i);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, i % 7);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// The next link's target below the service root, or empty on the last page.
std::string next_target(const std::string& body) {
  constexpr std::string_view kMember = "\"@odata.nextLink\":\"tavric";
  const std::size_t at = body.find(kMember);
  if (at == std::string::npos) return {};
  const std::size_t start = at + kMember.size();
  return body.substr(start, body.find('"', start) - start);
}

void BM_EnginePagesByNextLink(benchmark::State& state) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    int pages = 0;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      std::string target = "/t";
      while (!target.empty()) {
        const odata::engine::Response r = e->get(target);
        if (r.status != 200) {
          state.SkipWithError(r.body.c_str());
          break;
        }
        ++pages;
        target = next_target(r.body);
      }
      co_return;
    }());
    if (pages != kRows / kPage) state.SkipWithError("not every page was read");
  }
}
BENCHMARK(BM_EnginePagesByNextLink)->Unit(benchmark::kMillisecond);

void BM_SqlitePagesByOffset(benchmark::State& state) {
  sqlite3* db = sqlite_rows();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (int offset = 0; offset < kRows; offset += kPage) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT Id, Name, Stamp FROM t ORDER BY Id LIMIT 1000 OFFSET ?", -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, offset);
      while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePagesByOffset)->Unit(benchmark::kMillisecond);

void BM_EngineNotModifiedByKey(benchmark::State& state) {
  const auto e = engine();
  auto rt = platform::runtime::Runtime::virtual_time();
  odata::engine::Request request = odata::engine::Request::get("/t(4242)");
  request.if_none_match = R"(W/"0")";  // 4242 % 7
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    odata::engine::Response r;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      r = e->handle(request);
      co_return;
    }());
    if (r.status != 304) state.SkipWithError(r.body.c_str());
  }
}
BENCHMARK(BM_EngineNotModifiedByKey)->Unit(benchmark::kMicrosecond);

void BM_SqliteById(benchmark::State& state) {
  sqlite3* db = sqlite_rows();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT Id, Name, Stamp FROM t WHERE Id = ?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, 4242);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteById)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
