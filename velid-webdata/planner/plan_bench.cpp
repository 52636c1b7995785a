// Planning the host's capture-source read, beside SQLite preparing the same
// query. The plan is the viewer's page of capture sources (five selected
// fields, $orderby=kind,id, $skip=10, $top=32) over a source that declares no
// pushdown; each iteration plans it (capability collection, analysis,
// emission, the federation, isolation and bound checks) and lowers the
// fragment the virtual source runs into its simple query. The SQL is the
// SELECT a database would prepare for the same request. Both sides start from
// the parsed request: the planner from the validated plan, SQLite from the
// SQL text.
//
//   build/release/bench/webdata_planner_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/planner/testing/scripted.h"
#include "velid-webdata/source_query/lower.h"
#include "velid-webdata/source_query/pushdown.h"
#include "velid-webdata/validate/validate.h"

namespace {

namespace ir = velid_webdata_ir;
namespace node = ir::plan::node;
namespace sq = velid_webdata_source_query;
using ir::source::ColumnDecl;
using ir::types::ScalarType;
using ir::types::Type;

class Schema : public ir::source::SchemaCatalog {
 public:
  std::map<ir::source::SourceRef, ir::source::SourceInfo> sets;
  std::optional<ir::source::SourceInfo> source(const ir::source::SourceRef& s) const override {
    auto it = sets.find(s);
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
};

struct World {
  Schema schema;
  velid_webdata_planner::testing::ScriptedSource caps;  // declares nothing for the host's set
  ir::source::SourceRef sources{"CaptureSources", ir::source::BackendId{"host"}};
  ir::plan::Plan plan;
  ir::id::PlanId root;
  std::optional<velid_webdata_validate::validate::Validated> validated;
  sq::pushdown::Pushdown nothing;
  std::map<ir::id::ParamId, ir::value::Value> params;
  std::map<ir::shared_str::SharedStr, ScalarType> types{{"id", ScalarType::of(ScalarType::Kind::String)},
                                                        {"kind", ScalarType::of(ScalarType::Kind::String)},
                                                        {"name", ScalarType::of(ScalarType::Kind::String)},
                                                        {"width", ScalarType::of(ScalarType::Kind::Int64)},
                                                        {"height", ScalarType::of(ScalarType::Kind::Int64)}};
  std::vector<ir::shared_str::SharedStr> keys{"id"};

  World() {
    const Type str = Type::of(ScalarType::Kind::String);
    const Type i64 = Type::of(ScalarType::Kind::Int64);
    schema.sets[sources] = {
        {ColumnDecl::required("id", str), ColumnDecl::required("kind", str), ColumnDecl::required("name", str),
         ColumnDecl::make("width", i64), ColumnDecl::make("height", i64)},
        {"id"}};
    const auto field = [&](const char* n) { return *plan.expr(ir::expr::Field{std::nullopt, {n}}); };
    const auto lit = [&](std::int64_t v) { return *plan.expr(ir::expr::Literal{ir::value::Value::int64(v)}); };
    const auto cp = ir::collation::Collation::codepoint();
    const auto scan = *plan.add(node::Scan{sources});
    const auto sort = *plan.add(node::Sort{scan,
                                           {{field("kind"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp},
                                            {field("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp}}});
    const auto page = *plan.add(node::Page{sort, ir::plan::PageWindow::offset(lit(10), lit(32))});
    std::vector<ir::plan::NamedExpr> items;
    for (const char* n : {"id", "kind", "name", "width", "height"}) items.push_back({n, field(n)});
    root = *plan.add(node::Project{page, items});
    auto v = velid_webdata_validate::validate::validate(plan, root, schema, ir::exec::CostLimits{});
    if (!v) {
      std::fprintf(stderr, "the capture-source plan does not validate\n");
      std::abort();
    }
    validated.emplace(std::move(*v));
  }
};

void BM_PlanAndLower(benchmark::State& state) {
  World w;
  const velid_webdata_planner::Planner planner{w.caps, w.schema, {}, 1, 1, false, {}};
  const sq::lower::Lowering lowering{w.nothing, w.params, w.types, w.keys};
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    auto planned = planner.plan(w.plan, w.root, *w.validated);
    if (!planned) {
      std::fprintf(stderr, "%s\n", planned.error().to_string().c_str());
      std::abort();
    }
    for (const auto& f : planned->graph.fragments) {
      if (f.backend == ir::source::BackendId::residual()) continue;
      auto q = sq::lower::lower_fragment(f.plan, f.root, lowering);
      benchmark::DoNotOptimize(q);
    }
    benchmark::DoNotOptimize(planned);
  }
}
BENCHMARK(BM_PlanAndLower);

void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE CaptureSources (id TEXT NOT NULL PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, "
               "width INTEGER, height INTEGER)",
               nullptr, nullptr, nullptr);
  const char* sql =
      "SELECT id, kind, name, width, height FROM CaptureSources "
      "ORDER BY kind COLLATE BINARY, id COLLATE BINARY LIMIT 32 OFFSET 10";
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
