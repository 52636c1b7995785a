#include "velid-webdata/observe/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_observe::report {
namespace {

namespace plan = ir::plan;
namespace node = ir::plan::node;
namespace summary = velid_webdata_planner::summary;
using ir::id::PlanId;
using velid_webdata_planner::error::Reason;

ir::source::BackendId sql() { return {"sql"}; }
ir::source::SourceRef orders_at_sql() { return {"Orders", sql()}; }
ir::source::SourceRef lines_at_sql() { return {"Lines", sql()}; }

// Node id, parent, depth, sub-plan mark and kind of each report, in order.
std::vector<std::string> tree(const std::vector<NodeReport>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const NodeReport& n : nodes) {
    out.push_back(std::to_string(n.id) + "<" + (n.parent ? std::to_string(*n.parent) : "-") + " d" +
                  std::to_string(n.depth) + (n.subplan ? " subplan " : " ") + n.kind);
  }
  return out;
}

TEST(ExplainReportTest, AScanIsOneRootNode) {
  plan::Plan p;
  const PlanId scan = *p.add(node::Scan{orders_at_sql()});
  const ExplainReport r = ExplainReport::logical(p, scan);
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].depth, 0u);
  EXPECT_FALSE(r.nodes[0].parent);
  EXPECT_FALSE(r.nodes[0].subplan);
  EXPECT_EQ(r.nodes[0].kind, "Scan");
  EXPECT_EQ(r.nodes[0].text, "Scan Orders@sql");
  EXPECT_FALSE(r.nodes[0].placement);
  EXPECT_TRUE(r.fragments.empty());
  EXPECT_FALSE(r.member);
  EXPECT_FALSE(r.pushdown);
}

TEST(ExplainReportTest, ASubPlanIsListedAfterTheInputItHangsBeside) {
  // The sub-plan has the lower id, yet the filter's own input comes first.
  plan::Plan p;
  const PlanId sub_scan = *p.add(node::Scan{lines_at_sql()});
  const PlanId sub_sort = *p.add(node::Sort{sub_scan, {}});
  const auto exists = *p.expr(ir::expr::Exists{ir::expr::SubPlan::make(sub_sort)});
  const auto negated = *p.expr(ir::expr::Not{exists});
  const PlanId input = *p.add(node::Scan{orders_at_sql()});
  const PlanId filter = *p.add(node::Filter{input, negated});
  const PlanId count = *p.add(node::Count{filter, plan::CountMode::Exact});
  const ExplainReport r = ExplainReport::logical(p, count);
  EXPECT_EQ(tree(r.nodes), (std::vector<std::string>{"4<- d0 Count", "3<4 d1 Filter", "2<3 d2 Scan",
                                                     "1<3 d2 subplan Sort", "0<1 d3 Scan"}));
  EXPECT_EQ(r.nodes[1].text.rfind("Filter ", 0), 0u);
}

TEST(ExplainReportTest, PlacementsCopyThePlannersFigures) {
  plan::Plan p;
  const PlanId scan = *p.add(node::Scan{orders_at_sql()});
  const auto yes = *p.expr(ir::expr::Literal{ir::value::Value::boolean(true)});
  const PlanId filter = *p.add(node::Filter{scan, yes});
  const PlanId count = *p.add(node::Count{filter, plan::CountMode::Exact});

  velid_webdata_planner::Planned planned;
  using K = summary::Placement::Kind;
  summary::Placement push{K::Push, sql(), {}, ir::fragment::FragmentId{0}, 0, 0, {}};
  summary::Placement stale{K::Residual, {}, Reason::of(Reason::Kind::NoBackend), ir::fragment::FragmentId{1}, 0, 0, {}};
  summary::Placement split{
      K::Split, sql(), Reason::missing("query.filter.like", orders_at_sql()), {}, 2, 1, ir::fragment::FragmentId{1}};
  summary::Placement residual{K::Residual, {}, Reason::of(Reason::Kind::InputResidual), ir::fragment::FragmentId{1}, 0,
                              0,           {}};
  planned.summary.placements = {
      {scan, "Scan", push}, {count, "Count", stale}, {filter, "Filter", split}, {count, "Count", residual}};
  const ExplainReport r = ExplainReport::read(p, count, planned);
  ASSERT_EQ(r.nodes.size(), 3u);

  const PlacementReport& c = *r.nodes[0].placement;  // the later placement of the count replaced the first
  EXPECT_EQ(c.mode, "residual");
  EXPECT_EQ(c.fragment, 1u);
  EXPECT_FALSE(c.backend);
  EXPECT_EQ(c.reason->code, Reason::of(Reason::Kind::InputResidual).code());

  const PlacementReport& f = *r.nodes[1].placement;
  EXPECT_EQ(f.mode, "split");
  EXPECT_EQ(f.backend, "sql");
  EXPECT_FALSE(f.fragment);
  EXPECT_EQ(f.reason->subject, "query.filter.like");
  EXPECT_EQ(f.reason->source, "Orders@sql");
  EXPECT_EQ(f.reason->message, split.reason.to_string());
  EXPECT_EQ(f.pushed_conjuncts, 2u);
  EXPECT_EQ(f.residual_conjuncts, 1u);
  EXPECT_EQ(f.residual_fragment, 1u);

  const PlacementReport& s = *r.nodes[2].placement;
  EXPECT_EQ(s.mode, "push");
  EXPECT_EQ(s.backend, "sql");
  EXPECT_EQ(s.fragment, 0u);
  EXPECT_FALSE(s.reason);
  ASSERT_TRUE(r.pushdown);
  EXPECT_EQ(r.pushdown->nodes, 4u);
}

ir::fragment::Fragment scan_fragment(ir::source::BackendId backend, ir::source::SourceRef source) {
  ir::fragment::Fragment f;
  f.root = *f.plan.add(node::Scan{std::move(source)});
  f.backend = std::move(backend);
  return f;
}

TEST(ExplainReportTest, FragmentsNameTheirBackendIsolationAndInputs) {
  ir::fragment::FragmentGraph graph;
  graph.fragments.push_back(scan_fragment(sql(), orders_at_sql()));
  graph.fragments.push_back(scan_fragment(sql(), lines_at_sql()));
  graph.fragments[1].isolation = ir::capabilities::IsolationLevel::ReadCommitted;
  ir::fragment::Fragment top;
  top.backend = ir::source::BackendId::residual();
  const PlanId a = *top.plan.add(node::Input{plan::InputId{0}, {}});
  const PlanId b = *top.plan.add(node::Input{plan::InputId{1}, {}});
  top.root = *top.plan.add(node::Union{{a, b}});
  top.inputs = {ir::fragment::InputBinding{std::nullopt, plan::InputId{0}, ir::fragment::FragmentId{0}},
                ir::fragment::InputBinding{ir::fragment::Semijoin{{"a", "b"}, 500}, plan::InputId{1},
                                           ir::fragment::FragmentId{1}}};
  graph.fragments.push_back(std::move(top));
  graph.output = ir::fragment::FragmentId{2};

  const std::vector<FragmentReport> f = fragments(graph);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].index, 0u);
  EXPECT_EQ(f[0].backend, "sql");
  EXPECT_FALSE(f[0].isolation);
  EXPECT_FALSE(f[0].residual);
  EXPECT_FALSE(f[0].root);
  EXPECT_EQ(f[0].plan, "Scan Orders@sql\n");
  EXPECT_EQ(f[1].isolation, "ReadCommitted");
  EXPECT_TRUE(f[2].residual);
  EXPECT_TRUE(f[2].root);
  EXPECT_EQ(f[2].plan, "Union inputs=2\n  Input input#0 ()\n  Input input#1 ()\n");
  ASSERT_EQ(f[2].inputs.size(), 2u);
  EXPECT_EQ(f[2].inputs[0].input, "input#0");
  EXPECT_EQ(f[2].inputs[0].mode, "whole");
  EXPECT_EQ(f[2].inputs[0].from, 0u);
  EXPECT_EQ(f[2].inputs[1].mode, "semijoin keys=(a, b) batch=500");
  EXPECT_EQ(f[2].inputs[1].from, 1u);
}

TEST(ExplainReportTest, AWriteMemberReportsItsOwnFragmentAndName) {
  ir::group::GroupMember member;
  member.op.graph.fragments.push_back(scan_fragment(sql(), lines_at_sql()));
  ir::fragment::Fragment own;
  own.backend = sql();
  const auto key = *own.plan.expr(ir::expr::Literal{ir::value::Value::int64(7)});
  own.root = *own.plan.add(node::Delete{orders_at_sql(), plan::Selector::of_keys({plan::KeyValue{"Id", key, {}}}), {}});
  member.op.graph.fragments.push_back(std::move(own));
  member.op.graph.output = ir::fragment::FragmentId{1};

  const ExplainReport r = ExplainReport::write_member(member, "read-first");
  EXPECT_EQ(r.member, "read-first");
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].kind, "Delete");
  EXPECT_EQ(r.fragments.size(), 2u);
  EXPECT_TRUE(r.fragments[1].root);
  EXPECT_FALSE(r.pushdown);

  member.op.graph.output = ir::fragment::FragmentId{5};  // names no fragment: no nodes, fragments still listed
  const ExplainReport lost = ExplainReport::write_member(member, "keyed");
  EXPECT_TRUE(lost.nodes.empty());
  EXPECT_EQ(lost.fragments.size(), 2u);
}

}  // namespace
}  // namespace velid_webdata_observe::report
