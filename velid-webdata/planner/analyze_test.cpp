/*
 * Builds small plans, runs them through the analysis and checks where each node ends up, which
 * conjuncts a split pushes, or which error a write reports. Tests and table rows each start from a
 * fresh World, whose analyse method validates the plan, collects the backends' capabilities and
 * then calls run. Capabilities and schema changes must therefore be in place before analyse is
 * called. Statuses are compared as the short strings that show produces, so the expected text pins
 * both the kind and the exact reason. MayFailTest is the exception: it calls may_fail directly on
 * expressions and skips validation.
 */
#include "velid-webdata/planner/analyze.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/planner/testing/world.h"

namespace velid_webdata_planner::analyze {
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
using CO = ex::CompareOp;

// Baseline capabilities for backend tests: comparisons, substring, arithmetic and case-sensitive
// collation. Sort, page, count, union and like are left undeclared on purpose, because several
// tests expect exactly those to be named as the refusal. Tests that need more start from this
// value and add to it.
cap::Capabilities filtering() {
  cap::Capabilities c;
  c.query.emplace();
  // The sections are optionals, so each one has to be emplaced before its flags are set. An absent
  // section is itself a refusal, reported as missing:query.filter rather than by the name of a
  // flag inside it.
  c.query->filter.emplace();
  c.query->filter->comparison = true;
  c.query->filter->null_safe_comparison = true;
  c.query->filter->functions = {ex::Func::Substring};
  c.query->filter->arithmetic_ops = cap::all_arithmetic();
  c.collations.emplace();
  cap::CollationSupport cp;
  cp.case_modes = {ir::collation::CaseMode::Sensitive};
  // Like is accepted here as a collation use, yet the filter section does not declare the like
  // operator. A LIKE conjunct is therefore still refused, with missing:query.filter.like.
  cp.kinds = {cap::ComparisonKind::Equality, cap::ComparisonKind::Ordering, cap::ComparisonKind::Substring,
              cap::ComparisonKind::Like, cap::ComparisonKind::Sort};
  c.collations->supports_list.push_back(cp);
  return c;
}

// Fixture with three entity sets: T on backend b, U on backend c and R owned by the residual
// evaluator. One plan can thus mix two real backends with rows that no backend can read.
// Everything is public so that a test can change the schema or capabilities before it analyses.
struct World : testing::PlanWorld {
  SourceRef t{"T", BackendId{"b"}};
  SourceRef u{"U", BackendId{"c"}};
  SourceRef r{"R", BackendId::residual()};

  World() {
    const Type i64 = Type::of(K::Int64);
    const Type str = Type::of(K::String);
    for (const SourceRef& s : {t, u, r}) {
      // All three sets share one shape, so a union of their scans is valid. The columns id and a
      // are required while n and s may be null; the split tests depend on that difference. s is
      // the only string column, which matters when two key columns must have the same type.
      schema.sets[s] = {{ColumnDecl::required("id", i64), ColumnDecl::required("a", i64), ColumnDecl::make("n", i64),
                         ColumnDecl::make("s", str)},
                        {"id"}};
    }
    // T and U get capabilities but R does not, since its scan is residual whatever a backend
    // declares.
    caps.set(t, filtering());
    caps.set(u, filtering());
  }

  // Order matters: validated is dereferenced only after validation has succeeded, and the cache
  // must be filled from the current capabilities before run reads it. A plan that does not
  // validate comes back as a refused error, so a malformed test plan shows up as a failed
  // has_value check and not as a strange status.
  std::expected<Analysis, PlanError> analyse(PlanId root, const Options& options = {}) {
    if (!validate(root)) return std::unexpected(PlanError::refused("invalid", root));
    cache = caps::CapsCache::collect(plan, root, caps);
    return run(plan, root, *validated, schema, cache, options);
  }
  caps::CapsCache cache;
};

// Renders a status as one comparable string. Only the field that belongs to the kind is read: a
// pushed scan of T gives "pushed b", and a sort its backend does not declare gives "residual
// missing:query.sort".
std::string show(const Status& s) {
  switch (s.kind) {
    case Status::Kind::Pushed: return "pushed " + s.backend.name.str();
    case Status::Kind::Residual: return "residual " + s.reason.code();
    case Status::Kind::Anywhere: return "anywhere";
  }
  // Reached only if kind holds a value outside the enum; it keeps every path returning a string.
  return "?";
}

TEST(AnalyzeTest, LeavesAndTheirBackends) {
  World w;
  const PlanId t = w.scan(w.t);
  const PlanId r = w.scan(w.r);
  const PlanId u = w.scan(w.u);
  // The inputs cover b, c and the residual evaluator at once, so two refusals apply to the union
  // and the expected reason shows which one wins.
  const PlanId un = *w.plan.add(node::Union{{t, u, r}});
  auto a = w.analyse(un);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(show(a->status(t)), "pushed b");
  EXPECT_EQ(show(a->status(r)), "residual residual_source");
  // Mixed backends is tested before a residual input.
  EXPECT_EQ(show(a->status(un)), "residual mixed_backends");
}

// A count in mode None asks nothing of the backend, so it is pushed although no count capability
// is declared. Exact over the same pushed input is refused for the flag it needs, which shows that
// the refusal comes from the mode and not from the input.
TEST(AnalyzeTest, CountsAndUnions) {
  World w;
  const PlanId none = *w.plan.add(node::Count{w.scan(w.t), ir::plan::CountMode::None});
  const PlanId exact = *w.plan.add(node::Count{none, ir::plan::CountMode::Exact});
  auto a = w.analyse(exact);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(show(a->status(none)), "pushed b");
  EXPECT_EQ(show(a->status(exact)), "residual missing:query.count.exact");
}

TEST(AnalyzeTest, RefusedNodes) {
  {
    World w;
    const Type i64 = Type::of(K::Int64);
    // The row lists all four columns of T in order, because the union below needs inputs of the
    // same shape.
    const PlanId v = *w.plan.add(node::Values{{ColumnDecl::required("id", i64), ColumnDecl::required("a", i64),
                                               ColumnDecl::make("n", i64), ColumnDecl::make("s", Type::of(K::String))},
                                              {{w.i(1), w.i(2), w.i(3), w.add(ex::Literal{Value::string("x")})}}});
    const PlanId u = *w.plan.add(node::Union{{w.scan(w.t), v}});
    auto a = w.analyse(u);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(show(a->status(v)), "anywhere");
    // The Values node does not count as a second backend. Otherwise the reason would be
    // mixed_backends; instead the union is judged against b alone and fails on the undeclared
    // union capability.
    EXPECT_EQ(show(a->status(u)), "residual missing:query.union");
  }
}

// A ScriptedSource declaring nothing, like the host's capture-source list.
TEST(AnalyzeTest, CaptureSourcesReadOverASourceDeclaringNothing) {
  World w;
  // No capabilities are set for this source. A plain scan needs none, so it is still pushed, and
  // the first operator above it is where pushing stops.
  const SourceRef cs{"CaptureSources", BackendId{"host"}};
  w.schema.sets[cs] = {
      {ColumnDecl::required("id", Type::of(K::String)), ColumnDecl::required("kind", Type::of(K::String))}, {"id"}};
  const PlanId scan = w.scan(cs);
  ir::plan::SortKey k1{w.f("kind"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                       ir::collation::Collation::codepoint()};
  ir::plan::SortKey k2{w.f("id"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First,
                       ir::collation::Collation::codepoint()};
  const PlanId sort = *w.plan.add(node::Sort{scan, {k1, k2}});
  const PlanId page = *w.plan.add(node::Page{sort, ir::plan::PageWindow::offset(w.i(0), w.i(32))});
  const PlanId root = *w.plan.add(node::Project{page, {{"id", w.f("id")}, {"kind", w.f("kind")}}});
  auto a = w.analyse(root);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(show(a->status(scan)), "pushed host");
  EXPECT_EQ(show(a->status(sort)), "residual missing:query.sort");
  // Only the lowest refused node names the capability. Page and Project above it report
  // input_residual, so the real cause is found by walking down to the sort.
  EXPECT_EQ(show(a->status(page)), "residual input_residual");
  EXPECT_EQ(show(a->status(root)), "residual input_residual");
  // Four nodes are analysed over one source, yet its capabilities are asked for once: run works
  // from the cache that analyse collected.
  EXPECT_EQ(w.caps.calls(), 1);
}

TEST(AnalyzeTest, FilterSplitsPushableConjuncts) {
  World w;
  const PlanId scan = w.scan(w.t);
  // Two comparisons on non-null columns the backend runs, and a like it does not.
  const ExprId like =
      w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.add(ex::Literal{Value::string("x%")})});
  // The like sits between the two pushable comparisons, so the test also shows that one refused
  // conjunct does not stop a later one from being pushed.
  const ExprId p = w.add(ex::And{{w.eq(w.f("id"), w.i(1)), like, w.eq(w.f("a"), w.i(2))}});
  const PlanId f = *w.plan.add(node::Filter{scan, p});
  auto a = w.analyse(f);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // A split filter still has a Residual status, with the reason of its first residual conjunct.
  // The pushed half is visible only through split, so code that looks at the status alone would
  // miss it.
  EXPECT_EQ(show(a->status(f)), "residual missing:query.filter.like");
  const Split* s = a->split(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pushed.size(), 2U);
  EXPECT_EQ(s->residual, std::vector<ExprId>{like});
  EXPECT_EQ(s->backend.name.str(), "b");
}

// Splitting changes which rows reach which conjunct: the backend runs its part first and the
// residual part sees only the survivors. These cases pin when that could change whether an error
// is raised, and expect no split then, even though the backend could run part of the predicate.
TEST(AnalyzeTest, SplitNeedsConjunctsThatCannotFail) {
  struct Case {
    const char* name;
    std::function<ExprId(World&)> pushed;  // pushed beside a residual like
    bool split;
  };
  const std::vector<Case> cases = {
      {"substring pushed",
       [](World& w) {
         // Substring is declared by filtering, so the backend could run this conjunct. It is kept
         // back only because the call counts as one that may fail.
         return w.add(ex::Compare{CO::Eq, ir::collation::Collation::codepoint(),
                                  w.add(ex::Call{ex::Func::Substring, std::nullopt, {w.f("s"), w.i(1)}}),
                                  w.add(ex::Literal{Value::string("x")})});
       },
       false},
      {"division pushed",
       [](World& w) {
         // Division counts as able to fail even with the constant divisor 2, so a / 2 = 1 is not
         // pushed on its own.
         return w.eq(w.add(ex::Arith{ex::ArithOp::Div, w.f("a"), w.i(2)}), w.i(1));
       },
       false},
      {"nullable column pushed beside a like that cannot fail", [](World& w) { return w.eq(w.f("n"), w.i(1)); }, true},
  };
  for (const auto& c : cases) {
    World w;
    const PlanId scan = w.scan(w.t);
    const ExprId like =
        w.add(ex::Like{ir::collation::Collation::codepoint(), w.f("s"), w.add(ex::Literal{Value::string("x%")})});
    const PlanId f = *w.plan.add(node::Filter{scan, w.add(ex::And{{c.pushed(w), like}})});
    auto a = w.analyse(f);
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->split(f) != nullptr, c.split) << c.name;
  }
  {
    // A pushed conjunct that may be null beside a residual one that may fail: no split.
    World w;
    auto caps = filtering();
    // With no arithmetic declared, the division becomes the residual conjunct. This reverses the
    // table above, where the conjunct that may fail was the pushable one.
    caps.query->filter->arithmetic_ops.clear();
    w.caps.set(w.t, caps);
    const PlanId scan = w.scan(w.t);
    const ExprId div = w.eq(w.add(ex::Arith{ex::ArithOp::Div, w.f("a"), w.i(2)}), w.i(1));
    // For a row where n is null, n = 1 is null and not true. Pushed, it would drop that row before
    // a / 2 is evaluated, and an error the whole predicate could raise would disappear. Hence no
    // split.
    const PlanId nullable = *w.plan.add(node::Filter{scan, w.add(ex::And{{div, w.eq(w.f("n"), w.i(1))}})});
    auto a = w.analyse(nullable);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(show(a->status(nullable)), "residual missing:query.filter.arithmetic_ops[int64].div");
    EXPECT_EQ(a->split(nullable), nullptr);
  }
  {
    World w;
    auto caps = filtering();
    caps.query->filter->arithmetic_ops.clear();
    w.caps.set(w.t, caps);
    const PlanId scan = w.scan(w.t);
    const ExprId div = w.eq(w.add(ex::Arith{ex::ArithOp::Div, w.f("a"), w.i(2)}), w.i(1));
    // The same division beside id = 1 does split. The column id is required, so the comparison is
    // true or false but never null, and a false conjunct already decides the AND without the
    // division.
    const PlanId required = *w.plan.add(node::Filter{scan, w.add(ex::And{{div, w.eq(w.f("id"), w.i(1))}})});
    auto a = w.analyse(required);
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(a->split(required), nullptr);
  }
}

// Here the query section exists but its filter section does not. Both conjuncts are simple
// comparisons that would be pushed under filtering, so the absent section alone refuses them; with
// nothing left to push, no split is recorded.
TEST(AnalyzeTest, NoFilterSectionSendsEveryConjunctResidual) {
  World w;
  cap::Capabilities bare;
  bare.query.emplace();
  w.caps.set(w.t, bare);
  const PlanId f =
      *w.plan.add(node::Filter{w.scan(w.t), w.add(ex::And{{w.eq(w.f("id"), w.i(1)), w.eq(w.f("a"), w.i(1))}})});
  auto a = w.analyse(f);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(show(a->status(f)), "residual missing:query.filter");
  EXPECT_EQ(a->split(f), nullptr);
}

// Pins which expressions count as able to raise. DivBy by 2 cannot while Add and Neg can, so the
// answer depends on the operator and not on arithmetic as a whole.
TEST(MayFailTest, Table) {
  struct Case {
    const char* name;
    std::function<ExprId(World&)> build;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"comparison", [](World& w) { return w.eq(w.f("a"), w.i(1)); }, false},
      {"negation", [](World& w) { return w.add(ex::Neg{w.f("a")}); }, true},
      {"divby",
       [](World& w) {
         return w.add(ex::Arith{ex::ArithOp::DivBy, w.f("a"), w.i(2)});
       },
       false},
      {"add",
       [](World& w) {
         return w.add(ex::Arith{ex::ArithOp::Add, w.f("a"), w.i(2)});
       },
       true},
      {"unbound parameter",
       [](World& w) {
         return w.add(ex::Param{Type::of(K::Int64), ir::id::ParamId{3}});
       },
       true},
      {"bound parameter",
       [](World& w) {
         return w.add(ex::Param{Type::of(K::Int64), ir::id::ParamId{1}});
       },
       false},
      {"regex until the evaluator answers",
       [](World& w) {
         // Options carries no regex_compiles callback here, and without one the pattern is taken
         // as possibly not compiling. Even a plain pattern such as a+ therefore counts as able to
         // fail.
         return w.add(ex::Regex{w.f("s"), w.add(ex::Literal{Value::string("a+")}), ex::RegexSyntax::Pcre,
                                ir::collation::CaseMode::Sensitive});
       },
       true},
  };
  for (const auto& c : cases) {
    World w;
    Options o;
    // Only parameter 1 is bound. That separates the two parameter rows: id 3 may fail and id 1 may
    // not, though both have the same type.
    o.parameters = {ir::id::ParamId{1}};
    // The plan is passed by reference, so the nodes that build adds are visible to may_fail in
    // whatever order the arguments are evaluated.
    EXPECT_EQ(may_fail(w.plan, c.build(w), false, o), c.fails) << c.name;
  }
}

// Capabilities declaring everything the row operators below ask for.
cap::Capabilities rich() {
  cap::Capabilities c = filtering();
  c.query->filter->subquery = true;
  c.query->sort.emplace();
  c.query->sort->null_placement = true;
  // Nested pages stay undeclared, which is what the first row of the operator table relies on to
  // see missing:query.page.nested.
  c.query->page = cap::PageCapabilities{true, true, false};
  c.query->aggregate = cap::AggregateCapabilities{true, true, true, true, true};
  c.query->window = true;
  c.query->count_exact = true;
  c.relationships.emplace();
  c.relationships->expand = true;
  c.relationships->join_inner = true;
  return c;
}

// Ascending key with nulls first. Integer keys leave the collation empty; string keys that are
// compared or sorted as text can pass one.
ir::plan::SortKey asc(ExprId e, std::optional<ir::collation::Collation> c = std::nullopt) {
  return {e, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, std::move(c)};
}

// Adds an Expand that matches the outer row's id with the inner row's a, so a is the child key.
// Tests that declare a nested lookup must index a for the navigation to be served.
PlanId expand(World& w, PlanId outer, PlanId inner, const SourceRef& target) {
  ir::source::NavRef nav{"items", target, {ex::KeyPair{"id", "a", std::nullopt}}, ir::source::Cardinality::Many};
  return *w.plan.add(node::Expand{ir::plan::ExpandId{1}, outer, inner, std::move(nav), "items"});
}

// Judges one operator per row on backends that declare nearly everything, so a refusal comes from
// the single thing the row changes or asks for. The node under test need not be the root: the page
// rows check a page whose treatment depends on the Expand above it.
TEST(AnalyzeTest, RowOperatorTable) {
  struct Case {
    const char* name;
    std::function<PlanId(World&)> build;  // the node whose status is shown
    const char* status;
  };
  const auto page = [](World& w, PlanId in) {
    return *w.plan.add(node::Page{in, ir::plan::PageWindow::offset(w.i(0), w.i(5))});
  };
  const auto concat = [](World& w, bool own_order) {
    ir::plan::Measure m;
    m.name = "c";
    m.func.kind = ir::plan::AggFunc::Kind::Concat;
    m.func.separator = ",";
    m.arg = w.f("s");
    m.distinct = true;
    m.collation = ir::collation::Collation::codepoint();
    // The two variants differ only in the order key. Ordering the distinct values by s itself is
    // accepted, but ordering by id uses a value that is not part of the deduplicated list, and the
    // reason says so in its detail text.
    m.order = {own_order ? asc(w.f("s"), ir::collation::Collation::codepoint()) : asc(w.f("id"))};
    return *w.plan.add(node::Aggregate{w.scan(w.t), {}, {m}});
  };
  const std::vector<Case> cases = {
      {"a page on the expanded side needs nested pages",
       [&](World& w) {
         const PlanId inner = page(w, w.scan(w.t));
         expand(w, w.scan(w.t), inner, w.t);
         return inner;
       },
       "residual missing:query.page.nested"},
      {"the same page on the outer side does not",
       [&](World& w) {
         const PlanId outer = page(w, w.scan(w.t));
         expand(w, outer, w.scan(w.t), w.t);
         return outer;
       },
       "pushed b"},
      {"an expand over one backend", [](World& w) { return expand(w, w.scan(w.t), w.scan(w.t), w.t); }, "pushed b"},
      {"an expand across backends", [](World& w) { return expand(w, w.scan(w.t), w.scan(w.u), w.u); },
       "residual mixed_backends"},
      {"a distinct concat ordered by its argument", [&](World& w) { return concat(w, true); }, "pushed b"},
      {"a distinct concat ordered by another key", [&](World& w) { return concat(w, false); },
       "residual missing:query.aggregate.ordered_concat (distinct, ordered beyond its argument)"},
      {"a grouped sum",
       [](World& w) {
         ir::plan::Measure m;
         m.name = "total";
         m.func.kind = ir::plan::AggFunc::Kind::Sum;
         m.arg = w.f("a");
         return *w.plan.add(node::Aggregate{w.scan(w.t), {{"s", w.f("s"), std::nullopt}}, {m}});
       },
       "pushed b"},
      {"a window without the window flag",
       [](World& w) {
         auto c = rich();
         c.query->window = false;
         // Replaces the capabilities set by the loop. This works because build runs before analyse
         // collects them.
         w.caps.set(w.t, c);
         ir::plan::WindowFunction rn{"rn", {}, std::nullopt};
         return *w.plan.add(node::Window{w.scan(w.t), {}, {asc(w.f("a"))}, {rn}});
       },
       "residual missing:query.window"},
      {"a ranked window",
       [](World& w) {
         ir::plan::WindowFunction rn{"rn", {}, std::nullopt};
         return *w.plan.add(node::Window{w.scan(w.t), {{w.f("s"), std::nullopt}}, {asc(w.f("a"))}, {rn}});
       },
       "pushed b"},
      {"a project over a residual sub-plan",
       [](World& w) {
         // The outer scan is on b but the sub-plan reads R. A node needs its sub-plans pushed as
         // well as its inputs, and subplan_residual tells this apart from input_residual.
         const ExprId e = w.add(ex::Exists{ex::SubPlan::make(w.scan(w.r))});
         return *w.plan.add(node::Project{w.scan(w.t), {{"x", e}}});
       },
       "residual subplan_residual"},
      {"an exists over a pushed sub-plan that can fail",
       [](World& w) {
         const PlanId sub =
             *w.plan.add(node::Filter{w.scan(w.t), w.eq(w.add(ex::Arith{ex::ArithOp::Div, w.f("a"), w.i(2)}), w.i(1))});
         const ExprId e = w.add(ex::Exists{ex::SubPlan::make(sub)});
         return *w.plan.add(node::Project{w.scan(w.t), {{"x", e}}});
       },
       "residual missing:query.filter.subquery (over a sub-plan that can fail)"},
      {"two sub-plans on two backends",
       [](World& w) {
         // The first sub-plan shares backend b with the project's input and the second is on c, so
         // the sub-plans take part in the backend check just as inputs do.
         const ExprId e = w.add(ex::And{
             {w.add(ex::Exists{ex::SubPlan::make(w.scan(w.t))}), w.add(ex::Exists{ex::SubPlan::make(w.scan(w.u))})}});
         return *w.plan.add(node::Project{w.scan(w.t), {{"x", e}}});
       },
       "residual mixed_backends"},
  };
  for (const auto& c : cases) {
    World w;
    w.caps.set(w.t, rich());
    w.caps.set(w.u, rich());
    // Builders return the node to check, which may lie below the last node added; analysis has to
    // start from the root so that parents such as Expand influence the result.
    const PlanId n = c.build(w);
    // The root is the last node added; every case's node lies below or at it.
    const PlanId root{static_cast<std::uint32_t>(w.plan.size() - 1)};
    auto a = w.analyse(root);
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().to_string();
    EXPECT_EQ(show(a->status(n)), c.status) << c.name;
  }
}

// A backend that reads an expanded side in one statement with its parents
// holds only some shapes of it there: read laterally, any chain of row
// operators down to a scan; otherwise a page, then a sort, then a count, and a
// page below a further expansion only where nested pages are declared. A
// declared nested lookup must be indexed on the navigation's child key.
TEST(AnalyzeTest, ExpandedSidesReadInOneStatement) {
  using Build = std::function<PlanId(World&)>;
  struct Case {
    const char* name;
    bool lateral;
    bool nested_pages;
    Build child;  // the expanded side
    std::vector<std::vector<ir::shared_str::SharedStr>> lookup;
    const char* status;  // of the Expand
  };
  const auto page = [](World& w, PlanId in) {
    return *w.plan.add(node::Page{in, ir::plan::PageWindow::offset(w.i(0), w.i(5))});
  };
  const auto sort = [](World& w, PlanId in) { return *w.plan.add(node::Sort{in, {asc(w.f("a"))}}); };
  const Build page_over_sort = [&](World& w) { return page(w, sort(w, w.scan(w.t))); };
  const Build sort_over_page = [&](World& w) { return sort(w, page(w, w.scan(w.t))); };
  const Build page_below_expand = [&](World& w) {
    // The page is the outer input of this inner Expand, which in turn becomes the expanded side of
    // the one built in the loop. It uses expand id 2 because the helper already uses id 1 in the
    // same plan.
    ir::source::NavRef nav{"more", w.t, {ex::KeyPair{"id", "a", std::nullopt}}, ir::source::Cardinality::Many};
    return *w.plan.add(node::Expand{ir::plan::ExpandId{2}, page(w, w.scan(w.t)), w.scan(w.t), std::move(nav), "more"});
  };
  const Build a_search = [](World& w) {
    ir::plan::SearchQuery q;
    q.query = "x";
    q.fields = {"s"};
    return *w.plan.add(node::Search{w.scan(w.t), q, "score"});
  };
  const Build a_scan = [](World& w) { return w.scan(w.t); };
  const char* shape = "residual missing:statement.nested_read_in_one_statement (sub-plan shape)";
  const std::vector<Case> cases = {
      {"a page over a sort", false, false, page_over_sort, {}, "pushed b"},
      {"a sort over a page", false, false, sort_over_page, {}, shape},
      {"a sort over a page, read laterally", true, false, sort_over_page, {}, "pushed b"},
      {"a page below a further expand", false, false, page_below_expand, {}, shape},
      {"the same with nested pages", false, true, page_below_expand, {}, "pushed b"},
      {"a search, even read laterally", true, true, a_search, {}, shape},
      {"a lookup indexed on the child key", false, false, a_scan, {{"a"}}, "pushed b"},
      {"a lookup whose indexes lead with other columns",
       false,
       false,
       a_scan,
       {{"n", "a"}},
       "residual missing:statement.nested_lookup (the navigation's keys are not indexed)"},
  };
  for (const auto& c : cases) {
    World w;
    auto caps = rich();
    // Declared in every row so that a page on the expanded side is itself pushable. Any refusal
    // then comes from the statement rules being tested and not from the general nested page rule.
    caps.query->page->nested = true;
    caps.query->search = cap::SearchCapabilities{true, false};
    caps.relationships->lateral = c.lateral;
    caps.statement = cap::StatementCapabilities{true, std::nullopt, std::nullopt, c.nested_pages};
    // An empty lookup in the table means that no nested lookup is declared at all, which is
    // different from declaring one without indexes. With {"n", "a"} the child key a is present but
    // not leading, so the lookup is refused.
    if (!c.lookup.empty()) caps.statement->nested_lookup = cap::NestedLookup{c.lookup};
    w.caps.set(w.t, caps);
    const PlanId child = c.child(w);
    const PlanId top = expand(w, w.scan(w.t), child, w.t);
    auto a = w.analyse(top);
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().to_string();
    // The child remains pushable by itself in every row. Only the Expand that would combine it
    // with its parents is refused, so a failure here points at the child and not at the statement
    // shape.
    EXPECT_EQ(show(a->status(child)), "pushed b") << c.name;
    EXPECT_EQ(show(a->status(top)), c.status) << c.name;
  }
}

// A hierarchy walk runs where its two inputs run, when the backend walks
// trees, compares the key as asked and, for a ranked walk, orders siblings.
TEST(AnalyzeTest, TraverseTable) {
  struct Case {
    const char* name;
    std::function<void(cap::Capabilities&)> change;
    const char* key;  // the key, its parent column and the start key
    std::optional<ir::collation::Collation> collation;
    bool ranked;
    bool across;  // the start rows come from the other backend
    const char* status;
  };
  const auto de = ir::collation::named("de", ir::collation::CaseMode::Sensitive);
  const auto none = [](cap::Capabilities&) {};
  const std::vector<Case> cases = {
      {"no tree walks",
       [](cap::Capabilities& c) { c.query->traverse = false; },
       "id",
       {},
       false,
       false,
       "residual missing:query.traverse"},
      {"a plain walk", none, "id", {}, false, false, "pushed b"},
      {"a walk whose start rows come from elsewhere", none, "id", {}, false, true, "residual mixed_backends"},
      {"a ranked walk without sibling order",
       [](cap::Capabilities& c) { c.query->traverse_order = false; },
       "id",
       {},
       true,
       false,
       "residual missing:query.traverse_order"},
      {"a ranked walk without sorting",
       [](cap::Capabilities& c) { c.query->sort.reset(); },
       "id",
       {},
       true,
       false,
       "residual missing:query.sort"},
      {"a ranked walk", none, "id", {}, true, false, "pushed b"},
      {"a text key in code-point order", none, "s", {}, false, false, "pushed b"},
      {"a text key under a collation the backend lacks", none, "s", de, false, false,
       "residual missing:collations[de Sensitive].Equality"},
  };
  for (const auto& c : cases) {
    World w;
    auto caps = rich();
    caps.query->traverse = true;
    caps.query->traverse_order = true;
    // Applied after the flags are switched on, so a row can take one away again. Both sets then
    // get the same capabilities, which leaves the differing backend as the only obstacle in the
    // row that starts from U.
    c.change(caps);
    w.caps.set(w.t, caps);
    w.caps.set(w.u, caps);
    ir::plan::TraverseSpec spec;
    spec.key = c.key;
    // The parent column needs the key's type: id pairs with the integer a, while s is the only
    // string column and serves as its own parent. The string_view makes this a comparison of text
    // and not of pointers.
    spec.parent = std::string_view(c.key) == "id" ? "a" : c.key;
    spec.start_key = c.key;
    spec.collation = c.collation;
    spec.output = "depth";
    if (c.ranked) spec.rank = ir::plan::TraverseRank{ir::plan::TreeOrder::Pre, {asc(w.f("n"))}, "rank"};
    const PlanId walk = *w.plan.add(node::Traverse{w.scan(w.t), w.scan(c.across ? w.u : w.t), std::nullopt, spec});
    auto a = w.analyse(walk);
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().to_string();
    EXPECT_EQ(show(a->status(walk)), c.status) << c.name;
  }
}

// An EXISTS with keys can be pushed to a backend without correlated sub-queries if it is rewritten
// as a key comparison. The table pins the limits: one key pair, no double key, and only filters
// over a scan below. An accepted rewrite must be recorded under the EXISTS expression together
// with its collation.
TEST(AnalyzeTest, CorrelatedExistsIsDecorrelatedOverFiltersAndScans) {
  struct Case {
    const char* name;
    bool over_project;
    bool correlated_backend;
    std::vector<ex::KeyPair> keys;
    const char* status;
    bool recorded;
    std::optional<ir::collation::Collation> collation;  // recorded for the key comparison
  };
  const ex::KeyPair by_id{"id", "a", std::nullopt};
  const char* refused = "residual missing:query.filter.correlated_subquery";
  const std::vector<Case> cases = {
      {"over a filter over a filter over a scan", false, false, {by_id}, "pushed b", true, std::nullopt},
      {"over a project", true, false, {by_id}, refused, false, std::nullopt},
      {"on a backend that runs correlated sub-queries", false, true, {by_id}, "pushed b", false, std::nullopt},
      {"two key pairs", false, false, {by_id, ex::KeyPair{"n", "n", std::nullopt}}, refused, false, std::nullopt},
      {"a double key", false, false, {ex::KeyPair{"d", "d", std::nullopt}}, refused, false, std::nullopt},
      {"a string key without a collation compares by code point",
       false,
       false,
       {ex::KeyPair{"s", "s", std::nullopt}},
       "pushed b",
       true,
       ir::collation::Collation::codepoint()},
  };
  for (const auto& c : cases) {
    World w;
    // T has no double column by default; without this one the double key row would name a column
    // that does not exist.
    w.schema.sets[w.t].columns.push_back(ColumnDecl::make("d", Type::of(K::Double)));
    auto caps = rich();
    caps.query->filter->correlated_subquery = c.correlated_backend;
    w.caps.set(w.t, caps);
    PlanId sub = *w.plan.add(node::Filter{w.scan(w.t), w.eq(w.f("n"), w.i(1))});
    sub = *w.plan.add(node::Filter{sub, w.eq(w.f("a"), w.i(2))});
    // The project keeps a, the sub-plan's side of the key, so the plan remains valid and the
    // refusal is due to the extra operator alone.
    if (c.over_project) sub = *w.plan.add(node::Project{sub, {{"a", w.f("a")}}});
    const ExprId e = w.add(ex::Exists{ex::SubPlan::correlated_on(sub, c.keys)});
    const PlanId f = *w.plan.add(node::Filter{w.scan(w.t), e});
    auto a = w.analyse(f);
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().to_string();
    EXPECT_EQ(show(a->status(f)), c.status) << c.name;
    ASSERT_EQ(a->decorrelated.count(e), c.recorded ? 1U : 0U) << c.name;
    // The count is asserted first because at throws when the entry is absent. An integer key
    // records an empty collation; a string key without one records code-point order, so the
    // comparison is still fully specified.
    if (c.recorded) EXPECT_EQ(a->decorrelated.at(e), c.collation) << c.name;
  }
}

// Inserts and deletes have no residual fallback: when their backend cannot run them, the whole
// analysis returns an error. Check is different and merely becomes residual, so the expected text
// is a status in some rows and an error message in others.
TEST(AnalyzeTest, WritesRunOnTheirBackendOrFail) {
  struct Case {
    const char* name;
    std::function<void(cap::MutationCapabilities&, cap::QueryCapabilities&)> caps;
    std::function<PlanId(World&)> build;
    const char* outcome;  // a status, or the error's text
  };
  const auto literal_rows = [](World& w) {
    const Type i64 = Type::of(K::Int64);
    return *w.plan.add(node::Values{{ColumnDecl::required("id", i64), ColumnDecl::required("a", i64),
                                     ColumnDecl::make("n", i64), ColumnDecl::make("s", Type::of(K::String))},
                                    {{w.i(1), w.i(2), w.i(3), w.str("x")}}});
  };
  const std::vector<Case> cases = {
      {"an insert of literal rows needs only insert", [](auto& m, auto&) { m.insert = true; },
       [&](World& w) {
         return *w.plan.add(node::Insert{w.t, literal_rows(w), {}, ir::plan::Returning::Nothing});
       },
       "pushed b"},
      {"returning rows needs returning", [](auto& m, auto&) { m.insert = true; },
       [&](World& w) {
         return *w.plan.add(node::Insert{w.t, literal_rows(w), {}, ir::plan::Returning::Full});
       },
       "plan#1: Insert must run on its backend, but missing mutation.returning (T@b)"},
      {"an insert from a query without insert-from-query or values", [](auto& m, auto&) { m.insert = true; },
       [](World& w) {
         return *w.plan.add(node::Insert{w.t, w.scan(w.t), {}, ir::plan::Returning::Nothing});
       },
       "plan#1: Insert must run on its backend, but missing mutation.insert_from_query (T@b)"},
      {"insert is reported before insert-from-query", [](auto&, auto&) {},
       [](World& w) {
         return *w.plan.add(node::Insert{w.t, w.scan(w.t), {}, ir::plan::Returning::Nothing});
       },
       "plan#1: Insert must run on its backend, but missing mutation.insert (T@b)"},
      {"an insert of residual rows needs values", [](auto& m, auto&) { m.insert = true; },
       [](World& w) {
         // The scan of R runs outside the backend, so its rows could only arrive as literals, and
         // query.values is named. For a scan of T, which b can read itself, insert_from_query is
         // named instead.
         return *w.plan.add(node::Insert{w.t, w.scan(w.r), {}, ir::plan::Returning::Nothing});
       },
       "plan#1: Insert must run on its backend, but missing query.values (T@b)"},
      {"a delete by key", [](auto& m, auto&) { m.delete_ = true; },
       [](World& w) {
         return *w.plan.add(node::Delete{w.t, ir::plan::Selector::of_keys({{"id", w.i(1), std::nullopt}}), {}});
       },
       "pushed b"},
      {"a delete by criteria without by-criteria", [](auto& m, auto&) { m.delete_ = true; },
       [](World& w) {
         return *w.plan.add(node::Delete{w.t, ir::plan::Selector::of_expr(w.eq(w.f("a"), w.i(1))), {}});
       },
       "plan#0: Delete must run on its backend, but missing mutation.by_criteria (T@b)"},
      {"a write to a set the residual evaluator owns", [](auto& m, auto&) { m.delete_ = true; },
       [](World& w) {
         // Delete is declared for T, but the target here is R. The error is about ownership, and
         // no capability can lift it.
         return *w.plan.add(node::Delete{w.r, ir::plan::Selector::of_keys({{"id", w.i(1), std::nullopt}}), {}});
       },
       "plan#0: a write to an entity set the residual executor owns"},
      {"a check without the check flag is residual", [](auto&, auto&) {},
       [](World& w) {
         ir::plan::CheckRule rule;
         rule.name = "positive";
         rule.code = "positive";
         rule.when = w.eq(w.f("a"), w.i(0));
         return *w.plan.add(node::Check{w.scan(w.t), {rule}, std::nullopt});
       },
       "residual missing:mutation.check"},
      {"a check without computed fields is residual", [](auto& m, auto&) { m.check = true; },
       [](World& w) {
         ir::plan::CheckRule rule;
         rule.name = "positive";
         rule.code = "positive";
         rule.when = w.eq(w.f("a"), w.i(0));
         return *w.plan.add(node::Check{w.scan(w.t), {rule}, std::nullopt});
       },
       "residual missing:query.computed_fields"},
  };
  for (const auto& c : cases) {
    World w;
    auto caps = filtering();
    caps.mutation.emplace();
    c.caps(*caps.mutation, *caps.query);
    w.caps.set(w.t, caps);
    const PlanId n = c.build(w);
    auto a = w.analyse(n);
    // Either result can be the expected one. Comparing both with the same outcome text means an
    // unexpected error, or an unexpected success, fails with the actual text in the message.
    if (a) {
      EXPECT_EQ(show(a->status(n)), c.outcome) << c.name;
    } else {
      EXPECT_EQ(a.error().to_string(), c.outcome) << c.name;
    }
  }
  {
    // Without insert-from-query the backend's literal rows carry the query's result.
    World w;
    auto caps = filtering();
    caps.mutation.emplace();
    caps.mutation->insert = true;
    // Adding values to insert is enough to accept the plan that the table above refuses. The scan
    // is then cut from the insert: it runs on its own first, and cut_inputs must hold the scan's
    // id and not the insert's.
    caps.query->values = true;
    w.caps.set(w.t, caps);
    const PlanId q = w.scan(w.t);
    const PlanId ins = *w.plan.add(node::Insert{w.t, q, {}, ir::plan::Returning::Nothing});
    auto a = w.analyse(ins);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    EXPECT_EQ(a->cut_inputs.count(q), 1U);
  }
}

TEST(AnalyzeTest, InvokeAndContextRows) {
  World w;
  const PlanId inv = *w.plan.add(node::Invoke{{}, {}, {ColumnDecl::make("x", Type::of(K::Int64))}, std::nullopt});
  auto a = w.analyse(inv);
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // The reason names the kind of node and not a missing capability, so declaring more on a backend
  // would not make an Invoke pushable.
  EXPECT_EQ(show(a->status(inv)), "residual server_operation");
}

}  // namespace
}  // namespace velid_webdata_planner::analyze
