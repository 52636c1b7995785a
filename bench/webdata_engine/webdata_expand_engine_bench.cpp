// Expanded reads through the engine, from the target text to the last body
// byte (`Engine::get`), side by side with SQLite's in-memory engine preparing
// and stepping the equivalent SELECT to its last row over the same rows:
// 1,000 orders and 100,000 lines, every order with its lines (against a LEFT
// JOIN) and every order with its two largest lines (against ROW_NUMBER()
// OVER (PARTITION BY ...) <= 2). Rounds alternate between the two engines;
// each line is the median; ours/theirs below 1 means ours is faster. Before
// timing, the nested lines the body holds are counted against SQLite's rows.
//
//   build/release/bench/webdata_expand_engine_bench [rounds]
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/odata/engine.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/residual/testing/expand_bench_rows.h"

namespace {

namespace cat = velid_webdata_catalog::entity_set;
namespace ir = velid_webdata_ir;
namespace engine = velid_webdata_odata::engine;
namespace store = velid_webdata_residual::store;
using ir::value::Value;
using velid_webdata_residual::testing::bench_median;
using velid_webdata_residual::testing::bench_micros;

constexpr std::int64_t kOrders = 1000;
constexpr std::int64_t kLines = 100000;
constexpr const char* kBackend = "mem";

std::shared_ptr<const engine::Engine> make_engine() {
  auto orders = cat::EntitySet::make("Orders", {kBackend});
  orders.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                       cat::Property::make("Ref", cat::EdmType::int64())};
  orders.key = {"Id"};
  orders.navigations = {cat::Navigation{"Lines", "Lines", {{"Id", "OrderId"}}, cat::kUnresolved, true, std::nullopt}};
  auto lines = cat::EntitySet::make("Lines", {kBackend});
  lines.properties = {cat::Property::required("Id", cat::EdmType::int64()),
                      cat::Property::make("OrderId", cat::EdmType::int64()),
                      cat::Property::make("Qty", cat::EdmType::int64())};
  lines.key = {"Id"};
  const auto catalog = engine::ServiceCatalog{}.with(std::move(orders)).with(std::move(lines));
  store::Rows o;
  for (std::int64_t i = 0; i < kOrders; ++i) o.push_back({Value::int64(i), Value::int64(i)});
  store::Rows l;
  for (std::int64_t i = 0; i < kLines; ++i) {
    l.push_back(
        {Value::int64(i), Value::int64(i % kOrders), Value::int64(velid_webdata_residual::testing::bench_qty(i))});
  }
  const ir::source::SourceRef oref{"Orders", {kBackend}};
  const ir::source::SourceRef lref{"Lines", {kBackend}};
  auto snapshot = store::Snapshot()
                      .with_table(oref, store::Table::make(*catalog.source(oref)).with_rows(std::move(o)))
                      .with_table(lref, store::Table::make(*catalog.source(lref)).with_rows(std::move(l)));
  velid_webdata_exec::BackendMap backends;
  backends.map.emplace(ir::source::BackendId{kBackend},
                       std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snapshot))));
  auto config = engine::ServiceConfig::make("tavric");
  config.page_size.reset();  // every order in one body
  config.refuse_unbounded = false;
  config.limits.residual_rows = 10'000'000;
  auto e = engine::Engine::try_new(std::move(config), catalog, std::move(backends));
  if (!e) std::abort();
  return *e;
}

// Prepared and stepped to the last row, every column read; the rows that
// hold a line.
std::uint64_t theirs(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  std::uint64_t lines = 0;
  std::int64_t sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(st); ++c) sink += sqlite3_column_int64(st, c);
    lines += sqlite3_column_type(st, 2) == SQLITE_NULL ? 0 : 1;
  }
  sqlite3_finalize(st);
  if (sink == 42) std::puts("");
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  platform::runtime::Runtime rt = platform::runtime::Runtime::virtual_time();
  const auto e = make_engine();
  sqlite3* db = velid_webdata_residual::testing::sqlite_orders_and_lines(kOrders, kLines);
  struct Case {
    const char* name;
    const char* target;
    const char* sql;
  };
  const Case cases[] = {
      {"$expand=Lines", "/Orders?$expand=Lines",
       "SELECT o.Id, o.Ref, l.Id, l.\"Order\", l.Qty FROM orders o LEFT JOIN lines l ON l.\"Order\" = o.Id"},
      {"$top=2 per order", "/Orders?$expand=Lines($top=2;$orderby=Qty%20desc)",
       "SELECT o.Id, o.Ref, x.Id, x.\"Order\", x.Qty FROM orders o LEFT JOIN (SELECT Id, \"Order\", Qty, "
       "ROW_NUMBER() OVER (PARTITION BY \"Order\" ORDER BY Qty DESC, Id) AS rn FROM lines) x "
       "ON x.\"Order\" = o.Id AND x.rn <= 2"},
  };
  std::printf("%d orders, %d lines; medians of %d alternating rounds, microseconds\n", static_cast<int>(kOrders),
              static_cast<int>(kLines), rounds);
  bool failed = false;
  rt.block_on([&]() -> platform::runtime::Task<void> {
    for (const Case& c : cases) {
      engine::Response r;
      std::vector<double> a;
      std::vector<double> b;
      std::uint64_t want = 0;
      for (int i = 0; i < rounds; ++i) {
        a.push_back(bench_micros([&] { r = e->get(c.target); }));
        b.push_back(bench_micros([&] { want = theirs(db, c.sql); }));
      }
      std::uint64_t got = 0;
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (r.status == 200 && body.is_object()) {
        for (const auto& o : body["value"]) got += o["Lines"].size();
      }
      if (got != want) {
        std::fprintf(stderr, "%s: status %d, %llu nested lines, SQLite %llu\n", c.name, r.status,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
        failed = true;
        co_return;
      }
      const double x = bench_median(a);
      const double y = bench_median(b);
      std::printf("%-18s ours %10.0f  sqlite %10.0f  ours/theirs %.2f\n", c.name, x, y, x / y);
    }
    co_return;
  }());
  sqlite3_close(db);
  return failed ? 1 : 0;
}
