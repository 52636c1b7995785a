#include "velid-webdata/planner/planner.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/planner/emit.h"
#include "velid-webdata/planner/testing/world.h"
#include "velid-webdata/source_query/lower.h"

namespace velid_webdata_planner {
namespace {

namespace cap = ir::capabilities;
namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::BackendId;
using ir::source::ColumnDecl;
using ir::source::SourceRef;
using ir::types::ScalarType;
using ir::types::Type;
using ir::value::Value;
using K = ScalarType::Kind;

struct World : testing::PlanWorld {
  std::expected<Planned, error::PlanError> plan_root(PlanId root, std::uint8_t mode = 0) {
    if (!validate(root)) return std::unexpected(error::PlanError::refused("invalid", root));
    const Planner planner{caps, schema, {}, 100, mode, false, {}};
    return planner.plan(plan, root, *validated);
  }
};

std::string placements(const summary::PushdownSummary& s) {
  std::string out;
  for (const auto& p : s.placements) {
    if (!out.empty()) out += ", ";
    out += p.kind + ":" + std::string(p.placement.word());
  }
  return out;
}

TEST(PlannerTest, BatchRootIsRefusedBeforeAnyCapabilityIsAsked) {
  World w;
  const SourceRef t{"T", BackendId{"b"}};
  w.schema.sets[t] = {{ColumnDecl::required("id", Type::of(K::Int64))}, {"id"}};
  const PlanId scan = *w.plan.add(node::Scan{t});
  const PlanId batch = *w.plan.add(node::Batch{{scan}, {}, {}, ir::plan::OnError::Stop});
  const ir::source::SourceInfo info = *w.schema.source(t);
  // Validation is not the point here: an empty validation of the root will do.
  const velid_webdata_validate::validate::Validated none{{}};
  const Planner planner{w.caps, w.schema, {}, 100, 0, false, {}};
  auto r = planner.plan(w.plan, batch, none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "plan#1 is a Batch; use Planner::plan_batch");
  EXPECT_EQ(w.caps.calls(), 0);
}

TEST(PlannerTest, APlanReadingNoSourceAsksNothing) {
  World w;
  const PlanId v = *w.plan.add(node::Values{{ColumnDecl::required("x", Type::of(K::Int64))}, {{w.i(1)}}});
  auto r = w.plan_root(v);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(w.caps.calls(), 0);
  EXPECT_EQ(r->graph.fragments.size(), 1U);
  EXPECT_TRUE(r->summary.is_fully_residual());
}

// The host's capture-source list: five selected fields, $orderby=kind,id, $skip and $top=32.
TEST(PlannerTest, CaptureSourcesReadIsFullyResidualAndLowersToTheEmptyQuery) {
  World w;
  const SourceRef cs{"CaptureSources", BackendId{"host"}};
  const Type str = Type::of(K::String);
  const Type i64 = Type::of(K::Int64);
  w.schema.sets[cs] = {
      {ColumnDecl::required("id", str), ColumnDecl::required("kind", str), ColumnDecl::required("name", str),
       ColumnDecl::make("width", i64), ColumnDecl::make("height", i64)},
      {"id"}};
  const PlanId scan = *w.plan.add(node::Scan{cs});
  const auto cp = ir::collation::Collation::codepoint();
  const PlanId sort = *w.plan.add(node::Sort{scan,
                                             {{w.f("kind"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp},
                                              {w.f("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, cp}}});
  const PlanId page = *w.plan.add(node::Page{sort, ir::plan::PageWindow::offset(w.i(10), w.i(32))});
  std::vector<ir::plan::NamedExpr> items;
  for (const char* n : {"id", "kind", "name", "width", "height"}) items.push_back({n, w.f(n)});
  const PlanId root = *w.plan.add(node::Project{page, items});
  auto r = w.plan_root(root);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->summary.is_fully_residual());
  EXPECT_EQ(placements(r->summary), "Project:residual, Page:residual, Sort:residual, Scan:push");
  EXPECT_FALSE(r->graph.check().has_value());
  ASSERT_EQ(r->graph.fragments.size(), 2U);
  // The pushed fragment is the bare scan; the source declares no pushdown.
  const auto& pushed = r->graph.fragments[1];
  const velid_webdata_source_query::pushdown::Pushdown nothing;
  const std::map<ir::id::ParamId, Value> params;
  const std::map<ir::shared_str::SharedStr, ScalarType> types{{"id", ScalarType::of(K::String)}};
  const std::vector<ir::shared_str::SharedStr> keys{"id"};
  const velid_webdata_source_query::lower::Lowering lowering{nothing, params, types, keys};
  EXPECT_TRUE(velid_webdata_source_query::lower::lower_fragment(pushed.plan, pushed.root, lowering).is_empty());
  EXPECT_TRUE(velid_webdata_source_query::lower::lower_fragment(r->graph.fragments[0].plan, r->graph.fragments[0].root,
                                                                lowering)
                  .is_empty());
}

TEST(PlannerTest, SplitFilterPushesItsConjunctsWithTheScan) {
  World w;
  const SourceRef t{"T", BackendId{"B"}};
  const Type i64 = Type::of(K::Int64);
  w.schema.sets[t] = {
      {ColumnDecl::required("id", i64), ColumnDecl::required("a", i64), ColumnDecl::make("s", Type::of(K::String))},
      {"id"}};
  cap::Capabilities c;
  c.query.emplace();
  c.query->filter.emplace();
  c.query->filter->comparison = true;
  w.caps.set(t, c);
  const PlanId scan = *w.plan.add(node::Scan{t});
  const ExprId like =
      w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.add(ex::Literal{Value::string("x%")})});
  const PlanId filter =
      *w.plan.add(node::Filter{scan, w.add(ex::And{{w.eq(w.f("id"), w.i(1)), like, w.eq(w.f("a"), w.i(2))}})});
  auto r = w.plan_root(filter);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  EXPECT_FALSE(r->summary.is_fully_residual());
  int splits = 0;
  for (const auto& p : r->summary.placements) {
    if (p.placement.kind != summary::Placement::Kind::Split) continue;
    ++splits;
    EXPECT_EQ(p.placement.pushed_conjuncts, 2U);
    EXPECT_EQ(p.placement.residual_conjuncts, 1U);
    EXPECT_EQ(p.placement.reason.code(), "missing:query.filter.like");
  }
  EXPECT_EQ(splits, 1);
  ASSERT_EQ(r->graph.fragments.size(), 2U);
  const auto& out = r->graph.fragments[0];
  const auto& b = r->graph.fragments[1];
  EXPECT_EQ(out.backend.name.str(), "residual");
  EXPECT_EQ(b.backend.name.str(), "B");
  // On B: an And of the two pushed conjuncts over the Scan.
  const auto* pf = b.plan.node(b.root).get<node::Filter>();
  ASSERT_NE(pf, nullptr);
  const auto* pa = b.plan.arena().get(pf->predicate).get<ex::And>();
  ASSERT_NE(pa, nullptr);
  EXPECT_EQ(pa->operands.size(), 2U);
  EXPECT_NE(b.plan.node(pf->input).get<node::Scan>(), nullptr);
  // Residual: the like over an Input leaf reading B's fragment.
  const auto* rf = out.plan.node(out.root).get<node::Filter>();
  ASSERT_NE(rf, nullptr);
  EXPECT_NE(out.plan.arena().get(rf->predicate).get<ex::Like>(), nullptr);
  EXPECT_NE(out.plan.node(rf->input).get<node::Input>(), nullptr);
  ASSERT_EQ(out.inputs.size(), 1U);
  EXPECT_EQ(out.inputs[0].from.value, 1U);
}

TEST(PlannerTest, IsFullyResidual) {
  summary::PushdownSummary s;
  EXPECT_TRUE(s.is_fully_residual());
  summary::NodePlacement scan{PlanId{0}, "Scan", {}};
  summary::NodePlacement filter{PlanId{1}, "Filter", {}};
  s.placements = {scan};
  EXPECT_TRUE(s.is_fully_residual());
  s.placements.push_back(filter);
  EXPECT_FALSE(s.is_fully_residual());
}

}  // namespace
}  // namespace velid_webdata_planner

namespace velid_webdata_planner::emit {
namespace {

TEST(BatchSizeTest, PowersOfTwoWithinTheBudget) {
  testing::ScriptedSource src;
  ir::plan::Plan none;
  const auto v = *none.add(ir::plan::node::Values{{}, {}});
  const auto empty = caps::CapsCache::collect(none, v, src);
  EXPECT_EQ(*batch_size(empty, 100000, none, v, 3), 16384U);
  EXPECT_EQ(*batch_size(empty, 1000, none, v, 2), 512U);
  EXPECT_EQ(*batch_size(empty, 0, none, v, 0), 1U);

  ir::plan::Plan plan;
  const ir::source::SourceRef t{"T", ir::source::BackendId{"b"}};
  ir::capabilities::Capabilities c;
  c.statement.emplace();
  c.statement->bound_parameter_limit = 5;
  src.set(t, c);
  const auto scan = *plan.add(ir::plan::node::Scan{t});
  const auto cache = caps::CapsCache::collect(plan, scan, src);
  auto r = batch_size(cache, 100, plan, scan, 6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "plan#0: a key row exceeds the backend's bound-parameter budget");
  EXPECT_EQ(*batch_size(cache, 100, plan, scan, 2), 2U);
}

}  // namespace
}  // namespace velid_webdata_planner::emit
