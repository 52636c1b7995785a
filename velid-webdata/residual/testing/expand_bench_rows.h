// Benchmark support: the orders and lines the expansion benchmarks read,
// loaded into SQLite's in-memory engine, and the timing helpers they share.
// `orders(Id, Ref)` holds Ref = Id; `lines(Id, "Order", Qty)` gives line i to
// order i mod `orders` with quantity `bench_qty(i)`.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace velid_webdata_residual::testing {

inline std::int64_t bench_qty(std::int64_t line) { return (line * 7919) % 1000; }

inline sqlite3* sqlite_orders_and_lines(std::int64_t orders, std::int64_t lines) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db,
               "CREATE TABLE orders (Id INTEGER PRIMARY KEY, Ref INTEGER); "
               "CREATE TABLE lines (Id INTEGER PRIMARY KEY, \"Order\" INTEGER, Qty INTEGER); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO orders VALUES (?, ?)", -1, &st, nullptr);
  for (std::int64_t i = 0; i < orders; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO lines VALUES (?, ?, ?)", -1, &st, nullptr);
  for (std::int64_t i = 0; i < lines; ++i) {
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i % orders);
    sqlite3_bind_int64(st, 3, bench_qty(i));
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

inline double bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline double bench_micros(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace velid_webdata_residual::testing
