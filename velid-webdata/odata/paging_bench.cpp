// Server-driven paging and conditional reads, parse to result on both sides.
// All 100,000 rows walked by next links at a page of 1,000 through
// `Engine::handle`, beside SQLite's in-memory engine preparing and stepping
// SELECT ... ORDER BY Id LIMIT 1000 OFFSET ? per page over the same rows;
// and one read by key answered 304 for a matching If-None-Match, beside
// SQLite preparing and stepping SELECT ... WHERE Id = ?. Printed side by
// side; the engine is meant to be no slower.
//
// The deep walks read the last 100 pages of 100 rows of a set of 10,000 and
// of 100,000 rows by next links, starting from the token of the first of
// them: offset tokens over a plain set (beside SQLite's LIMIT 100 OFFSET ?),
// cursor tokens over the plain set, and keyset tokens over a set that
// declares its keyset property (both beside SQLite's WHERE Id > ? ORDER BY Id
// LIMIT 100). A page's cost should follow
// the page, not the set: the time per page of each walk over both sizes and
// their ratio are printed after the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/odata/paging.h"
#include "velid-webdata/residual/store.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace odata = velid_webdata_odata;
namespace store = velid_webdata_residual::store;
using ir::value::Value;

constexpr int kRows = 100000;
constexpr int kPage = 1000;
constexpr int kDeepPage = 100;
constexpr int kDeepPages = 100;

// Set "t" of `count` rows; with `keyset`, paged by its Id as its keyset property.
std::shared_ptr<const odata::engine::Engine> engine(int count = kRows, int page = kPage, bool keyset = false) {
  auto t = cat::EntitySet::make("t", {"mem"});
  t.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                  cat::Property::make("Name", cat::EdmType::string()),
                  cat::Property::make("Stamp", cat::EdmType::int64())};
  t.key = {"Id"};
  t.etag = cat::EtagSource{cat::EtagSource::Kind::Columns, {"Stamp"}, {}};
  if (keyset) t.reads.keyset = "Id";
  const auto catalog = odata::engine::ServiceCatalog{}.with(t);
  const ir::source::SourceRef ref{"t", {"mem"}};
  store::Rows rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    rows.push_back({Value::int64(i), Value::string("n" + std::to_string(i)), Value::int64(i % 7)});
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{"mem"},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(store::Snapshot().with_table(
                           ref, store::Table::make(*catalog.source(ref)).with_rows(std::move(rows))))));
  auto c = odata::engine::ServiceConfig::make("tavric");
  c.page_size = page;
  c.refuse_unbounded = false;
  c.limits.residual_rows = std::uint64_t{2} * static_cast<std::uint64_t>(count);  // a page may order every row
  return *odata::engine::Engine::try_new(c, catalog, std::move(backends));
}

sqlite3* sqlite_rows(int count = kRows) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (Id INTEGER PRIMARY KEY, Name TEXT, Stamp INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (int i = 0; i < count; ++i) {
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

// Milliseconds per page of the deep walks, by walk name and set size.
std::map<std::string, std::map<int, double>>& per_page() {
  static std::map<std::string, std::map<int, double>> m;
  return m;
}

// Times every iteration's walk of `pages` pages and keeps the mean per page.
template <typename Walk>
void timed_walks(benchmark::State& state, const std::string& name, Walk walk) {
  const int rows = static_cast<int>(state.range(0));
  double total = 0;
  std::int64_t walks = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const auto start = std::chrono::steady_clock::now();
    if (!walk()) return;
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++walks;
  }
  const double each = walks == 0 ? 0 : total / static_cast<double>(walks * kDeepPages);
  state.counters["ms_per_page"] = each;
  per_page()[name][rows] = each;
}

// The last kDeepPages pages of a set of state.range(0) rows, by next links from
// the token of the first of them.
enum class Token : std::uint8_t { Offset, Cursor, Keyset };

void engine_deep_walk(benchmark::State& state, Token form) {
  const int rows = static_cast<int>(state.range(0));
  const auto e = engine(rows, kDeepPage, form == Token::Keyset);
  auto rt = platform::runtime::Runtime::virtual_time();
  const std::string key = odata::paging::request_key("/t", std::vector<std::string>{});
  const int first = rows - kDeepPage * kDeepPages;
  std::string token;
  std::string name;
  switch (form) {
    case Token::Offset:
      token = odata::paging::encode({std::nullopt, static_cast<std::uint64_t>(first)}, key);
      name = "engine offset tokens";
      break;
    case Token::Cursor: {
      const std::vector<Value> last{Value::int64(first - 1)};
      token = *odata::paging::encode_cursor(std::nullopt, last, key);
      name = "engine cursor tokens";
      break;
    }
    case Token::Keyset:
      token = odata::paging::encode_keyset(first - 1, std::nullopt, key);
      name = "engine keyset tokens";
      break;
  }
  timed_walks(state, name, [&] {
    int pages = 0;
    bool ok = true;
    rt.block_on([&]() -> platform::runtime::Task<void> {
      std::string target = "/t?$skiptoken=" + token;
      while (!target.empty()) {
        const odata::engine::Response r = e->get(target);
        if (r.status != 200) {
          state.SkipWithError(r.body.c_str());
          ok = false;
          break;
        }
        ++pages;
        target = next_target(r.body);
      }
      co_return;
    }());
    if (ok && pages != kDeepPages) {
      state.SkipWithError("not every page was read");
      ok = false;
    }
    return ok;
  });
}

void BM_EngineDeepPagesByOffsetToken(benchmark::State& state) { engine_deep_walk(state, Token::Offset); }
BENCHMARK(BM_EngineDeepPagesByOffsetToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EngineDeepPagesByCursorToken(benchmark::State& state) { engine_deep_walk(state, Token::Cursor); }
BENCHMARK(BM_EngineDeepPagesByCursorToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EngineDeepPagesByKeysetToken(benchmark::State& state) { engine_deep_walk(state, Token::Keyset); }
BENCHMARK(BM_EngineDeepPagesByKeysetToken)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void sqlite_deep_walk(benchmark::State& state, bool keyset) {
  const int rows = static_cast<int>(state.range(0));
  sqlite3* db = sqlite_rows(rows);
  const int first = rows - kDeepPage * kDeepPages;
  const char* sql = keyset ? "SELECT Id, Name, Stamp FROM t WHERE Id > ? ORDER BY Id LIMIT 100"
                           : "SELECT Id, Name, Stamp FROM t ORDER BY Id LIMIT 100 OFFSET ?";
  timed_walks(state, keyset ? "sqlite WHERE Id > ?" : "sqlite OFFSET", [&] {
    std::int64_t at = keyset ? first - 1 : first;
    for (int page = 0; page < kDeepPages; ++page) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, at);
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        if (keyset) at = sqlite3_column_int64(st, 0);
      }
      if (!keyset) at += kDeepPage;
      sqlite3_finalize(st);
    }
    return true;
  });
  sqlite3_close(db);
}

void BM_SqliteDeepPagesByOffset(benchmark::State& state) { sqlite_deep_walk(state, false); }
BENCHMARK(BM_SqliteDeepPagesByOffset)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SqliteDeepPagesByKeyset(benchmark::State& state) { sqlite_deep_walk(state, true); }
BENCHMARK(BM_SqliteDeepPagesByKeyset)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [walk, sizes] : per_page()) {
    const auto small = sizes.find(kDeepPage * kDeepPages);
    const auto large = sizes.find(kRows);
    if (small == sizes.end() || large == sizes.end() || small->second <= 0) continue;
    std::printf("%-22s per page: %8.3f ms over %d rows, %8.3f ms over %d rows, ratio %.2fx\n", walk.c_str(),
                small->second, small->first, large->second, large->first, large->second / small->second);
  }
  return 0;
}
