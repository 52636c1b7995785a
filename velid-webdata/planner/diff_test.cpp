// The planner's cut of a plan against a plan of the same query that runs all
// but its leaf reads in memory: over the same stored rows both graphs return
// the same rows. Generated queries over generated capability records exercise
// split filters, cut sub-plans, pinned sorts and pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/planner/testing/generate.h"
#include "velid-webdata/residual/store.h"
#include "velid-webdata/validate/validate.h"

namespace velid_webdata_planner {
namespace {

using ir::value::Value;
namespace store = velid_webdata_residual::store;

std::shared_ptr<store::MemStore> stored_rows(std::mt19937& rng) {
  store::Snapshot snap;
  const char* names[] = {"ab", "b", "a", "bab"};
  for (const auto& s : testing::generated_sources()) {
    store::Rows rows;
    for (std::int64_t id = 1; id <= 10; ++id) {
      const auto age = rng() % 9;
      const auto name = rng() % 5;
      rows.push_back({Value::int64(id), age == 8 ? Value::null() : Value::int64(static_cast<std::int64_t>(age)),
                      name == 4 ? Value::null() : Value::string(names[name])});
    }
    snap = std::move(snap).with_table(s, store::Table::make(testing::GenSchema::info()).with_rows(std::move(rows)));
  }
  return std::make_shared<store::MemStore>(store::MemStore::from_snapshot(std::move(snap)));
}

// The rows in a stable order, or the error's text.
std::vector<std::string> run(const ir::fragment::FragmentGraph& graph, const std::shared_ptr<store::MemStore>& mem) {
  velid_webdata_exec::BackendMap backends;
  for (const char* id : {"A", "B", "residual"}) backends.map.insert_or_assign(ir::source::BackendId{id}, mem);
  const ir::exec::ExecContext ctx;
  std::optional<velid_webdata_exec::Output> out;
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([&]() -> platform::runtime::Task<void> {
    out.emplace(velid_webdata_exec::run_graph(graph, backends, ctx));
    co_return;
  }());
  if (!*out) return {"error: " + out->error().to_string()};
  std::vector<std::string> rows;
  for (const auto& r : (*out)->rows) {
    std::string line;
    for (const auto& v : r) line += ir::value::to_string(v) + "|";
    rows.push_back(std::move(line));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(SplitDifferentialTest, PlannedAndResidualOnlyGraphsReturnTheSameRows) {
  int compared = 0;
  int with_pushed_work = 0;
  int splits = 0;
  int semi_planned = 0;
  for (std::uint32_t seed = 0; seed < 1500; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(96);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    testing::Bytes in{bytes.data(), bytes.size()};
    testing::ScriptedSource declared;
    for (const auto& s : testing::generated_sources()) {
      if (!(s.backend == ir::source::BackendId::residual())) declared.set(s, testing::generated_capabilities(in));
    }
    ir::plan::Plan plan;
    testing::PlanGen gen(plan, in, false);
    const auto root = gen.plan_root();
    if (!root) continue;
    const testing::GenSchema schema;
    const auto validated = velid_webdata_validate::validate::validate(plan, *root, schema, ir::exec::CostLimits{});
    if (!validated) continue;
    const Planner planner{declared, schema, {}, 4, 0, false, {}};
    const testing::ScriptedSource nothing;
    const Planner residual_only{nothing, schema, {}, 4, 0, false, {}};
    const auto cut = planner.plan(plan, *root, *validated);
    const auto whole = residual_only.plan(plan, *root, *validated);
    if (!cut || !whole) continue;
    ASSERT_TRUE(whole->summary.is_fully_residual()) << "seed " << seed;
    const auto mem = stored_rows(rng);
    const auto a = run(cut->graph, mem);
    const auto b = run(whole->graph, mem);
    // A query that fails in memory may fail differently once cut; one that
    // answers must answer the same.
    if (!b.empty() && b.front().starts_with("error: ")) continue;
    ++semi_planned;
    // The in-memory store runs no joins yet, so a graph with a semi-join is
    // compared only when it answers.
    const bool semi = std::any_of(cut->graph.fragments.begin(), cut->graph.fragments.end(), [](const auto& f) {
      return std::any_of(f.inputs.begin(), f.inputs.end(), [](const auto& i) { return i.semijoin.has_value(); });
    });
    if (semi && !a.empty() && a.front().starts_with("error: ")) continue;
    --semi_planned;
    EXPECT_EQ(a, b) << "seed " << seed;
    ++compared;
    if (!cut->summary.is_fully_residual()) ++with_pushed_work;
    for (const auto& p : cut->summary.placements) {
      if (p.placement.kind == summary::Placement::Kind::Split) ++splits;
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_GT(with_pushed_work, 100);
  EXPECT_GT(splits, 20);
  std::printf("compared %d, with pushed work %d, splits %d, semi-joins not run %d\n", compared, with_pushed_work,
              splits, semi_planned);
}

}  // namespace
}  // namespace velid_webdata_planner
