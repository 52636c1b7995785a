/*
 * Plans small hand-built queries and checks the resulting fragments, placements and error texts,
 * and also calls federation, isolation, bound and batch-size steps directly. A fixture holds the
 * plan, the schema and the scripted capabilities; a test adds nodes, declares what each source can
 * do, then plans from a root. Node ids follow the order of adding, so a text such as plan#1
 * depends on the order in which the test builds its nodes. Fragment 0 is the one that yields the
 * root's result, and the fragments it reads come after it.
 */
#include "velid-webdata/planner/planner.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/emit.h"
#include "velid-webdata/planner/federation.h"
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
  // Validates and then plans with a batch size of 100. The mode is the planner's unbounded_mode: 0
  // leaves the bound check off, which is why tests that are not about it can ignore the argument.
  std::expected<Planned, error::PlanError> plan_root(PlanId root, std::uint8_t mode = 0) {
    // Has to run before the planner, because the validation result is dereferenced below. A plan
    // that does not validate comes back as a refused error, so the test fails on its own assertion
    // with a message.
    if (!validate(root)) return std::unexpected(error::PlanError::refused("invalid", root));
    const Planner planner{caps, schema, {}, 100, mode, false, {}};
    return planner.plan(plan, root, *validated);
  }
};

// Joins "Kind:word" for each node in the summary's own order, so comparing the string checks the
// order of the placements as well as their values. A summary without placements gives an empty
// string.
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
  // The scan is node 0 and the Batch node 1, which is where plan#1 in the expected message comes
  // from.
  const PlanId batch = *w.plan.add(node::Batch{{scan}, {}, {}, ir::plan::OnError::Stop});
  const ir::source::SourceInfo info = *w.schema.source(t);
  // Validation is not the point here: an empty validation of the root will do.
  const velid_webdata_validate::validate::Validated none{{}};
  // The planner is built by hand because plan_root would validate the Batch first, and this test
  // is about what the planner itself does with such a root.
  const Planner planner{w.caps, w.schema, {}, 100, 0, false, {}};
  auto r = planner.plan(w.plan, batch, none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "plan#1 is a Batch; use Planner::plan_batch");
  // The refusal comes before the capabilities are collected, so the scripted source has not been
  // asked even for the Scan inside the Batch.
  EXPECT_EQ(w.caps.calls(), 0);
}

TEST(PlannerTest, APlanReadingNoSourceAsksNothing) {
  World w;
  // One row holding the literal 1. There is no Scan below the root, so there is no source whose
  // capabilities could be collected.
  const PlanId v = *w.plan.add(node::Values{{ColumnDecl::required("x", Type::of(K::Int64))}, {{w.i(1)}}});
  auto r = w.plan_root(v);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(w.caps.calls(), 0);
  // Even with nothing to push, the graph has one fragment, which produces the rows.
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
  // Holds although the Scan is pushed, since a Scan alone does not count as pushed work; the
  // IsFullyResidual test below pins that rule.
  EXPECT_TRUE(r->summary.is_fully_residual());
  // Listed from the root down, the reverse of the order in which the nodes were added.
  EXPECT_EQ(placements(r->summary), "Project:residual, Page:residual, Sort:residual, Scan:push");
  // The check returns an optional error, so no value means the graph is well formed.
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
  // The residual fragment holds the Sort, the Page and the Project, and still lowers to an empty
  // query, because the Pushdown it is lowered against declares nothing.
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
  // Comparisons are declared and like is not, so the two equalities can run on B while the like
  // has to stay in memory.
  c.query->filter->comparison = true;
  w.caps.set(t, c);
  const PlanId scan = *w.plan.add(node::Scan{t});
  const ExprId like =
      w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.add(ex::Literal{Value::string("x%")})});
  // The like stands between the two equalities, so the split has to choose conjuncts one by one;
  // taking a leading run would push just the first and the counts below would be 1 and 2.
  const PlanId filter =
      *w.plan.add(node::Filter{scan, w.add(ex::And{{w.eq(w.f("id"), w.i(1)), like, w.eq(w.f("a"), w.i(2))}})});
  auto r = w.plan_root(filter);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  EXPECT_FALSE(r->summary.is_fully_residual());
  // Counted so that a summary without a Split entry fails the test instead of skipping the checks
  // inside the loop.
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
  // A single leftover conjunct becomes the predicate itself, with no And of one operand around it.
  EXPECT_NE(out.plan.arena().get(rf->predicate).get<ex::Like>(), nullptr);
  EXPECT_NE(out.plan.node(rf->input).get<node::Input>(), nullptr);
  ASSERT_EQ(out.inputs.size(), 1U);
  // The binding names its producer by position in the graph, and B's fragment is at index 1.
  EXPECT_EQ(out.inputs[0].from.value, 1U);
}

TEST(PlannerTest, IsFullyResidual) {
  summary::PushdownSummary s;
  // With no placements there is no pushed node, so the answer is true.
  EXPECT_TRUE(s.is_fully_residual());
  // Both entries carry the same default placement, so the change from true to false below comes
  // from adding a node that is not a Scan, not from a different placement value.
  summary::NodePlacement scan{PlanId{0}, "Scan", {}};
  summary::NodePlacement filter{PlanId{1}, "Filter", {}};
  s.placements = {scan};
  EXPECT_TRUE(s.is_fully_residual());
  s.placements.push_back(filter);
  EXPECT_FALSE(s.is_fully_residual());
}

// Two backends, A and B, and a residual-owned set, each with the same columns.
struct Federated : World {
  SourceRef a{"SA", BackendId{"A"}};
  SourceRef a2{"SA2", BackendId{"A"}};
  SourceRef b{"SB", BackendId{"B"}};
  SourceRef b2{"SB2", BackendId{"B"}};
  SourceRef r{"SR", BackendId::residual()};
  Federated() {
    const Type i64 = Type::of(K::Int64);
    // The five sets share one shape so that a test can swap one source for another, or union them,
    // without changing its expressions.
    for (const SourceRef& s : {a, a2, b, b2, r}) {
      schema.sets[s] = {
          {ColumnDecl::required("id", i64), ColumnDecl::make("n", i64), ColumnDecl::make("s", Type::of(K::String))},
          {"id"}};
    }
  }
  // Inner join on l.id = r.id. The sides are aliased l and r, so an expression above the join
  // reads a column through a path such as l.n. The parameter r hides the residual-owned set of the
  // same name inside this method.
  PlanId join(PlanId l, PlanId r) {
    const ExprId on = add(ex::Compare{ex::CompareOp::Eq, std::nullopt, add(ex::Field{std::nullopt, {"l", "id"}}),
                                      add(ex::Field{std::nullopt, {"r", "id"}})});
    return *plan.add(node::Join{ir::plan::JoinKind::Inner, l, r, "l", "r", on});
  }
};

TEST(FederationTest, BackendsMeetOnlyWhereTheyCanBeJoined) {
  {
    Federated w;
    const PlanId j = w.join(w.scan(w.a), w.scan(w.b));
    // The Filter above the join reads rows that come from both backends; it passes because A and B
    // already met at the Join beneath it.
    const PlanId f = *w.plan.add(node::Filter{j, w.eq(w.add(ex::Field{std::nullopt, {"l", "n"}}), w.i(1))});
    EXPECT_TRUE(federation::check(w.plan, f, {}).has_value());
  }
  {
    Federated w;
    // The two sets on A sit in a nested Union, so the message can list SA and SA2 together only if
    // the check looks through the whole tree and groups what it finds by backend.
    const PlanId left = *w.plan.add(node::Union{{w.scan(w.a), w.scan(w.a2)}});
    const PlanId u = *w.plan.add(node::Union{{left, w.scan(w.b), w.scan(w.b2)}});
    auto r = federation::check(w.plan, u, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "the plan uses backends A (sets SA, SA2) and B (sets SB, SB2); v0 plans a single backend");
  }
  {
    // A sub-plan on B inside a Filter over A, unless emission joined it.
    Federated w;
    // The Scan on B hangs off the predicate, not off the Filter's input, so the check has to
    // follow sub-plans inside expressions to find the second backend.
    const ExprId any = w.add(ex::Exists{ex::SubPlan::make(w.scan(w.b))});
    const PlanId f = *w.plan.add(node::Filter{w.scan(w.a), any});
    auto r = federation::check(w.plan, f, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "the plan uses backends A (sets SA) and B (sets SB); v0 plans a single backend");
    // The same plan passes once the Filter is named in the third argument, the set of nodes that
    // emission turned into semi-joins. The planner hands over that set from its emission result.
    EXPECT_TRUE(federation::check(w.plan, f, {f}).has_value());
  }
  {
    // Residual-owned sets never count toward a mix.
    Federated w;
    // A and the residual backend meet at a Union, the same shape that is refused for A and B.
    const PlanId u = *w.plan.add(node::Union{{w.scan(w.a), w.scan(w.r)}});
    EXPECT_TRUE(federation::check(w.plan, u, {}).has_value());
  }
}

// Declares one isolation level and nothing else, so a query pushed to such a source is a bare
// Scan.
cap::Capabilities isolated(cap::IsolationLevel level) {
  cap::Capabilities c;
  c.isolation_levels = {level};
  return c;
}

// Isolation is declared only where two backends meet: each pushed fragment
// takes the level of its first Scan whose backend declares one.
TEST(IsolationTest, DeclaredOnlyWhereTwoBackendsMeet) {
  using Level = std::optional<cap::IsolationLevel>;
  constexpr auto kCommitted = cap::IsolationLevel::ReadCommitted;
  constexpr auto kSnapshot = cap::IsolationLevel::Snapshot;
  constexpr auto kSerializable = cap::IsolationLevel::Serializable;
  const SourceRef a{"SA", BackendId{"A"}};
  const SourceRef a2{"SA2", BackendId{"A"}};
  const SourceRef b{"SB", BackendId{"B"}};
  const SourceRef r{"SR", BackendId::residual()};
  // A recipe for one fragment; the loop below turns it into a real plan with one Scan for each
  // listed set.
  struct Frag {
    BackendId backend;
    std::vector<SourceRef> scans;  // unioned when more than one
    Level already;
  };
  struct Case {
    const char* name;
    std::vector<Frag> fragments;
    std::vector<Level> expected;
  };
  // B gets no capabilities, so its fragment is expected to stay without a level in each case. It
  // is there to be the second backend: take it away and A's fragment keeps nullopt too, as in the
  // first two cases.
  const std::vector<Case> cases = {
      {"one backend keeps every fragment as it is",
       {{BackendId{"A"}, {a}, std::nullopt}, {BackendId{"A"}, {a2}, std::nullopt}},
       {std::nullopt, std::nullopt}},
      {"the residual backend does not count",
       {{BackendId::residual(), {r}, std::nullopt}, {BackendId{"A"}, {a}, std::nullopt}},
       {std::nullopt, std::nullopt}},
      {"two backends: the declared level, or none",
       {{BackendId::residual(), {r}, std::nullopt},
        {BackendId{"A"}, {a}, std::nullopt},
        {BackendId{"B"}, {b}, std::nullopt}},
       {std::nullopt, kCommitted, std::nullopt}},
      {"the first Scan that declares one gives the level",
       {{BackendId{"A"}, {a2, a}, std::nullopt}, {BackendId{"B"}, {b}, std::nullopt}},
       {kSnapshot, std::nullopt}},
      {"a fragment that carries a level keeps it",
       {{BackendId{"A"}, {a}, kSerializable}, {BackendId{"B"}, {b}, std::nullopt}},
       {kSerializable, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedSource source;
    source.set(a, isolated(kCommitted));
    // The sets on A declare different levels so the test can tell which Scan was used. For the
    // Union of a2 and a, the walk meets a2 first and stops there, giving Snapshot and not
    // ReadCommitted.
    source.set(a2, isolated(kSnapshot));
    source.set(r, isolated(kSerializable));  // never asked: residual fragments are skipped
    std::vector<ir::fragment::Fragment> fragments;
    fragments.reserve(c.fragments.size());
    for (const Frag& f : c.fragments) {
      ir::plan::Plan p;
      std::vector<PlanId> scans;
      scans.reserve(f.scans.size());
      for (const SourceRef& s : f.scans) scans.push_back(*p.add(node::Scan{s}));
      // A lone Scan is itself the root. The root must be settled before the plan is moved into the
      // fragment on the next line.
      const PlanId root = scans.size() == 1 ? scans.front() : *p.add(node::Union{scans});
      fragments.push_back(ir::fragment::Fragment{std::move(p), f.backend, {}, root, f.already});
    }
    declare_isolation(fragments, source);
    // Asserted before the loop, which indexes the expected levels by fragment position.
    ASSERT_EQ(fragments.size(), c.expected.size());
    for (std::size_t i = 0; i < fragments.size(); ++i) EXPECT_EQ(fragments[i].isolation, c.expected[i]) << i;
    EXPECT_EQ(source.calls(r), 0);
  }
}

TEST(IsolationTest, APlannedJoinOfTwoBackendsDeclaresTheLevelOnItsFragment) {
  Federated w;
  // A declares a level and B declares nothing, so the fragment on B shows that meeting another
  // backend does not lend it A's level.
  w.caps.set(w.a, isolated(cap::IsolationLevel::RepeatableRead));
  const PlanId j = w.join(w.scan(w.a), w.scan(w.b));
  auto planned = w.plan_root(j);
  ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
  // Keyed by backend name, so the test does not depend on the order of the fragments. That works
  // because this join gives one fragment for each of A, B and the residual backend; a second one
  // on the same backend would overwrite the first.
  std::map<std::string, std::optional<cap::IsolationLevel>> by_backend;
  for (const auto& f : planned->graph.fragments) by_backend[ir::source::to_string(f.backend)] = f.isolation;
  const std::map<std::string, std::optional<cap::IsolationLevel>> expected = {
      {"A", cap::IsolationLevel::RepeatableRead}, {"B", std::nullopt}, {"residual", std::nullopt}};
  EXPECT_EQ(by_backend, expected);
}

// Capabilities with a query section and a filter, but no paging or counting.
cap::Capabilities queries_only() {
  cap::Capabilities c;
  // The query section and its filter part are optionals, so each has to be created before a field
  // inside it can be set.
  c.query.emplace();
  c.query->filter.emplace();
  c.query->filter->comparison = true;
  return c;
}

TEST(BoundTest, ResidualSkipAndCountOverAPushedRead) {
  struct Case {
    const char* name;
    std::function<PlanId(Federated&)> build;
    // With 0 the check is off, with 1 the reads are returned as records, and with 2 such a read
    // makes planning fail.
    std::uint8_t mode;
    const char* outcome;  // the records as "what@node", or the error
  };
  // Builds an offset Page over the given input. Without a take the page has no upper limit; the
  // literals for skip and take are expressions and do not use up plan node ids.
  const auto skip = [](Federated& w, PlanId in, std::int64_t n, std::optional<std::int64_t> take = std::nullopt) {
    std::optional<ExprId> t;
    if (take) t = w.i(*take);
    return *w.plan.add(node::Page{in, ir::plan::PageWindow::offset(w.i(n), t)});
  };
  // In the simple cases the Scan is node 0 and the Page or Count node 1, hence "@1". A skip of 0
  // discards no rows and is not recorded. The count over skip 0 with take 5 sees at most five
  // rows, so it is not recorded either, although the same count straight over the Scan is.
  const std::vector<Case> cases = {
      {"skip 0", [&](Federated& w) { return skip(w, w.scan(w.a), 0); }, 1, ""},
      {"skip 10", [&](Federated& w) { return skip(w, w.scan(w.a), 10); }, 1, "$skip@1"},
      {"skip 10 refused", [&](Federated& w) { return skip(w, w.scan(w.a), 10); }, 2,
       "plan#1: $skip over SA would run in the residual executor over every row the backend returns"},
      {"skip 10, mode off", [&](Federated& w) { return skip(w, w.scan(w.a), 10); }, 0, ""},
      {"skip over a source without a query section", [&](Federated& w) { return skip(w, w.scan(w.b), 10); }, 1, ""},
      {"an exact count",
       [](Federated& w) {
         return *w.plan.add(node::Count{w.scan(w.a), ir::plan::CountMode::Exact});
       },
       1, "$count@1"},
      {"a count above a page with a take",
       [&](Federated& w) {
         return *w.plan.add(node::Count{skip(w, w.scan(w.a), 0, 5), ir::plan::CountMode::Exact});
       },
       1, ""},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case starts the node ids at 0 again, which the "@1" and "plan#1"
    // texts rely on.
    Federated w;
    // SB is left without a query section; that is the one difference between the skip over SA,
    // which is recorded, and the skip over SB, which is not.
    w.caps.set(w.a, queries_only());
    const PlanId root = c.build(w);
    auto r = w.plan_root(root, c.mode);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else {
      for (const auto& u : r->unbounded) {
        if (!got.empty()) got += " ";
        got += std::string(u.what) + "@" + std::to_string(u.node.value);
      }
    }
    EXPECT_EQ(got, c.outcome) << c.name;
  }
}

// Graphs built by hand: a residual fragment whose chain ends at an Input
// reading a fragment on A, which scans a set with a query section.
TEST(BoundTest, ResidualChainsOverAnInputFromAPushedFragment) {
  using ir::fragment::FragmentId;
  using ir::fragment::InputBinding;
  // One graph shape with small variations: the residual fragment is top over Filter over Input,
  // and the Input may or may not lead to a Scan of SA.
  struct Case {
    const char* name;
    std::function<PlanId(ir::plan::Plan&, PlanId)> top;  // built over the Filter over the Input
    bool keyed_producer;                                 // the pushed fragment reads keys through a semi-join binding
    bool bound;                                          // the residual fragment binds its Input
    const char* records;                                 // "what" for each record, "@top" when it names the top node
  };
  // The returned closure outlives this call, so it captures the mode by value; the page factory
  // below does the same with its two numbers.
  const auto count = [](ir::plan::CountMode m) {
    return [m](ir::plan::Plan& p, PlanId in) { return *p.add(node::Count{in, m}); };
  };
  const auto page = [](std::int64_t skip, std::optional<std::int64_t> take) {
    return [skip, take](ir::plan::Plan& p, PlanId in) {
      std::optional<ExprId> t;
      if (take) t = *p.expr(ex::Literal{Value::int64(*take)});
      const ExprId s = *p.expr(ex::Literal{Value::int64(skip)});
      return *p.add(node::Page{in, ir::plan::PageWindow::offset(s, t)});
    };
  };
  // The first case is the baseline and the next three each change one thing about it: keys
  // restrict the producer, the mode asks for no total, or the Input leads nowhere. Each change
  // alone removes the record. In the skip cases 10 is recorded even with a take of 5, while 0 is
  // not.
  const std::vector<Case> cases = {
      {"an exact count over a filter over the Input", count(ir::plan::CountMode::Exact), false, true, "$count@top"},
      {"the same over a fragment restricted by keys", count(ir::plan::CountMode::Exact), true, true, ""},
      {"a count that records no total", count(ir::plan::CountMode::None), false, true, ""},
      {"an Input without a binding", count(ir::plan::CountMode::Exact), false, false, ""},
      {"a skip with a take still reads every row below it", page(10, 5), false, true, "$skip@top"},
      {"a skip of 0", page(0, std::nullopt), false, true, ""},
  };
  const Type i64 = Type::of(K::Int64);
  const SourceRef a{"SA", BackendId{"A"}};
  const SourceRef b{"SB", BackendId{"B"}};
  for (const auto& c : cases) {
    testing::ScriptedSource caps;
    caps.set(a, queries_only());
    caps.set(b, queries_only());
    ir::fragment::FragmentGraph g;
    // The root is left empty here and set once the nodes exist, because the top node depends on
    // the case.
    ir::fragment::Fragment residual{{}, BackendId::residual(), {}, {}, std::nullopt};
    const PlanId in = *residual.plan.add(node::Input{ir::plan::InputId{0}, {ColumnDecl::required("id", i64)}});
    const ExprId id = *residual.plan.expr(ex::Field{std::nullopt, {"id"}});
    const ExprId one = *residual.plan.expr(ex::Literal{Value::int64(1)});
    const ExprId cond = *residual.plan.expr(ex::Compare{ex::CompareOp::Eq, std::nullopt, id, one});
    const PlanId filter = *residual.plan.add(node::Filter{in, cond});
    residual.root = c.top(residual.plan, filter);
    // Ties the leaf declared above as input 0 to fragment 1, the Scan of SA. Without this entry
    // the walk down from the top ends at the Input and finds no source to report.
    if (c.bound) residual.inputs.push_back(InputBinding{std::nullopt, ir::plan::InputId{0}, FragmentId{1}});
    ir::fragment::Fragment pushed{{}, BackendId{"A"}, {}, {}, std::nullopt};
    pushed.root = *pushed.plan.add(node::Scan{a});
    if (c.keyed_producer) {
      // The semi-join restricts SA's rows by id to keys read from fragment 2, so the backend no
      // longer returns the whole set.
      pushed.inputs.push_back(InputBinding{ir::fragment::Semijoin{{"id"}, 1}, ir::plan::InputId{0}, FragmentId{2}});
    }
    // Added in each case so the graph keeps its shape, though a binding refers to it just when the
    // producer is keyed.
    ir::fragment::Fragment keys{{}, BackendId{"B"}, {}, {}, std::nullopt};
    keys.root = *keys.plan.add(node::Scan{b});
    // Saved now, because the residual fragment is moved into the graph on the next line.
    const PlanId top = residual.root;
    // The push order fixes the fragment ids that the bindings use: residual 0, SA's fragment 1,
    // the keys 2. Reordering these lines would make the bindings point at the wrong fragments.
    g.fragments.push_back(std::move(residual));
    g.fragments.push_back(std::move(pushed));
    g.fragments.push_back(std::move(keys));
    auto r = bound::check(g, caps, 1);
    ASSERT_TRUE(r.has_value()) << c.name;
    std::string got;
    for (const auto& u : *r) {
      if (!got.empty()) got += " ";
      // A record has to name the top node, where the skip or count is, and not the Filter or Input
      // under it.
      got += std::string(u.what) + (u.node == top ? "@top" : "@other");
      EXPECT_EQ(u.sources, std::vector<std::string>{"SA"}) << c.name;
    }
    EXPECT_EQ(got, c.records) << c.name;
    // Off, the graph is not looked at.
    const int asked = caps.calls();
    // Comparing the call count before and after shows that mode 0 returns without asking for
    // capabilities, besides returning no records.
    EXPECT_TRUE(bound::check(g, caps, 0)->empty()) << c.name;
    EXPECT_EQ(caps.calls(), asked) << c.name;
  }
}

TEST(EmitTest, PinsAndGuardsKeepPushedNodesResidual) {
  {
    // Under a residual keyset page a pushed Sort stays; a Project passes the pin on.
    Federated w;
    auto c = queries_only();
    // Sorting and computed fields are both declared, so A could run the Sort and the Project; what
    // keeps them in memory here is the keyset page above them.
    c.query->sort = cap::SortCapabilities{true, true};
    c.query->computed_fields = true;
    w.caps.set(w.a, c);
    const PlanId sort = *w.plan.add(
        node::Sort{w.scan(w.a), {{w.f("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
    const PlanId project = *w.plan.add(node::Project{sort, {{"id", w.f("id")}}});
    // A keyset page continues after a key, so it depends on the order of the rows it reads. The
    // Project between the Page and the Sort must not hide that dependence.
    const PlanId page = *w.plan.add(node::Page{project, ir::plan::PageWindow::keyset(w.i(5), std::nullopt)});
    auto r = w.plan_root(page);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(placements(r->summary), "Page:residual, Project:residual, Sort:residual, Scan:push");
    // Placements run from the root down, so index 2 is the Sort. Its reason shows that it was held
    // back on purpose and not for a missing capability.
    EXPECT_EQ(r->summary.placements[2].placement.reason.code(), "keyset_order");
    EXPECT_FALSE(r->graph.check().has_value());
  }
  {
    // A pushed Sort as the expanded child of a residual Expand stays on the correlation path.
    Federated w;
    auto c = queries_only();
    // As above, the Sort is something A could run, so its place on the expanded side must be what
    // holds it back.
    c.query->sort = cap::SortCapabilities{true, true};
    w.caps.set(w.a, c);
    const PlanId inner = *w.plan.add(
        node::Sort{w.scan(w.a), {{w.f("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
    ir::source::NavRef nav{"items", w.a, {ex::KeyPair{"id", "id", std::nullopt}}, ir::source::Cardinality::Many};
    const PlanId e = *w.plan.add(node::Expand{ir::plan::ExpandId{1}, w.scan(w.a), inner, std::move(nav), "items"});
    auto r = w.plan_root(e);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::string reasons;
    // Prints the reason code in place of the word "residual", because here the cause of each
    // residual node is what matters. A pushed node has no cause to show and prints as push.
    for (const auto& p : r->summary.placements) {
      if (!reasons.empty()) reasons += ", ";
      reasons += p.kind + ":" +
                 (p.placement.kind == summary::Placement::Kind::Push ? std::string("push") : p.placement.reason.code());
    }
    // The first Scan is the input of the Expand, and the Sort with the last Scan is the expanded
    // side. Both Scans are pushed, while the Sort between them stays in memory for a reason of its
    // own.
    EXPECT_EQ(reasons, "Expand:missing:relationships.expand, Scan:push, Sort:correlated_path, Scan:push");
    EXPECT_FALSE(r->graph.check().has_value());
  }
}

// The expanded side of an Expand may begin a fragment only at a Scan (through
// Filters). A split Filter there pushes its conjuncts with the Scan; over a
// Sort, its input cannot begin a fragment on the split's backend, so the
// Filter is emitted whole.
TEST(EmitTest, SplitAppliesOnlyWhereItsInputRunsOnTheSplitsBackend) {
  struct Case {
    const char* name;
    bool sorted;  // a Sort between the Filter and the Scan
    const char* placement;
    std::size_t residual_conjuncts;  // of the residual Filter
  };
  // The predicate has three conjuncts: id = 1, s like x% and n = 2. Over the Scan the two
  // equalities go to B, and 1 is left in memory. Over the Sort nothing is split off, and all 3
  // stay.
  const std::vector<Case> cases = {
      {"over the Scan", false, "split", 1},
      {"over a Sort", true, "residual", 3},
  };
  for (const auto& c : cases) {
    Federated w;
    auto caps = queries_only();  // comparisons, but no like
    // Sorting is declared so that the Sort in the second case is a node B could run; the split is
    // still given up there because of where the Sort stands.
    caps.query->sort = cap::SortCapabilities{true, true};
    w.caps.set(w.a, caps);
    w.caps.set(w.b, caps);
    PlanId below = w.scan(w.b);
    if (c.sorted) {
      below = *w.plan.add(
          node::Sort{below, {{w.f("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::nullopt}}});
    }
    const ExprId like = w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.str("x%")});
    const PlanId filter =
        *w.plan.add(node::Filter{below, w.add(ex::And{{w.eq(w.f("id"), w.i(1)), like, w.eq(w.f("n"), w.i(2))}})});
    ir::source::NavRef nav{"kids", w.b, {ex::KeyPair{"id", "n", std::nullopt}}, ir::source::Cardinality::Many};
    const PlanId root = *w.plan.add(node::Expand{ir::plan::ExpandId{1}, w.scan(w.a), filter, std::move(nav), "kids"});
    auto r = w.plan_root(root);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(r->graph.check().has_value()) << c.name;
    std::string placed;
    for (const auto& p : r->summary.placements) {
      // The Filter is looked up by its node id in the source plan, since the position of its
      // placement differs between the two cases.
      if (p.node == filter) placed = std::string(p.placement.word());
    }
    EXPECT_EQ(placed, c.placement) << c.name;
    // The residual Filter: what is left of the predicate.
    const auto& out = r->graph.fragments[0];
    const node::Filter* kept = nullptr;
    // Searches fragment 0 alone, so the Filter pushed to B in the split case is not mistaken for
    // the residual one.
    for (PlanId id : ir::plan::reachable(out.plan, out.root)) {
      if (const auto* f = out.plan.node(id).get<node::Filter>()) kept = f;
    }
    ASSERT_NE(kept, nullptr) << c.name;
    const auto* conjuncts = out.plan.arena().get(kept->predicate).get<ex::And>();
    // One leftover conjunct is stored bare, so a predicate that is not an And counts as 1.
    EXPECT_EQ(conjuncts != nullptr ? conjuncts->operands.size() : 1U, c.residual_conjuncts) << c.name;
  }
}

TEST(EmitTest, CorrelatedExistsReachesTheBackendAsAnIn) {
  Federated w;
  auto c = queries_only();
  c.query->filter->subquery = true;
  c.query->filter->null_safe_comparison = true;
  w.caps.set(w.a, c);
  // For each row of SA, asks whether SA2 has a row with n = 1 whose n matches the outer id. The
  // key pair carries the correlation, and the Filter inside the sub-plan holds the rest of the
  // condition.
  const ExprId exists = w.add(ex::Exists{ex::SubPlan::correlated_on(
      *w.plan.add(node::Filter{w.scan(w.a2), w.eq(w.f("n"), w.i(1))}), {ex::KeyPair{"id", "n", std::nullopt}})});
  // The sub-plan reads SA2, a set of its own with its own capabilities, so both sets get the same
  // declaration before the whole predicate can go to A.
  w.caps.set(w.a2, c);
  const PlanId f = *w.plan.add(node::Filter{w.scan(w.a), exists});
  auto r = w.plan_root(f);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // One fragment means nothing was left in memory: the Exists went along with the Filter. The
  // checks below unpack its new form, IsTrue around an In whose set is a sub-plan.
  ASSERT_EQ(r->graph.fragments.size(), 1U);
  const auto& frag = r->graph.fragments[0];
  EXPECT_EQ(frag.backend.name.str(), "A");
  const auto* pf = frag.plan.node(frag.root).get<node::Filter>();
  ASSERT_NE(pf, nullptr);
  const auto* is_true = frag.plan.arena().get(pf->predicate).get<ex::IsTrue>();
  ASSERT_NE(is_true, nullptr);
  const auto* in = frag.plan.arena().get(is_true->operand).get<ex::In>();
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(in->set.kind, ex::InSet::Kind::SubPlan);
  // The key pair has moved out of the correlation: its inner column n is now the one column the
  // sub-plan projects, so the sub-plan can run without reference to the outer row.
  EXPECT_TRUE(in->set.sub.correlation.empty());
  const auto* proj = frag.plan.node(in->set.sub.plan).get<node::Project>();
  ASSERT_NE(proj, nullptr);
  ASSERT_EQ(proj->items.size(), 1U);
  EXPECT_EQ(proj->items[0].name.str(), "n");
}

// Lambda variables are made afresh in the fragment's plan, one a lambda in
// the order the lambdas are met, and the fields that read them follow.
TEST(EmitTest, LambdasGetFreshVariablesInTheFragmentsPlan) {
  World w;
  const SourceRef t{"T", BackendId{"B"}};
  const Type i64 = Type::of(K::Int64);
  w.schema.sets[t] = {
      {ColumnDecl::required("id", i64),
       ColumnDecl::make("tags", Type::collection(ir::types::ElementType::of(ScalarType::of(K::Int64))))},
      {"id"}};
  // Taken first, so the source plan's variable numbers are not the fragment's.
  ASSERT_TRUE(w.plan.new_var("unused").has_value());
  // With one variable already taken, x is number 1 and y number 2 in the source plan. The fragment
  // is expected to hold x#0 and y#1, so a number copied over unchanged would be noticed.
  const ir::id::VarId x = *w.plan.new_var("x");
  const ir::id::VarId y = *w.plan.new_var("y");
  // A Field with a variable and an empty path reads the element itself, as the tags are plain
  // integers with no members.
  const auto element = [&](ir::id::VarId v) { return w.add(ex::Field{v, {}}); };
  const ExprId any =
      w.add(ex::Lambda{ex::LambdaKind::Any, w.f("tags"), ex::LambdaBinding{x, w.eq(element(x), w.i(1))}});
  const ExprId all =
      w.add(ex::Lambda{ex::LambdaKind::All, w.f("tags"),
                       ex::LambdaBinding{y, w.add(ex::Compare{ex::CompareOp::Gt, std::nullopt, element(y), w.i(0)})}});
  // The And fixes the order in which the lambdas are met, any before all, and so the numbers their
  // variables get.
  const PlanId f = *w.plan.add(node::Filter{w.scan(t), w.add(ex::And{{any, all}})});
  auto r = w.plan_root(f);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The Filter stays in memory (B declares no lambdas) over the Scan's fragment.
  ASSERT_EQ(r->graph.fragments.size(), 2U);
  const auto& frag = r->graph.fragments[0];
  EXPECT_EQ(frag.backend.name.str(), "residual");
  const auto* filter = frag.plan.node(frag.root).get<node::Filter>();
  ASSERT_NE(filter, nullptr);
  const auto* both = frag.plan.arena().get(filter->predicate).get<ex::And>();
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->operands.size(), 2U);
  std::vector<std::string> vars;
  for (ExprId e : both->operands) {
    const auto* l = frag.plan.arena().get(e).get<ex::Lambda>();
    ASSERT_NE(l, nullptr);
    ASSERT_TRUE(l->binding.has_value());
    const auto* cmp = frag.plan.arena().get(l->binding->predicate).get<ex::Compare>();
    ASSERT_NE(cmp, nullptr);
    const auto* read = frag.plan.arena().get(cmp->lhs).get<ex::Field>();
    ASSERT_NE(read, nullptr);
    // The binding and the field that reads it must be renumbered together; if just one changed,
    // the predicate would refer to a variable that its lambda does not bind.
    EXPECT_EQ(read->var, std::optional<ir::id::VarId>(l->binding->var));
    vars.push_back(frag.plan.arena().var(l->binding->var).name.str() + "#" + std::to_string(l->binding->var.value));
  }
  EXPECT_EQ(vars, (std::vector<std::string>{"x#0", "y#1"}));
  // Validates the emitted fragment as a plan in its own right, which covers the parts of the
  // renumbered lambdas that are not compared above.
  const auto v = velid_webdata_validate::validate::validate(frag.plan, frag.root, w.schema, ir::exec::CostLimits{});
  EXPECT_TRUE(v.has_value());
}

TEST(EmitTest, InsertInputRunsAloneWithoutInsertFromQuery) {
  Federated w;
  auto c = queries_only();
  // Values and plain inserts are declared, but inserting from a query is not. The Scan therefore
  // cannot sit beneath the Insert in one statement, even though both are on A.
  c.query->values = true;
  c.mutation.emplace();
  c.mutation->insert = true;
  w.caps.set(w.a, c);
  const PlanId ins = *w.plan.add(node::Insert{w.a, w.scan(w.a), {}, ir::plan::Returning::Nothing});
  auto r = w.plan_root(ins);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Two fragments on the same backend: the first is the Insert at the root and the second is the
  // Scan that supplies its rows.
  ASSERT_EQ(r->graph.fragments.size(), 2U);
  EXPECT_EQ(r->graph.fragments[0].backend.name.str(), "A");
  EXPECT_EQ(r->graph.fragments[1].backend.name.str(), "A");
  // The one binding is the Insert's input, through which the Scan's rows reach it.
  EXPECT_EQ(r->graph.fragments[0].inputs.size(), 1U);
  EXPECT_FALSE(r->graph.check().has_value());
}

TEST(EngineRuleTest, ResidualWorkUnderANamedCollationMustCompareAsTheBackend) {
  struct Case {
    const char* name;
    ir::collation::Collation collation;
    bool two_backends;
    const char* outcome;
  };
  const auto de =
      ir::collation::Collation{ir::collation::Collation::Kind::Named, "de", ir::collation::CaseMode::Sensitive};
  // The Scan is node 0 and the Sort node 1 in the refused case. The message quotes the backend's
  // own name for the collation, de_DE, while the plan calls it de.
  const std::vector<Case> cases = {
      {"orderby under a collation the backend sorts differently", de, false,
       "plan#1: `s` uses the database collation `de_DE`; `orderby` under it cannot run in the database for this "
       "request"},
      {"the same order over rows from two backends", de, true, ""},
      {"code-point order", ir::collation::Collation::codepoint(), false, ""},
  };
  for (const auto& c : cases) {
    Federated w;
    cap::Capabilities caps = queries_only();
    caps.collations.emplace();
    cap::CollationSupport named;
    named.name = ir::shared_str::SharedStr("de");
    named.native = "de_DE";
    named.case_modes = {ir::collation::CaseMode::Sensitive};
    named.kinds = {cap::ComparisonKind::Sort, cap::ComparisonKind::Equality};
    // Under this collation equality agrees with code-point comparison but sorting does not. The
    // Sort is residual because A declares no sorting, and running it in memory could give an order
    // the database would not, so it is refused.
    named.codepoint_kinds = {cap::ComparisonKind::Equality};
    caps.collations->supports_list.push_back(named);
    w.caps.set(w.a, caps);
    w.caps.set(w.b, caps);
    PlanId in = w.scan(w.a);
    if (c.two_backends) in = *w.plan.add(node::Union{{in, w.scan(w.b)}});
    const PlanId sort =
        *w.plan.add(node::Sort{in, {{w.f("s"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, c.collation}}});
    auto r = w.plan_root(sort);
    if (c.two_backends) {
      // Two backends meeting at a Union are refused later, by the federation check.
      ASSERT_FALSE(r.has_value()) << c.name;
      // This kind of error shows that the collation rule let the plan through: that rule runs
      // before the federation check, so a refusal by it would have come back first with a
      // different kind.
      EXPECT_EQ(r.error().kind, error::PlanError::Kind::MultipleBackends) << c.name;
      continue;
    }
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.outcome) << c.name;
  }
}

// Each source below a residual use answers for its own backend: one that
// does not declare the collation passes, one that declares it without
// code-point order refuses. Grouping is checked even over two backends.
TEST(EngineRuleTest, EverySourceBelowTheUseIsAsked) {
  struct Case {
    const char* name;
    std::function<PlanId(Federated&)> build;
    const char* outcome;
  };
  const auto de =
      ir::collation::Collation{ir::collation::Collation::Kind::Named, "de", ir::collation::CaseMode::Sensitive};
  // Sorts by one key under the collation de. No source in this test declares sorting, so the Sort
  // is residual in each case.
  const auto order_by = [de](Federated& w, PlanId in, ExprId key) {
    return *w.plan.add(node::Sort{in, {{key, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, de}}});
  };
  // Reads column s of the join's left side, which is SA in both join cases.
  const auto ls = [](Federated& w) { return w.add(ex::Field{std::nullopt, {"l", "s"}}); };
  // In the refused cases two Scans and a Union or Join take nodes 0 to 2, so the Sort or Aggregate
  // is plan#3. The grouping key l.s comes from SA, which does not declare de; the refusal is due
  // to SB, which also lies below the Aggregate. The order over the same join passes, since rows
  // from two backends have no single database order to match.
  const std::vector<Case> cases = {
      {"one source that does not declare the collation",
       [&](Federated& w) { return order_by(w, w.scan(w.a), w.f("s")); }, ""},
      {"beside one that declares it without code-point order",
       [&](Federated& w) {
         return order_by(w, *w.plan.add(node::Union{{w.scan(w.a), w.scan(w.a2)}}), w.f("s"));
       },
       "plan#3: `s` uses the database collation `de_DE`; `orderby` under it cannot run in the database for this "
       "request"},
      {"an order over rows from two backends",
       [&](Federated& w) { return order_by(w, w.join(w.scan(w.a), w.scan(w.b)), ls(w)); }, ""},
      {"a grouping over rows from two backends",
       [&](Federated& w) {
         ir::plan::Measure n;
         n.name = "n";
         return *w.plan.add(node::Aggregate{w.join(w.scan(w.a), w.scan(w.b)), {{"g", ls(w), de}}, {n}});
       },
       "plan#3: `g` uses the database collation `de_DE`; `groupby` under it cannot run in the database for this "
       "request"},
  };
  for (const auto& c : cases) {
    Federated w;
    // A declares collations, but not "de"; A2 and B declare "de" with no
    // kind of comparison in code-point order.
    cap::Capabilities other = queries_only();
    other.collations.emplace();
    cap::CollationSupport fr;
    fr.name = ir::shared_str::SharedStr("fr");
    fr.case_modes = {ir::collation::CaseMode::Sensitive};
    fr.kinds = {cap::ComparisonKind::Sort, cap::ComparisonKind::Equality};
    other.collations->supports_list.push_back(fr);
    // Copied before the rename, so the two declarations differ in the collation's name and native
    // name alone. The code-point kinds stay empty in both.
    cap::Capabilities named = other;
    named.collations->supports_list.front().name = ir::shared_str::SharedStr("de");
    named.collations->supports_list.front().native = "de_DE";
    w.caps.set(w.a, other);
    w.caps.set(w.a2, named);
    w.caps.set(w.b, named);
    auto r = w.plan_root(c.build(w));
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.outcome) << c.name;
  }
}

TEST(EngineRuleTest, DatabaseFunctionsNeverRunInMemory) {
  Federated w;
  w.caps.set(w.a, queries_only());  // comparisons only: a like or a db call stays residual
  // The text form of n is to be computed by the database, so when its Filter cannot be pushed the
  // plan is refused and the call is not evaluated in memory.
  const ExprId db = w.add(ex::Db{ex::DbOp::ToText, {w.f("n")}});
  const ExprId like = w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.str("a%")});
  // A does not declare like, so this Filter is residual and the one above it reads rows already in
  // memory. The Scan is node 0 and this Filter node 1, which makes the outer one the plan#2 of the
  // message.
  const PlanId inner = *w.plan.add(node::Filter{w.scan(w.a), like});
  const PlanId outer = *w.plan.add(node::Filter{
      inner, w.add(ex::Compare{ex::CompareOp::Eq, ir::collation::Collation::codepoint(), db, w.str("1")})});
  auto r = w.plan_root(outer);
  ASSERT_FALSE(r.has_value());
  // The outer Filter is residual because its input is; the input's own reason is named.
  EXPECT_EQ(r.error().to_string(),
            "plan#2: db.totext has database semantics and must run in the database that holds the rows, but this "
            "Filter would run in the residual executor (missing query.filter.like (SA@A))");
}

TEST(NarrowTest, PushedFragmentsOutputOnlyWhatTheirReadersUse) {
  struct Case {
    const char* name;
    bool whole_row;  // the residual work reads the whole row
    bool declares_query;
    const char* input_columns;  // of the residual fragment's Input leaf
  };
  // The Project reads id and n + 1, so s can be dropped. When it reads the whole row the columns
  // cannot be told apart and all three stay. Without a query section nothing is trimmed, even
  // though s is unused.
  const std::vector<Case> cases = {
      {"two of three columns", false, true, "id n"},
      {"a whole-row reference keeps every column", true, true, "id n s"},
      {"a source without a query section is left whole", false, false, "id n s"},
  };
  for (const auto& c : cases) {
    Federated w;
    cap::Capabilities caps = c.declares_query ? queries_only() : cap::Capabilities{};
    w.caps.set(w.a, caps);
    // No computed fields: the Project stays in memory over the pushed Scan.
    ExprId computed = w.add(ex::Arith{ex::ArithOp::Add, w.f("n"), w.i(1)});
    // A Field with an empty path stands for the row itself, not for one column.
    if (c.whole_row) computed = w.add(ex::IsNull{w.add(ex::Field{std::nullopt, {}})});
    const PlanId root = *w.plan.add(node::Project{w.scan(w.a), {{"id", w.f("id")}, {"m", computed}}});
    auto r = w.plan_root(root);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    ASSERT_EQ(r->graph.fragments.size(), 2U) << c.name;
    // Trimming changes the Input leaf and its producer in different fragments, so the graph is
    // checked again for agreement between them.
    EXPECT_FALSE(r->graph.check().has_value()) << c.name;
    const auto& out = r->graph.fragments[0];
    std::string columns;
    for (PlanId id : ir::plan::reachable(out.plan, out.root)) {
      if (const auto* in = out.plan.node(id).get<node::Input>()) {
        for (const auto& col : in->columns) columns += (columns.empty() ? "" : " ") + col.name.str();
      }
    }
    EXPECT_EQ(columns, c.input_columns) << c.name;
    const auto& pushed = r->graph.fragments[1];
    // A Project is expected on top of the pushed fragment just when a column was dropped; a
    // fragment left whole keeps its bare Scan.
    const bool cut = std::string(c.input_columns) != "id n s";
    EXPECT_EQ(pushed.plan.node(pushed.root).get<node::Project>() != nullptr, cut) << c.name;
  }
}

// The columns a residual fragment reads of a pushed Scan of SA (id, n, s),
// and what that fragment then outputs.
TEST(NarrowTest, ColumnsReadBelowAProjectionOrNoneAtAll) {
  struct Case {
    const char* name;
    std::function<PlanId(Federated&)> build;
    const char* columns;  // of the residual Input leaf and the pushed fragment's Project
  };
  // In the first case the projection needs id and the Filter below it needs s, so n is the column
  // dropped. Looking at the projection alone would lose s and break the Filter. In the second, a
  // plain row count names no column, and one is kept so that the fragment still has an output.
  const std::vector<Case> cases = {
      {"a residual filter below the projection keeps its column",
       [](Federated& w) {
         const ExprId like = w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.str("a%")});
         return *w.plan.add(node::Project{*w.plan.add(node::Filter{w.scan(w.a), like}), {{"id", w.f("id")}}});
       },
       "id s"},
      {"a count of rows reads no column and keeps the first",
       [](Federated& w) {
         ir::plan::Measure n;
         n.name = "n";
         return *w.plan.add(node::Aggregate{w.scan(w.a), {}, {n}});
       },
       "id"},
  };
  for (const auto& c : cases) {
    Federated w;
    w.caps.set(w.a, queries_only());  // no like, no aggregates: both stay in memory
    auto r = w.plan_root(c.build(w));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    ASSERT_EQ(r->graph.fragments.size(), 2U) << c.name;
    EXPECT_FALSE(r->graph.check().has_value()) << c.name;
    const auto& out = r->graph.fragments[0];
    std::string read;
    for (PlanId id : ir::plan::reachable(out.plan, out.root)) {
      if (const auto* in = out.plan.node(id).get<node::Input>()) {
        for (const auto& col : in->columns) read += (read.empty() ? "" : " ") + col.name.str();
      }
    }
    EXPECT_EQ(read, c.columns) << c.name;
    const auto& pushed = r->graph.fragments[1];
    // Both cases drop at least one column, so the pushed fragment must end in a Project.
    const auto* top = pushed.plan.node(pushed.root).get<node::Project>();
    ASSERT_NE(top, nullptr) << c.name;
    std::string output;
    for (const auto& item : top->items) output += (output.empty() ? "" : " ") + item.name.str();
    // Held against the same text as the Input leaf above: the producer's output and the columns
    // its reader declares have to match.
    EXPECT_EQ(output, c.columns) << c.name;
  }
}

}  // namespace
}  // namespace velid_webdata_planner

namespace velid_webdata_planner::emit {
namespace {

TEST(BatchSizeTest, PowersOfTwoWithinTheBudget) {
  testing::ScriptedSource src;
  ir::plan::Plan none;
  // A plan of Values reads no source, so the cache made from it holds no backend limit and the
  // first three sizes depend on the numbers passed in.
  const auto v = *none.add(ir::plan::node::Values{{}, {}});
  const auto empty = caps::CapsCache::collect(none, v, src);
  // Sizes are powers of two: 1000 rounds down to 512. For 100000 the result is 16384 and not
  // 65536, so a ceiling applies even without a declared limit. A request for 0 rows is raised to
  // 1.
  EXPECT_EQ(*batch_size(empty, 100000, none, v, 3), 16384U);
  EXPECT_EQ(*batch_size(empty, 1000, none, v, 2), 512U);
  EXPECT_EQ(*batch_size(empty, 0, none, v, 0), 1U);

  ir::plan::Plan plan;
  const ir::source::SourceRef t{"T", ir::source::BackendId{"b"}};
  ir::capabilities::Capabilities c;
  c.statement.emplace();
  // At most 5 bound parameters in a statement. A key row of width 6 does not fit even once, so
  // that call fails. At width 2, two rows use 4 parameters and a third would need 6, so the size
  // is 2 although 100 were asked for.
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
