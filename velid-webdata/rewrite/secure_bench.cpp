// The security rewrite of the host's capture-source read, beside SQLite
// preparing the same secured query. The plan is the viewer's page of capture
// sources ($orderby=kind,id, $top=32) over a set whose rows belong to their
// owner and whose `name` is hidden from this caller; the SQL is the SELECT a
// database would run for it: the owner predicate and a CASE that masks the
// name. Both sides start from the parsed request: the rewrite from the plan,
// SQLite from the SQL text.
//
//   build/release/bench/webdata_rewrite_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/rewrite/policy/refs.h"
#include "velid-webdata/rewrite/testing/fakes.h"

namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
namespace rw = velid_webdata_rewrite;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;

struct World {
  rw::testing::FakeSchema schema;
  rw::testing::FakeCatalog catalog;
  ir::source::SourceRef sources = rw::testing::set_ref("CaptureSources", "host");
  rw::policy::Context context = rw::policy::Context::make({});
  ir::plan::Plan plan;
  ir::id::PlanId root;

  World() {
    const Type str = Type::of(ScalarType::Kind::String);
    const auto cp = ir::collation::Collation::codepoint();
    schema.sets[sources] = {{ColumnDecl::with_collation(ColumnDecl::required("id", str), cp),
                             ColumnDecl::with_collation(ColumnDecl::required("kind", str), cp),
                             ColumnDecl::with_collation(ColumnDecl::make("name", str), cp),
                             ColumnDecl::with_collation(ColumnDecl::make("owner", str), cp)},
                            {"id"}};
    rw::policy::EntityPolicy p;
    p.owners.push_back({"owner", std::nullopt, {}, false, false});
    rw::policy::FieldPolicy hide;
    hide.read.roles = {"operator"};
    p.fields["name"] = hide;
    catalog.policies[sources] = p;
    ir::exec::Principal who;
    who.subject = ir::shared_str::SharedStr("viewer-7");
    context = rw::policy::Context::make(who);

    const auto field = [&](const char* n) { return *plan.expr(ir::expr::Field{std::nullopt, {n}}); };
    const auto lit = [&](std::int64_t v) { return *plan.expr(ir::expr::Literal{ir::value::Value::int64(v)}); };
    const auto scan = *plan.add(node::Scan{sources});
    const auto sort = *plan.add(node::Sort{scan,
                                           {{field("kind"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp},
                                            {field("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp}}});
    const auto page = *plan.add(node::Page{sort, ir::plan::PageWindow::offset(lit(0), lit(32))});
    root = *plan.add(node::Project{page, {{"id", field("id")}, {"kind", field("kind")}, {"name", field("name")}}});
  }
};

// The plan is copied, and the previous copy dropped, outside the timed part.
void BM_SecureWith(benchmark::State& state) {
  World w;
  std::optional<ir::plan::Plan> held;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    held.reset();
    ir::plan::Plan& plan = held.emplace(w.plan);
    state.ResumeTiming();
    auto s = rw::policy::refs::secure_with(plan, w.root, w.schema, w.catalog, w.context, false);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SecureWith);

// What the pause around the plan copy costs by itself, to read the line above against.
void BM_PauseOnly(benchmark::State& state) {
  World w;
  std::optional<ir::plan::Plan> held;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    state.PauseTiming();
    held.reset();
    ir::plan::Plan& plan = held.emplace(w.plan);
    state.ResumeTiming();
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PauseOnly);

void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE CaptureSources (id TEXT NOT NULL PRIMARY KEY, kind TEXT NOT NULL, name TEXT, owner TEXT)",
               nullptr, nullptr, nullptr);
  const char* sql =
      "SELECT id, kind, CASE WHEN 0 THEN name ELSE CAST(NULL AS TEXT) END AS name FROM CaptureSources "
      "WHERE owner = ?1 COLLATE BINARY ORDER BY kind COLLATE BINARY, id COLLATE BINARY LIMIT 32 OFFSET 0";
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare);

}  // namespace

BENCHMARK_MAIN();
