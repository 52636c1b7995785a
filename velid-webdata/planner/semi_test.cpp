// Semi-joins: a cut expanded side restricted by batches of its parents' keys
// (with per-parent pages and counts where the child backend can do them), and
// an EXISTS over another backend restricting the rows it filters.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/planner/planner.h"
#include "velid-webdata/planner/testing/world.h"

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
using K = ScalarType::Kind;
using NK = ir::plan::PlanNode::Kind;

// What a backend needs to be restricted by key batches, and to page and count per key.
cap::Capabilities restrictable() {
  cap::Capabilities c;
  c.query.emplace();
  c.query->filter.emplace();
  c.query->filter->comparison = true;
  c.query->sort = cap::SortCapabilities{true, true};
  c.query->page = cap::PageCapabilities{true, false, true};
  c.query->window = true;
  c.query->aggregate = cap::AggregateCapabilities{true, false, false, false, false};
  c.query->key_batches = true;
  c.relationships.emplace();
  c.relationships->join_semi = true;
  return c;
}

// Parents P on A; children C (on A, or on B when the two backends differ), each with the parent's id in `a`.
struct SemiWorld : testing::PlanWorld {
  SourceRef parents{"P", BackendId{"A"}};
  SourceRef children;
  explicit SemiWorld(const char* child_backend = "B") : children{"C", BackendId{child_backend}} {
    const Type i64 = Type::of(K::Int64);
    schema.sets[parents] = {{ColumnDecl::required("id", i64), ColumnDecl::make("s", Type::of(K::String))}, {"id"}};
    schema.sets[children] = {{ColumnDecl::required("id", i64), ColumnDecl::make("a", i64), ColumnDecl::make("n", i64)},
                             {"id"}};
    caps.set(parents, restrictable());
    caps.set(children, restrictable());
  }
  PlanId expand(PlanId outer, PlanId inner) {
    ir::source::NavRef nav{"kids", children, {ex::KeyPair{"id", "a", std::nullopt}}, ir::source::Cardinality::Many};
    return *plan.add(node::Expand{ir::plan::ExpandId{1}, outer, inner, std::move(nav), "kids"});
  }
  ir::plan::SortKey by(const char* n) { return {f(n), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, {}}; }
  std::expected<Planned, error::PlanError> plan_root(PlanId root, std::uint32_t batch_rows = 100) {
    if (!validate(root)) return std::unexpected(error::PlanError::refused("invalid", root));
    const Planner planner{caps, schema, {}, batch_rows, 0, false, {}};
    return planner.plan(plan, root, *validated);
  }
};

// The first node of a kind reachable from the fragment's root.
const ir::plan::PlanNode* find(const ir::fragment::Fragment& f, NK kind) {
  for (PlanId id : ir::plan::reachable(f.plan, f.root)) {
    if (f.plan.node(id).kind_of() == kind) return &f.plan.node(id);
  }
  return nullptr;
}

std::string kinds(const ir::fragment::Fragment& f) {
  std::string out;
  for (PlanId id : ir::plan::reachable(f.plan, f.root)) {
    if (!out.empty()) out += " ";
    out += f.plan.node(id).kind();
  }
  return out;
}

// A field's path joined by '.', U+0000 shown as '~'.
std::string path(const ir::plan::Plan& plan, ExprId e) {
  const auto* fld = plan.arena().get(e).get<ex::Field>();
  if (fld == nullptr) return "?";
  std::string out;
  for (const auto& p : fld->path) {
    if (!out.empty()) out += ".";
    for (char c : p.view()) out += c == '\0' ? '~' : c;
  }
  return out;
}

// The rn bounds of a trim, as "gt 2, le 5".
std::string rn_filters(const ir::fragment::Fragment& f) {
  std::string out;
  for (PlanId id : ir::plan::reachable(f.plan, f.root)) {
    const auto* filter = f.plan.node(id).get<node::Filter>();
    if (filter == nullptr) continue;
    const auto* c = f.plan.arena().get(filter->predicate).get<ex::Compare>();
    if (c == nullptr || path(f.plan, c->lhs) != "~rn") continue;
    const auto* lit = f.plan.arena().get(c->rhs).get<ex::Literal>();
    // Reached from the top down: the outermost filter comes last.
    std::string one(ex::keyword(c->op));
    one += " ";
    one += std::to_string(lit->value.as_int64());
    if (!out.empty()) one += ", ";
    one += out;
    out = std::move(one);
  }
  return out;
}

// Every fragment the planner made validates on its own, as the executor needs.
void expect_fragments_validate(const Planned& p, const ir::source::SchemaCatalog& schema) {
  for (std::size_t i = 0; i < p.graph.fragments.size(); ++i) {
    const auto& f = p.graph.fragments[i];
    const auto v = velid_webdata_validate::validate::validate(f.plan, f.root, schema, ir::exec::CostLimits{});
    if (v) continue;
    for (const auto& e : v.error())
      ADD_FAILURE() << "fragment " << i << ": " << velid_webdata_validate::validate::to_string(e);
  }
}

TEST(SemiExpandTest, ACutChildReadsItsParentsKeysInBatches) {
  SemiWorld w;
  const PlanId root = w.expand(w.scan(w.parents), w.scan(w.children));
  auto r = w.plan_root(root, 100);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  ASSERT_EQ(r->graph.fragments.size(), 3U);
  const auto& child = r->graph.fragments[2];
  ASSERT_EQ(child.inputs.size(), 1U);
  const auto& binding = child.inputs[0];
  ASSERT_TRUE(binding.semijoin.has_value());
  EXPECT_EQ(binding.from.value, 1U);  // the parents' fragment
  ASSERT_EQ(binding.semijoin->keys.size(), 1U);
  EXPECT_EQ(binding.semijoin->keys[0].view(), "id");
  EXPECT_EQ(binding.semijoin->batch, 64U);  // 100 requested, one parameter a key row
  const auto* join = find(child, NK::Join);
  ASSERT_NE(join, nullptr) << kinds(child);
  const auto& j = *join->get<node::Join>();
  // Backends differ, so the keys are neither exact nor inexact: a plain semi join.
  EXPECT_EQ(j.kind, ir::plan::JoinKind::Semi);
  EXPECT_EQ(child.plan.node(j.left).kind_of(), NK::Scan);
  const auto* keys = child.plan.node(j.right).get<node::Input>();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->id, binding.input);
  ASSERT_EQ(keys->columns.size(), 1U);
  EXPECT_FALSE(keys->columns[0].nullable);
  const auto* on = child.plan.arena().get(j.on).get<ex::Compare>();
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->op, ex::CompareOp::Eq);
  EXPECT_FALSE(on->collation.has_value());  // an Int64 key takes no collation
  EXPECT_EQ(path(child.plan, on->lhs) + " = " + path(child.plan, on->rhs), "~rows.a = ~keys.id");
  // The residual Expand still reads both sides through plain Inputs.
  EXPECT_EQ(r->graph.fragments[0].inputs.size(), 2U);
  expect_fragments_validate(*r, w.schema);
}

TEST(SemiExpandTest, ATwoKeyNavigationJoinsOnBothKeysAndBatchesByTheirWidth) {
  SemiWorld w;
  const Type i64 = Type::of(K::Int64);
  const Type text = Type::of(K::String);
  w.schema.sets[w.parents] = {{ColumnDecl::required("id", i64), ColumnDecl::required("s", text)}, {"id"}};
  w.schema.sets[w.children] = {
      {ColumnDecl::required("id", i64), ColumnDecl::make("a", i64), ColumnDecl::make("t", text)}, {"id"}};
  // 100 parameters a statement: 50 key rows of two values, so batches of 32.
  auto child_caps = restrictable();
  child_caps.statement = cap::StatementCapabilities{false, std::nullopt, 100};
  w.caps.set(w.children, child_caps);
  ir::source::NavRef nav{"kids",
                         w.children,
                         {ex::KeyPair{"id", "a", std::nullopt}, ex::KeyPair{"s", "t", std::nullopt}},
                         ir::source::Cardinality::Many};
  const PlanId root =
      *w.plan.add(node::Expand{ir::plan::ExpandId{1}, w.scan(w.parents), w.scan(w.children), std::move(nav), "kids"});
  auto r = w.plan_root(root, 100);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  ASSERT_EQ(r->graph.fragments.size(), 3U);
  const auto& child = r->graph.fragments[2];
  ASSERT_EQ(child.inputs.size(), 1U);
  const auto& binding = child.inputs[0];
  ASSERT_TRUE(binding.semijoin.has_value());
  ASSERT_EQ(binding.semijoin->keys.size(), 2U);
  EXPECT_EQ(binding.semijoin->keys[0].view(), "id");
  EXPECT_EQ(binding.semijoin->keys[1].view(), "s");
  EXPECT_EQ(binding.semijoin->batch, 32U);
  const auto* join = find(child, NK::Join);
  ASSERT_NE(join, nullptr) << kinds(child);
  const auto& j = *join->get<node::Join>();
  EXPECT_EQ(j.kind, ir::plan::JoinKind::Semi);
  const auto* keys = child.plan.node(j.right).get<node::Input>();
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(keys->columns.size(), 2U);
  // Both pairs must match: an And of one equality a pair, in the navigation's order.
  const auto* both = child.plan.arena().get(j.on).get<ex::And>();
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->operands.size(), 2U);
  std::vector<std::string> shown;
  for (ExprId e : both->operands) {
    const auto* c = child.plan.arena().get(e).get<ex::Compare>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->op, ex::CompareOp::Eq);
    shown.push_back(path(child.plan, c->lhs) + " = " + path(child.plan, c->rhs) + (c->collation ? " (collated)" : ""));
  }
  // The string key compares under the code point collation; the integer key under none.
  EXPECT_EQ(shown, (std::vector<std::string>{"~rows.a = ~keys.id", "~rows.t = ~keys.s (collated)"}));
  expect_fragments_validate(*r, w.schema);
}

TEST(SemiExpandTest, ChildrenThatCannotBeRestrictedAreReadWhole) {
  struct Case {
    const char* name;
    void (*change)(cap::Capabilities&);
  };
  const Case cases[] = {
      {"no key batches", [](cap::Capabilities& c) { c.query->key_batches = false; }},
      {"no semi join", [](cap::Capabilities& c) { c.relationships->join_semi = false; }},
      {"no relationships", [](cap::Capabilities& c) { c.relationships.reset(); }},
  };
  for (const auto& c : cases) {
    SemiWorld w;
    auto caps = restrictable();
    c.change(caps);
    w.caps.set(w.children, caps);
    auto r = w.plan_root(w.expand(w.scan(w.parents), w.scan(w.children)));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    ASSERT_EQ(r->graph.fragments.size(), 3U) << c.name;
    EXPECT_TRUE(r->graph.fragments[2].inputs.empty()) << c.name;
    EXPECT_EQ(find(r->graph.fragments[2], NK::Join), nullptr) << c.name;
  }
  {
    // A parent side computed by a projection has no column to send as keys.
    SemiWorld w;
    const PlanId parents =
        *w.plan.add(node::Project{w.scan(w.parents), {{"id", w.add(ex::Arith{ex::ArithOp::Add, w.f("id"), w.i(1)})}}});
    auto r = w.plan_root(w.expand(parents, w.scan(w.children)));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    for (const auto& f : r->graph.fragments) {
      for (const auto& b : f.inputs) EXPECT_FALSE(b.semijoin.has_value());
    }
  }
}

// A nested $top/$skip over one backend with exact keys: pushed per parent when
// the backend pages nested reads, else only trimmed to skip + take per parent.
TEST(SemiExpandTest, PerParentPagesArePushedOrTrimmed) {
  struct Case {
    std::int64_t skip, take;
    const char* filters;
    bool nested_pages;
    bool sort_in_child;
    bool residual_page;
    bool lateral = false;
  };
  const Case cases[] = {
      {0, 2, "le 2", true, true, false},
      // A backend that reads expanded sides laterally is not given the page per parent.
      {0, 2, "le 2", true, false, true, true},
      {2, 3, "gt 2, le 5", true, true, false},
      {2, 3, "le 5", false, false, true},
      {0, 0, "le 1", false, false, true},
      {1, std::numeric_limits<std::int64_t>::max(), "le 9223372036854775807", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.skip) + "+" + std::to_string(c.take));
    SemiWorld w("A");
    auto caps = restrictable();
    caps.query->page->nested = c.nested_pages;
    caps.relationships->lateral = c.lateral;
    w.caps.set(w.children, caps);
    w.caps.set(w.parents, caps);  // neither expands: the Expand stays in memory
    const PlanId sort = *w.plan.add(node::Sort{w.scan(w.children), {w.by("n")}});
    const PlanId page = *w.plan.add(node::Page{sort, ir::plan::PageWindow::offset(w.i(c.skip), w.i(c.take))});
    auto r = w.plan_root(w.expand(w.scan(w.parents), page));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->graph.check().has_value());
    ASSERT_EQ(r->graph.fragments.size(), 3U);
    const auto& child = r->graph.fragments[2];
    const auto* join = find(child, NK::Join);
    ASSERT_NE(join, nullptr) << kinds(child);
    EXPECT_EQ(join->get<node::Join>()->kind, ir::plan::JoinKind::Semi);
    const auto* window = find(child, NK::Window);
    ASSERT_NE(window, nullptr) << kinds(child);
    const auto& win = *window->get<node::Window>();
    ASSERT_EQ(win.partition.size(), 1U);
    EXPECT_EQ(path(child.plan, win.partition[0].expr), "a");
    ASSERT_EQ(win.order.size(), 1U);
    EXPECT_EQ(path(child.plan, win.order[0].expr), "n");
    EXPECT_EQ(rn_filters(child), c.filters);
    EXPECT_EQ(find(child, NK::Sort) != nullptr, c.sort_in_child);
    // A page pushed per parent is not applied again: the residual Page and Sort pass rows through.
    const auto& top = r->graph.fragments[0];
    EXPECT_EQ(find(top, NK::Page) != nullptr, c.residual_page) << kinds(top);
    EXPECT_EQ(find(top, NK::Sort) != nullptr, c.residual_page) << kinds(top);
    expect_fragments_validate(*r, w.schema);
  }
}

TEST(SemiExpandTest, ANestedCountIsGroupedByParentInTheChildBackend) {
  SemiWorld w("A");
  w.caps.set(w.parents, restrictable());
  ir::plan::Measure count;
  count.name = "n";
  count.func.kind = ir::plan::AggFunc::Kind::Count;
  const PlanId agg = *w.plan.add(node::Aggregate{w.scan(w.children), {}, {count}});
  auto r = w.plan_root(w.expand(w.scan(w.parents), agg));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  ASSERT_EQ(r->graph.fragments.size(), 3U);
  const auto& child = r->graph.fragments[2];
  const auto* grouped = find(child, NK::Aggregate);
  ASSERT_NE(grouped, nullptr) << kinds(child);
  const auto& g = *grouped->get<node::Aggregate>();
  ASSERT_EQ(g.keys.size(), 1U);
  EXPECT_EQ(g.keys[0].name.view(), "a");
  ASSERT_EQ(g.measures.size(), 1U);
  EXPECT_EQ(g.measures[0].name.view(), "n");
  // In memory each parent sums its group's count, 0 when it has none.
  const auto& top = r->graph.fragments[0];
  const auto* sum = find(top, NK::Aggregate);
  ASSERT_NE(sum, nullptr) << kinds(top);
  ASSERT_EQ(sum->get<node::Aggregate>()->measures.size(), 1U);
  EXPECT_EQ(sum->get<node::Aggregate>()->measures[0].func.kind, ir::plan::AggFunc::Kind::Sum);
  const auto* leaf = top.plan.node(sum->get<node::Aggregate>()->input).get<node::Input>();
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(leaf->columns.size(), 2U);
  EXPECT_EQ(leaf->columns[0].name.view(), "a");
  EXPECT_EQ(leaf->columns[1].name.view(), "n");
  const auto* project = find(top, NK::Project);
  ASSERT_NE(project, nullptr);
  const auto& items = project->get<node::Project>()->items;
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].name.view(), "n");
  EXPECT_NE(top.plan.arena().get(items[0].expr).get<ex::Case>(), nullptr);
  expect_fragments_validate(*r, w.schema);
}

// Keys under a collation the child backend does not compare in code-point
// order: the child fragment keeps the key values it matched beside its rows,
// and the parents find their children by those values.
TEST(SemiExpandTest, InexactKeysCarryTheMatchedKeyValues) {
  SemiWorld w("A");
  const Type str = Type::of(K::String);
  w.schema.sets[w.children].columns.push_back(ColumnDecl::make("ps", str));
  auto caps = restrictable();
  caps.collations.emplace();
  cap::CollationSupport cp;
  cp.case_modes = {ir::collation::CaseMode::Sensitive};
  cp.kinds = {cap::ComparisonKind::Equality};
  caps.collations->supports_list.push_back(cp);
  w.caps.set(w.parents, caps);
  w.caps.set(w.children, caps);
  const auto de = ir::collation::named("de", ir::collation::CaseMode::Sensitive);
  ir::source::NavRef nav{"kids", w.children, {ex::KeyPair{"s", "ps", de}}, ir::source::Cardinality::Many};
  const PlanId root =
      *w.plan.add(node::Expand{ir::plan::ExpandId{1}, w.scan(w.parents), w.scan(w.children), std::move(nav), "kids"});
  auto r = w.plan_root(root);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  ASSERT_EQ(r->graph.fragments.size(), 3U);
  const auto& child = r->graph.fragments[2];
  const auto* join = find(child, NK::Join);
  ASSERT_NE(join, nullptr) << kinds(child);
  EXPECT_EQ(join->get<node::Join>()->kind, ir::plan::JoinKind::Inner);
  const auto* on = child.plan.arena().get(join->get<node::Join>()->on).get<ex::Compare>();
  ASSERT_TRUE(on->collation.has_value());
  EXPECT_TRUE(*on->collation == de);
  const auto* project = find(child, NK::Project);
  ASSERT_NE(project, nullptr) << kinds(child);
  std::string items;
  for (const auto& i : project->get<node::Project>()->items) {
    items += (items.empty() ? "" : " ") + path(child.plan, i.expr);
  }
  EXPECT_EQ(items, "~rows.id ~rows.a ~rows.n ~rows.ps ~keys.s");
  EXPECT_EQ(project->get<node::Project>()->items.back().name.str(), std::string(1, '\0') + "k0");
  // In memory the Expand matches parents to the carried key column, exactly.
  const auto& top = r->graph.fragments[0];
  const auto* expand = top.plan.node(top.root).get<node::Expand>();
  ASSERT_NE(expand, nullptr) << kinds(top);
  ASSERT_EQ(expand->nav->keys.size(), 1U);
  EXPECT_EQ(expand->nav->keys[0].outer.view(), "s");
  EXPECT_EQ(expand->nav->keys[0].inner.str(), std::string(1, '\0') + "k0");
  EXPECT_FALSE(expand->nav->keys[0].collation.has_value());
  const auto* widened = find(top, NK::Input);
  ASSERT_NE(widened, nullptr);
  bool carries_key = false;
  for (PlanId id : ir::plan::reachable(top.plan, top.root)) {
    const auto* in = top.plan.node(id).get<node::Input>();
    if (in != nullptr && !in->columns.empty() && in->columns.back().name.str() == std::string(1, '\0') + "k0") {
      carries_key = true;
    }
  }
  EXPECT_TRUE(carries_key) << kinds(top);
  expect_fragments_validate(*r, w.schema);
}

// $expand=kids($top=2) beside $expand=kids/$count over the same parents: the
// count reads the paged child fragment's per-parent total, and the count's
// own child query is dropped.
TEST(SemiExpandTest, ANestedCountSharesThePagedChildFragment) {
  for (const std::int64_t skip : {0, 1}) {
    SCOPED_TRACE(skip);
    SemiWorld w("A");
    const PlanId sort = *w.plan.add(node::Sort{w.scan(w.children), {w.by("n")}});
    const PlanId page = *w.plan.add(node::Page{sort, ir::plan::PageWindow::offset(w.i(skip), w.i(2))});
    const PlanId paged = w.expand(w.scan(w.parents), page);
    ir::plan::Measure count;
    count.name = "c";
    count.func.kind = ir::plan::AggFunc::Kind::Count;
    const PlanId agg = *w.plan.add(node::Aggregate{w.scan(w.children), {}, {count}});
    ir::source::NavRef nav{"kids", w.children, {ex::KeyPair{"id", "a", std::nullopt}}, ir::source::Cardinality::Many};
    const PlanId root = *w.plan.add(node::Expand{ir::plan::ExpandId{2}, paged, agg, std::move(nav), "kids_count"});
    auto r = w.plan_root(root);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_FALSE(r->graph.check().has_value());
    expect_fragments_validate(*r, w.schema);
    // Parents, the paged children and, unless shared, the counted children.
    ASSERT_EQ(r->graph.fragments.size(), skip == 0 ? 3U : 4U);
    const auto& paged_child = r->graph.fragments[2];
    std::size_t windows = 0;
    for (PlanId id : ir::plan::reachable(paged_child.plan, paged_child.root)) {
      if (paged_child.plan.node(id).kind_of() == NK::Window) ++windows;
    }
    EXPECT_EQ(windows, skip == 0 ? 2U : 1U) << kinds(paged_child);
    if (skip != 0) continue;
    const auto& top = r->graph.fragments[0];
    std::size_t reading_paged = 0;
    for (const auto& b : top.inputs) reading_paged += b.from.value == 2 ? 1 : 0;
    EXPECT_EQ(reading_paged, 2U);
    bool max_total = false;
    for (PlanId id : ir::plan::reachable(top.plan, top.root)) {
      const auto* a = top.plan.node(id).get<node::Aggregate>();
      if (a != nullptr && a->measures.size() == 1 && a->measures[0].func.kind == ir::plan::AggFunc::Kind::Max) {
        max_total = path(top.plan, *a->measures[0].arg) == "~total";
      }
    }
    EXPECT_TRUE(max_total) << kinds(top);
  }
}

// A nested order under a collation the child backend sorts but not in
// code-point order: its per-parent row number is carried up and the residual
// side orders by it instead of sorting under the collation itself.
TEST(SemiExpandTest, AnInexactNestedOrderIsCarriedAsTheRowNumber) {
  SemiWorld w("A");
  w.schema.sets[w.children].columns.push_back(ColumnDecl::make("t", Type::of(K::String)));
  auto caps = restrictable();
  caps.collations.emplace();
  cap::CollationSupport cp;
  cp.case_modes = {ir::collation::CaseMode::Sensitive};
  cp.kinds = {cap::ComparisonKind::Equality, cap::ComparisonKind::Ordering, cap::ComparisonKind::Sort};
  cp.codepoint_kinds = cp.kinds;
  cap::CollationSupport de_support;
  de_support.name = ir::shared_str::SharedStr("de");
  de_support.case_modes = {ir::collation::CaseMode::Sensitive};
  de_support.kinds = {cap::ComparisonKind::Sort, cap::ComparisonKind::Ordering};
  caps.collations->supports_list = {cp, de_support};
  w.caps.set(w.parents, caps);
  w.caps.set(w.children, caps);
  const auto de = ir::collation::named("de", ir::collation::CaseMode::Sensitive);
  const PlanId sort = *w.plan.add(
      node::Sort{w.scan(w.children), {{w.f("t"), ir::plan::Direction::Asc, ir::plan::NullsOrder::First, de}}});
  const PlanId page = *w.plan.add(node::Page{sort, ir::plan::PageWindow::offset(w.i(0), w.i(2))});
  auto r = w.plan_root(w.expand(w.scan(w.parents), page));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(r->graph.check().has_value());
  expect_fragments_validate(*r, w.schema);
  ASSERT_EQ(r->graph.fragments.size(), 3U);
  const auto& child = r->graph.fragments[2];
  EXPECT_EQ(rn_filters(child), "le 2");       // trimmed only: the page stays in memory
  EXPECT_EQ(find(child, NK::Sort), nullptr);  // and so does the exact order
  const auto& items = child.plan.node(child.root).get<node::Project>()->items;
  EXPECT_EQ(path(child.plan, items.back().expr), "~rn");
  const auto& top = r->graph.fragments[0];
  const auto* by = find(top, NK::Sort);
  ASSERT_NE(by, nullptr) << kinds(top);
  ASSERT_EQ(by->get<node::Sort>()->keys.size(), 1U);
  EXPECT_EQ(path(top.plan, by->get<node::Sort>()->keys[0].expr), "~rn");
  EXPECT_FALSE(by->get<node::Sort>()->keys[0].collation.has_value());
  EXPECT_NE(find(top, NK::Page), nullptr);
  // The expanded input drops the row number again before the Expand sees it.
  const auto* expand = top.plan.node(top.root).get<node::Expand>();
  ASSERT_NE(expand, nullptr);
  EXPECT_EQ(top.plan.node(expand->inner).kind_of(), NK::Project);
}

TEST(SemiExistsTest, ABoundedSubPlanOnAnotherBackendRestrictsTheFilteredRows) {
  struct Case {
    const char* name;
    bool pins_key;
    bool other_backend;
    bool restricted;
  };
  const Case cases[] = {
      {"key pinned on another backend", true, true, true},
      {"key not pinned", false, true, false},
      {"same backend", true, false, false},
  };
  for (const auto& c : cases) {
    SemiWorld w(c.other_backend ? "B" : "A");
    auto outer = restrictable();
    outer.query->filter->subquery = false;  // the EXISTS stays in memory
    w.caps.set(w.parents, outer);
    const ExprId pin = c.pins_key ? w.eq(w.f("id"), w.i(7)) : w.eq(w.f("n"), w.i(7));
    const PlanId sub = *w.plan.add(node::Filter{w.scan(w.children), pin});
    const ExprId exists = w.add(ex::Exists{ex::SubPlan::correlated_on(sub, {ex::KeyPair{"id", "a", std::nullopt}})});
    auto r = w.plan_root(*w.plan.add(node::Filter{w.scan(w.parents), exists}));
    if (!c.restricted && c.other_backend) {
      // Unrestricted, two backends meet at the Filter and the plan is refused.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, error::PlanError::Kind::MultipleBackends) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(r->graph.check().has_value()) << c.name;
    bool keyed = false;
    for (const auto& f : r->graph.fragments) {
      for (const auto& b : f.inputs) {
        if (!b.semijoin) continue;
        keyed = true;
        EXPECT_EQ(f.backend, w.parents.backend) << c.name;
        ASSERT_EQ(b.semijoin->keys.size(), 1U);
        EXPECT_EQ(b.semijoin->keys[0].view(), "a") << c.name;
        const auto* join = find(f, NK::Join);
        ASSERT_NE(join, nullptr) << c.name;
        const auto& j = *join->get<node::Join>();
        EXPECT_EQ(path(f.plan, f.plan.arena().get(j.on).get<ex::Compare>()->lhs), "~rows.id") << c.name;
      }
    }
    EXPECT_EQ(keyed, c.restricted) << c.name;
    expect_fragments_validate(*r, w.schema);
  }
}

// How many of the plan's fragments read keys through a semi-join binding.
std::size_t keyed_inputs(const Planned& p) {
  std::size_t n = 0;
  for (const auto& f : p.graph.fragments) {
    for (const auto& b : f.inputs) n += b.semijoin ? 1 : 0;
  }
  return n;
}

// A sub-plan is bounded when its filters pin every key column of its source,
// in whichever conjunct and on whichever side of the equality.
TEST(SemiExistsTest, TheSubPlanIsBoundedWhenItPinsItsSourcesWholeKey) {
  struct Case {
    const char* name;
    std::function<PlanId(SemiWorld&)> sub;
    bool restricted;
  };
  const Case cases[] = {
      {"the key pinned in a second conjunct",
       [](SemiWorld& w) {
         const ExprId both = w.add(ex::And{{w.eq(w.f("n"), w.i(1)), w.eq(w.i(7), w.f("id"))}});
         return *w.plan.add(node::Filter{w.scan(w.children), both});
       },
       true},
      {"a source that declares no key",
       [](SemiWorld& w) {
         const SourceRef loose{"L", BackendId{"B"}};
         const Type i64 = Type::of(K::Int64);
         w.schema.sets[loose] = {{ColumnDecl::required("id", i64), ColumnDecl::make("a", i64)}, {}};
         w.caps.set(loose, restrictable());
         return *w.plan.add(node::Filter{w.scan(loose), w.eq(w.f("id"), w.i(7))});
       },
       false},
  };
  for (const auto& c : cases) {
    SemiWorld w;
    auto outer = restrictable();
    outer.query->filter->subquery = false;  // the EXISTS stays in memory
    w.caps.set(w.parents, outer);
    const PlanId sub = c.sub(w);
    const ExprId exists = w.add(ex::Exists{ex::SubPlan::correlated_on(sub, {ex::KeyPair{"id", "a", std::nullopt}})});
    auto r = w.plan_root(*w.plan.add(node::Filter{w.scan(w.parents), exists}));
    if (!c.restricted) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, error::PlanError::Kind::MultipleBackends) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(keyed_inputs(*r), 1U) << c.name;
    expect_fragments_validate(*r, w.schema);
  }
}

TEST(SemiExistsTest, OfTwoQualifyingExistsOnlyTheFirstRestricts) {
  SemiWorld w;
  auto outer = restrictable();
  outer.query->filter->subquery = false;
  w.caps.set(w.parents, outer);
  auto pinned = [&](std::int64_t id) {
    const PlanId sub = *w.plan.add(node::Filter{w.scan(w.children), w.eq(w.f("id"), w.i(id))});
    return w.add(ex::Exists{ex::SubPlan::correlated_on(sub, {ex::KeyPair{"id", "a", std::nullopt}})});
  };
  const ExprId first = pinned(7);
  const ExprId second = pinned(8);
  auto r = w.plan_root(*w.plan.add(node::Filter{w.scan(w.parents), w.add(ex::And{{first, second}})}));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(keyed_inputs(*r), 1U);
  // The keys come from the fragment that reads the first sub-plan: the one pinned to 7.
  bool from_first = false;
  for (const auto& f : r->graph.fragments) {
    for (const auto& b : f.inputs) {
      if (!b.semijoin) continue;
      const auto& producer = r->graph.fragments[b.from.value];
      for (PlanId id : ir::plan::reachable(producer.plan, producer.root)) {
        const auto* filter = producer.plan.node(id).get<node::Filter>();
        if (filter == nullptr) continue;
        const auto* cmp = producer.plan.arena().get(filter->predicate).get<ex::Compare>();
        const auto* lit = cmp == nullptr ? nullptr : producer.plan.arena().get(cmp->rhs).get<ex::Literal>();
        from_first = from_first || (lit != nullptr && lit->value.as_int64() == 7);
      }
    }
  }
  EXPECT_TRUE(from_first);
  expect_fragments_validate(*r, w.schema);
}

}  // namespace
}  // namespace velid_webdata_planner
