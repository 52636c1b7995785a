// The planner's cut of a plan against a plan of the same query that runs all
// but its leaf reads in memory: over the same stored rows both graphs return
// the same rows. Generated queries over generated capability records exercise
// split filters, cut sub-plans, pinned sorts and pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/exec/runner.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/ir/plan_copy.h"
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

class Items : public ir::fragment::RowStream {
 public:
  explicit Items(std::vector<ir::fragment::StreamItem> items) : items_(std::move(items)) {}
  std::optional<std::expected<ir::fragment::StreamItem, ir::fragment::BackendError>> next() override {
    if (at_ >= items_.size()) return std::nullopt;
    return items_[at_++];
  }

 private:
  std::vector<ir::fragment::StreamItem> items_;
  std::size_t at_ = 0;
};

// The stored rows as a backend that can be restricted by key batches: the
// in-memory store runs no joins, so a fragment whose root is a semi join of
// its rows with a keyed Input is run here as those rows, kept when some key
// row equals them on every pair of the join condition.
class Restricting : public ir::fragment::Backend {
 public:
  explicit Restricting(std::shared_ptr<store::MemStore> mem) : mem_(std::move(mem)) {}
  std::shared_ptr<const ir::capabilities::Capabilities> capabilities() const override { return mem_->capabilities(); }
  std::expected<std::unique_ptr<ir::fragment::Transaction>, ir::fragment::BackendError> begin(
      ir::capabilities::IsolationLevel isolation) const override {
    return mem_->begin(isolation);
  }
  std::expected<std::unique_ptr<ir::fragment::RowStream>, ir::fragment::BackendError> execute(
      const ir::fragment::Fragment& f, std::vector<ir::fragment::InputBatch> inputs, const ir::exec::ExecContext& ctx,
      ir::fragment::Transaction* tx) const override {
    namespace node = ir::plan::node;
    const auto* join = f.plan.node(f.root).get<node::Join>();
    const auto* keys = join == nullptr ? nullptr : f.plan.node(join->right).get<node::Input>();
    if (join == nullptr || join->kind != ir::plan::JoinKind::Semi || keys == nullptr) {
      return mem_->execute(f, std::move(inputs), ctx, tx);
    }
    ir::fragment::Fragment rows{f.plan, f.backend, {}, join->left, f.isolation};
    std::vector<ir::fragment::InputBatch> rest;
    const std::vector<ir::fragment::Row>* key_rows = nullptr;
    for (const auto& b : f.inputs) {
      if (b.input != keys->id) rows.inputs.push_back(b);
    }
    for (auto& in : inputs) {
      if (in.input == keys->id) {
        key_rows = &in.rows;
      } else {
        rest.push_back(std::move(in));
      }
    }
    if (key_rows == nullptr) return std::unexpected(ir::fragment::BackendError::internal("no key batch"));
    // The pairs of the condition: the rows' column and the key Input's column.
    std::vector<ir::id::ExprId> conditions{join->on};
    if (const auto* a = f.plan.arena().get(join->on).get<ir::expr::And>()) conditions = a->operands;
    const testing::GenSchema schema;
    const auto validated = velid_webdata_validate::validate::validate(rows.plan, rows.root, schema, ctx.limits);
    if (!validated) return std::unexpected(ir::fragment::BackendError::internal("the rows do not validate"));
    const auto row = validated->row_type(rows.root);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (const auto c : conditions) {
      const auto* cmp = f.plan.arena().get(c).get<ir::expr::Compare>();
      const auto* l = cmp == nullptr ? nullptr : f.plan.arena().get(cmp->lhs).get<ir::expr::Field>();
      const auto* r = cmp == nullptr ? nullptr : f.plan.arena().get(cmp->rhs).get<ir::expr::Field>();
      if (l == nullptr || r == nullptr || l->path.size() != 2 || r->path.size() != 2) {
        return std::unexpected(ir::fragment::BackendError::internal("an unexpected join condition"));
      }
      std::optional<std::size_t> at_row;
      std::optional<std::size_t> at_key;
      for (std::size_t i = 0; i < row->columns().size(); ++i) {
        if (row->columns()[i].name == l->path[1]) at_row = i;
      }
      for (std::size_t i = 0; i < keys->columns.size(); ++i) {
        if (keys->columns[i].name == r->path[1]) at_key = i;
      }
      if (!at_row || !at_key) return std::unexpected(ir::fragment::BackendError::internal("a pair names no column"));
      pairs.emplace_back(*at_row, *at_key);
    }
    auto stream = mem_->execute(rows, std::move(rest), ctx, tx);
    if (!stream) return std::unexpected(stream.error());
    std::vector<ir::fragment::StreamItem> kept;
    while (auto item = (*stream)->next()) {
      if (!*item) return std::unexpected(item->error());
      const auto* r = std::get_if<ir::fragment::Row>(&**item);
      if (r == nullptr) {
        kept.push_back(std::move(**item));
        continue;
      }
      const bool matched = std::any_of(key_rows->begin(), key_rows->end(), [&](const ir::fragment::Row& k) {
        return std::all_of(pairs.begin(), pairs.end(),
                           [&](const auto& p) { return !(*r)[p.first].is_null() && (*r)[p.first] == k[p.second]; });
      });
      if (matched) kept.push_back(std::move(**item));
    }
    return std::make_unique<Items>(std::move(kept));
  }

 private:
  std::shared_ptr<store::MemStore> mem_;
};

// The rows in a stable order, or the error's text.
std::vector<std::string> run(const ir::fragment::FragmentGraph& graph, const std::shared_ptr<store::MemStore>& mem) {
  velid_webdata_exec::BackendMap backends;
  const auto restricting = std::make_shared<Restricting>(mem);
  for (const char* id : {"A", "B"}) backends.map.insert_or_assign(ir::source::BackendId{id}, restricting);
  backends.map.insert_or_assign(ir::source::BackendId::residual(), mem);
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

// The query as one fragment the residual evaluator runs, reading every set itself.
ir::fragment::FragmentGraph whole_in_memory(const ir::plan::Plan& plan, ir::id::PlanId root) {
  ir::fragment::Fragment f{ir::plan::Plan{}, ir::source::BackendId::residual(), {}, {}, std::nullopt};
  ir::plan::VarMap vars;
  const auto copied = ir::plan::copy_plan(f.plan, &plan, root, vars);
  if (!copied) ADD_FAILURE() << "the query does not copy: " << copied.error().message();
  f.root = copied.value_or(ir::id::PlanId{});
  ir::fragment::FragmentGraph g;
  g.fragments.push_back(std::move(f));
  g.output = ir::fragment::FragmentId{0};
  return g;
}

struct Tally {
  int compared = 0;
  int with_pushed_work = 0;
  int splits = 0;
  int semi_joined = 0;
};

// One generated query planned against the seed's capability records and
// against none, both graphs run over the same stored rows. A semi-join
// shape declares every set restrictable by key batches.
void compare_seed(std::uint32_t seed, bool semi_shape, Tally& tally) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(96);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  testing::Bytes in{bytes.data(), bytes.size()};
  testing::ScriptedSource declared;
  for (const auto& s : testing::generated_sources()) {
    if (s.backend == ir::source::BackendId::residual()) continue;
    declared.set(s, semi_shape ? testing::restrictable_capabilities(in) : testing::generated_capabilities(in));
  }
  ir::plan::Plan plan;
  testing::PlanGen gen(plan, in, false);
  const auto root = semi_shape ? gen.semi_root() : gen.plan_root();
  if (!root) return;
  const testing::GenSchema schema;
  const auto validated = velid_webdata_validate::validate::validate(plan, *root, schema, ir::exec::CostLimits{});
  if (!validated) return;
  const Planner planner{declared, schema, {}, 4, 0, false, {}};
  const auto cut = planner.plan(plan, *root, *validated);
  if (!cut) return;
  const auto mem = stored_rows(rng);
  const auto a = run(cut->graph, mem);
  std::vector<std::string> b;
  if (semi_shape) {
    // Backends that meet only through a semi-join cannot be planned without
    // one: the reference is the whole query as one residual fragment.
    b = run(whole_in_memory(plan, *root), mem);
  } else {
    const testing::ScriptedSource nothing;
    const Planner residual_only{nothing, schema, {}, 4, 0, false, {}};
    const auto whole = residual_only.plan(plan, *root, *validated);
    if (!whole) return;
    ASSERT_TRUE(whole->summary.is_fully_residual()) << "seed " << seed;
    b = run(whole->graph, mem);
  }
  // A query that fails in memory may fail differently once cut; one that
  // answers must answer the same.
  if (!b.empty() && b.front().starts_with("error: ")) return;
  EXPECT_EQ(a, b) << "seed " << seed << (semi_shape ? " (semi-join shape)" : "");
  ++tally.compared;
  const bool semi = std::any_of(cut->graph.fragments.begin(), cut->graph.fragments.end(), [](const auto& f) {
    return std::any_of(f.inputs.begin(), f.inputs.end(), [](const auto& i) { return i.semijoin.has_value(); });
  });
  if (semi) ++tally.semi_joined;
  if (!cut->summary.is_fully_residual()) ++tally.with_pushed_work;
  for (const auto& p : cut->summary.placements) {
    if (p.placement.kind == summary::Placement::Kind::Split) ++tally.splits;
  }
}

TEST(SplitDifferentialTest, PlannedAndResidualOnlyGraphsReturnTheSameRows) {
  Tally t;
  for (std::uint32_t seed = 0; seed < 1500; ++seed) compare_seed(seed, false, t);
  EXPECT_GT(t.compared, 300);
  EXPECT_GT(t.with_pushed_work, 100);
  EXPECT_GT(t.splits, 20);
  std::printf("compared %d, with pushed work %d, splits %d, semi-joined %d\n", t.compared, t.with_pushed_work, t.splits,
              t.semi_joined);
}

// Filters testing EXISTS over one row of the other backend's set, whose rows
// the planner restricts by the keys the sub-plan returns: the restricted
// graph returns what the residual-only one does.
TEST(SplitDifferentialTest, SemiJoinedGraphsReturnTheSameRows) {
  Tally t;
  for (std::uint32_t seed = 0; seed < 600; ++seed) compare_seed(seed, true, t);
  EXPECT_GT(t.compared, 200);
  EXPECT_GT(t.semi_joined, 50);
  std::printf("compared %d, semi-joined %d, splits %d\n", t.compared, t.semi_joined, t.splits);
}

}  // namespace
}  // namespace velid_webdata_planner
