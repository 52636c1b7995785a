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
#include "velid-webdata/planner/testing/render.h"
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
  int expanded = 0;
};

// The generated query's shape: plain row operators; the same with an
// expansion or a grouping on top; a filter a semi join restricts; or that
// filter as the outer side of an expansion.
enum class Shape { Rows, Nested, Semi, SemiExpand };

std::optional<ir::id::PlanId> generated_root(testing::PlanGen& gen, testing::Bytes& in, ir::plan::Plan& plan,
                                             Shape shape) {
  if (shape == Shape::Rows || shape == Shape::Nested) return gen.plan_root();
  const auto outer = gen.semi_root();
  if (!outer || shape == Shape::Semi) return outer;
  // The related rows: the navigation's target set, filtered or not.
  const auto target = testing::generated_sources().at(0);
  auto inner = plan.add(ir::plan::node::Scan{target});
  if (!inner) return std::nullopt;
  const std::uint8_t filter = in.next() % 3;
  if (filter == 1) {
    const auto pred = gen.add(ir::expr::Compare{ir::expr::CompareOp::Ne, std::nullopt, gen.field("Name"),
                                                gen.add(ir::expr::Literal{Value::string("b")})});
    inner = plan.add(ir::plan::node::Filter{*inner, pred});
  } else if (filter == 2) {
    // An EXISTS over one row of the other backend's set, which restricts the
    // related rows by its keys before the expansion restricts them by the parents'.
    const auto other = plan.add(ir::plan::node::Scan{testing::generated_sources().at(2)});
    if (!other) return std::nullopt;
    const auto pin =
        gen.add(ir::expr::Compare{ir::expr::CompareOp::Eq, std::nullopt, gen.field("Id"), gen.lit(1 + in.next() % 10)});
    const auto one = plan.add(ir::plan::node::Filter{*other, pin});
    if (!one) return std::nullopt;
    const auto exists = gen.add(
        ir::expr::Exists{ir::expr::SubPlan::correlated_on(*one, {ir::expr::KeyPair{"Id", "Age", std::nullopt}})});
    inner = plan.add(ir::plan::node::Filter{*inner, exists});
  }
  if (!inner) return std::nullopt;
  ir::source::NavRef nav{"kids", target, {ir::expr::KeyPair{"Id", "Age", std::nullopt}}, ir::source::Cardinality::Many};
  const auto expand = plan.add(ir::plan::node::Expand{ir::plan::ExpandId{1}, *outer, *inner, std::move(nav), "kids"});
  if (!expand) return std::nullopt;
  return *expand;
}

bool expands(const ir::fragment::FragmentGraph& graph) {
  return std::any_of(graph.fragments.begin(), graph.fragments.end(), [](const auto& f) {
    const auto nodes = ir::plan::reachable(f.plan, f.root);
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](ir::id::PlanId n) { return f.plan.node(n).kind_of() == ir::plan::PlanNode::Kind::Expand; });
  });
}

// One generated query planned against the seed's capability records and
// against none, both graphs run over the same stored rows. A semi-join
// shape declares every set restrictable by key batches.
void compare_seed(std::uint32_t seed, Shape shape, Tally& tally) {
  const bool semi_shape = shape == Shape::Semi || shape == Shape::SemiExpand;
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
  testing::PlanGen gen(plan, in, shape == Shape::Nested);
  const auto root = generated_root(gen, in, plan, shape);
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
  EXPECT_EQ(a, b) << "seed " << seed << (semi_shape ? " (semi-join shape)" : "") << testing::render(cut);
  ++tally.compared;
  const bool semi = std::any_of(cut->graph.fragments.begin(), cut->graph.fragments.end(), [](const auto& f) {
    return std::any_of(f.inputs.begin(), f.inputs.end(), [](const auto& i) { return i.semijoin.has_value(); });
  });
  if (semi) ++tally.semi_joined;
  if (expands(cut->graph)) ++tally.expanded;
  if (!cut->summary.is_fully_residual()) ++tally.with_pushed_work;
  for (const auto& p : cut->summary.placements) {
    if (p.placement.kind == summary::Placement::Kind::Split) ++tally.splits;
  }
}

TEST(SplitDifferentialTest, PlannedAndResidualOnlyGraphsReturnTheSameRows) {
  Tally t;
  for (std::uint32_t seed = 0; seed < 1500; ++seed) compare_seed(seed, Shape::Rows, t);
  EXPECT_GT(t.compared, 300);
  EXPECT_GT(t.with_pushed_work, 100);
  EXPECT_GT(t.splits, 20);
  std::printf("compared %d, with pushed work %d, splits %d, semi-joined %d\n", t.compared, t.with_pushed_work, t.splits,
              t.semi_joined);
}

// The same with an expansion or a grouping over the generated rows, which
// the residual evaluator runs over whatever the backends were given.
TEST(SplitDifferentialTest, ExpandedAndGroupedGraphsReturnTheSameRows) {
  Tally t;
  for (std::uint32_t seed = 0; seed < 1000; ++seed) compare_seed(seed, Shape::Nested, t);
  EXPECT_GT(t.compared, 200);
  EXPECT_GT(t.expanded, 30);
  std::printf("compared %d, expanded %d, with pushed work %d\n", t.compared, t.expanded, t.with_pushed_work);
}

// Filters testing EXISTS over one row of the other backend's set, whose rows
// the planner restricts by the keys the sub-plan returns: the restricted
// graph returns what the residual-only one does.
TEST(SplitDifferentialTest, SemiJoinedGraphsReturnTheSameRows) {
  Tally t;
  for (std::uint32_t seed = 0; seed < 600; ++seed) compare_seed(seed, Shape::Semi, t);
  EXPECT_GT(t.compared, 200);
  EXPECT_GT(t.semi_joined, 50);
  std::printf("compared %d, semi-joined %d, splits %d\n", t.compared, t.semi_joined, t.splits);
}

// Those restricted rows as the parents of an expansion: the semi-joined
// graph expands each kept parent with the related rows the whole query as
// one in-memory fragment gives it.
TEST(SplitDifferentialTest, SemiJoinedExpandGraphsReturnTheSameRows) {
  Tally t;
  for (std::uint32_t seed = 0; seed < 600; ++seed) compare_seed(seed, Shape::SemiExpand, t);
  EXPECT_GT(t.compared, 100);
  EXPECT_GT(t.semi_joined, 80);
  EXPECT_GT(t.expanded, 80);
  std::printf("compared %d, semi-joined %d, expanded %d\n", t.compared, t.semi_joined, t.expanded);
}

}  // namespace
}  // namespace velid_webdata_planner
