// What every request pays before it runs: validation, the shape id and the
// cache key of its plan, beside SQLite preparing the equivalent statement
// (the work a user of an embedded SQL engine would pay instead); and the
// shape id of a large plan beside XXH3 hashing the same bytes one-shot.
// Run by hand: build/release/bench/webdata_plan_bench. The ratios printed at
// the end are medians of rounds that alternate the two sides.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/allocation_count/allocation_count.h"
#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
namespace fp = velid_webdata_fingerprint;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::value::Value;

class Schema final : public ir::source::SchemaCatalog {
 public:
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    if (s.name.view() != "sources") return std::nullopt;
    const auto int64 = ir::types::Type::of(ir::types::ScalarType::Kind::Int64);
    const auto string = ir::types::Type::of(ir::types::ScalarType::Kind::String);
    const auto cp = ir::collation::Collation::codepoint();
    return ir::source::SourceInfo{
        {ir::source::ColumnDecl::required("Id", int64),
         ir::source::ColumnDecl::with_collation(ir::source::ColumnDecl::make("Kind", string), cp),
         ir::source::ColumnDecl::with_collation(ir::source::ColumnDecl::make("Title", string), cp)},
        {"Id"}};
  }
};

// The capture-sources listing: the windows among the sources by title, the
// first 25, their ids and titles.
constexpr const char* kSelect = "SELECT Id, Title FROM sources WHERE Kind = 'window' ORDER BY Title LIMIT 25 OFFSET 0";

struct Listing {
  ir::plan::Plan plan;
  PlanId root;
};

Listing listing() {
  Listing l;
  auto& p = l.plan;
  const auto field = [&](const char* name) { return *p.expr(ir::expr::Field{std::nullopt, {name}}); };
  const auto lit = [&](Value v) { return *p.expr(ir::expr::Literal{std::move(v)}); };
  const auto cp = ir::collation::Collation::codepoint();
  const PlanId scan = *p.add(node::Scan{{"sources", ir::source::BackendId{"mem"}}});
  const ExprId kind =
      *p.expr(ir::expr::Compare{ir::expr::CompareOp::Eq, cp, field("Kind"), lit(Value::string("window"))});
  const PlanId filter = *p.add(node::Filter{scan, kind});
  const PlanId sort =
      *p.add(node::Sort{filter, {{field("Title"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp}}});
  const PlanId page =
      *p.add(node::Page{sort, ir::plan::PageWindow::offset(lit(Value::int64(0)), lit(Value::int64(25)))});
  l.root = *p.add(node::Project{page, {{"Id", field("Id")}, {"Title", field("Title")}}});
  return l;
}

// 333 chains of Scan -> Filter -> Project under one Union: 1,000 nodes.
Listing thousand_nodes() {
  Listing l;
  auto& p = l.plan;
  std::vector<PlanId> chains;
  for (int i = 0; i < 333; ++i) {
    const PlanId scan = *p.add(node::Scan{{"orders", ir::source::BackendId{"mem"}}});
    const ExprId f = *p.expr(ir::expr::Field{std::nullopt, {"amount"}});
    const ExprId v = *p.expr(ir::expr::Literal{Value::int64(i)});
    const ExprId cmp = *p.expr(ir::expr::Compare{ir::expr::CompareOp::Gt, std::nullopt, f, v});
    const PlanId filter = *p.add(node::Filter{scan, cmp});
    const ExprId item = *p.expr(ir::expr::Field{std::nullopt, {"id"}});
    chains.push_back(*p.add(node::Project{filter, {ir::plan::NamedExpr{"id", item}}}));
  }
  l.root = *p.add(node::Union{chains});
  return l;
}

// The token streams the shape id hashes for that plan, node by node (tokens
// are a 4-byte length and the bytes, children 8-byte digests): per chain the
// scan (19 bytes), the field (24), the literal (10), the comparison's two
// orientations (27 each), the filter (26), the projected field (20), its
// `as` (20) and the project (29); then the union (2,675), which spills.
std::vector<std::size_t> thousand_node_streams() {
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 333; ++i) {
    for (const std::size_t s : {19, 24, 10, 27, 27, 26, 20, 20, 29}) sizes.push_back(s);
  }
  sizes.push_back(9 + 1 + 333 * 8 + 1);
  return sizes;
}

sqlite3* memory_db() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  if (sqlite3_exec(db, "CREATE TABLE sources (Id INTEGER PRIMARY KEY, Kind TEXT, Title TEXT)", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    std::abort();
  }
  return db;
}

void prepare_plan(const Listing& l) {
  static const Schema schema;
  static const ir::exec::CostLimits limits;
  auto v = velid_webdata_validate::validate::validate(l.plan, l.root, schema, limits);
  if (!v) std::abort();
  auto shape = fp::fingerprint::shape_id(l.plan, l.root);
  auto key = fp::canon::cache_key(l.plan, l.root);
  benchmark::DoNotOptimize(shape);
  benchmark::DoNotOptimize(key);
}

void prepare_sql(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
  sqlite3_finalize(stmt);
}

void BM_ValidateShapeKey(benchmark::State& state) {
  const Listing l = listing();
  for (auto _ : state) prepare_plan(l);  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
}
BENCHMARK(BM_ValidateShapeKey);

void BM_ShapeIdOnly(benchmark::State& state) {
  const Listing l = listing();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(fp::fingerprint::shape_id(l.plan, l.root));
  }
}
BENCHMARK(BM_ShapeIdOnly);

void BM_CacheKeyOnly(benchmark::State& state) {
  const Listing l = listing();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(fp::canon::cache_key(l.plan, l.root));
  }
}
BENCHMARK(BM_CacheKeyOnly);

void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = memory_db();
  for (auto _ : state) prepare_sql(db);  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's idiom
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare);

void BM_ShapeId1000(benchmark::State& state) {
  const Listing l = thousand_nodes();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's own idiom
    benchmark::DoNotOptimize(fp::fingerprint::shape_id(l.plan, l.root));
  }
}
BENCHMARK(BM_ShapeId1000);

double ns_per_call(int n, const auto& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of alternating rounds of the two sides, and their ratio.
template <class A, class B>
void side_by_side(const char* what, int calls, const A& ours, const char* other, const B& theirs) {
  std::vector<double> a;
  std::vector<double> b;
  for (int round = 0; round < 9; ++round) {
    a.push_back(ns_per_call(calls, ours));
    b.push_back(ns_per_call(calls, theirs));
  }
  const double x = median_of(a);
  const double y = median_of(b);
  std::printf("%-40s %10.0f ns   %-28s %10.0f ns   ours/theirs %5.2f\n", what, x, other, y, x / y);
}

void print_ratios() {
  const Listing l = listing();
  sqlite3* db = memory_db();
  side_by_side(
      "validate + shape_id + cache_key", 20000, [&] { prepare_plan(l); }, "sqlite3_prepare_v2",
      [&] { prepare_sql(db); });
  sqlite3_close(db);

  const Listing big = thousand_nodes();
  const std::vector<std::size_t> sizes = thousand_node_streams();
  std::size_t total = 0;
  for (const std::size_t s : sizes) total += s;
  std::vector<unsigned char> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  const auto shape = [&] { benchmark::DoNotOptimize(fp::fingerprint::shape_id(big.plan, big.root)); };
  side_by_side("shape_id, 1,000-node plan", 2000, shape, "XXH3 one-shot, same pieces", [&] {
    std::size_t at = 0;
    for (const std::size_t s : sizes) {
      benchmark::DoNotOptimize(XXH3_64bits(bytes.data() + at, s));
      at += s;
    }
  });
  side_by_side("shape_id, 1,000-node plan", 2000, shape, "XXH3 one-shot, one buffer",
               [&] { benchmark::DoNotOptimize(XXH3_64bits(bytes.data(), bytes.size())); });
  std::printf("stream bytes of the 1,000-node plan: %zu in %zu node streams\n", total, sizes.size());

  const std::size_t before = allocations_so_far();
  shape();
  std::printf("allocations in one shape_id of the 1,000-node plan: %zu\n", allocations_so_far() - before);
  const std::size_t before_small = allocations_so_far();
  benchmark::DoNotOptimize(fp::fingerprint::shape_id(l.plan, l.root));
  std::printf("allocations in one shape_id of the listing plan: %zu\n", allocations_so_far() - before_small);
}

}  // namespace

int main(int argc, char** argv) {
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).starts_with("--benchmark_filter");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!filtered) print_ratios();
  return 0;
}
