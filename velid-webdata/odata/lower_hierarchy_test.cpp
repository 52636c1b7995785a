// The hierarchy walks of $apply on their own: which hierarchy a request
// names, the refusals in words, and the plan each walk makes (the start rows
// and the walk from fresh scans of the set, joined back to the read's rows).
#include "velid-webdata/odata/testing/lower_fixture.h"

namespace velid_webdata_odata::lower::lower_test {
namespace {

// Nodes: key Id, parent ParentId; hierarchies Tree (no root value) and Org
// (parent 0 marks a root), in that order. Flat declares none.
const ServiceCatalog& tree_catalog() {
  static const ServiceCatalog c = [] {
    EntitySet nodes = set_of("Nodes",
                             {Property::required("Id", EdmType::int64()), Property::make("ParentId", EdmType::int64()),
                              Property::make("Name", EdmType::string()), Property::make("OwnerId", EdmType::int64())},
                             {"Id"});
    nodes.hierarchies = {cat::facts::Hierarchy{"Tree", "Id", "ParentId", std::nullopt},
                         cat::facts::Hierarchy{"Org", "Id", "ParentId", Value::int64(0)}};
    nodes.navigations = {nav("Owner", "Owners", {{"OwnerId", "Id"}}, false)};
    EntitySet owners = set_of(
        "Owners", {Property::required("Id", EdmType::int64()), Property::make("Name", EdmType::string())}, {"Id"});
    EntitySet flat = set_of("Flat", {Property::required("Id", EdmType::int64())}, {"Id"});
    auto resolved = ServiceCatalog{}.with(std::move(nodes)).with(std::move(owners)).with(std::move(flat)).resolve();
    EXPECT_TRUE(resolved);
    return std::move(*resolved);
  }();
  return c;
}

Result<Lowered> tree_read(std::string_view set, std::string_view query) {
  auto parsed = query::parse_query(query, 8);
  EXPECT_TRUE(parsed) << query;
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ServiceConfig config = ServiceConfig::make("svc");
  config.page_size = std::nullopt;
  return lower_with(
      config, tree_catalog(),
      Request{path::Target{path::Collection{std::string(set)}}, parsed->query, parsed->aliases, false, false});
}

void expect_tree_valid(const Lowered& l) {
  auto v = velid_webdata_validate::validate::validate(l.plan, l.root, tree_catalog(), ir::exec::CostLimits{});
  EXPECT_TRUE(v);
  if (!v) {
    for (const auto& e : v.error()) ADD_FAILURE() << velid_webdata_validate::validate::to_string(e);
  }
}

Result<Lowered> walk(std::string_view apply) { return tree_read("Nodes", "$apply=" + std::string(apply)); }

// The node under `at` by the path of inputs: 'l'/'r' for a join's sides,
// 'h'/'s' for a walk's node and start rows, '.' for the single input.
const ir::plan::PlanNode& down(const Lowered& l, PlanId at, std::string_view path) {
  for (const char c : path) {
    const ir::plan::PlanNode& n = l.plan.node(at);
    if (const auto* j = n.get<node::Join>()) {
      at = c == 'l' ? j->left : j->right;
    } else if (const auto* t = n.get<node::Traverse>()) {
      at = c == 'h' ? t->hierarchy : t->start;
    } else if (const auto* f = n.get<node::Filter>()) {
      at = f->input;
    } else if (const auto* s = n.get<node::Sort>()) {
      at = s->input;
    } else if (const auto* p = n.get<node::Page>()) {
      at = p->input;
    } else if (const auto* p = n.get<node::Project>()) {
      at = p->input;
    } else {
      ADD_FAILURE() << "no input below " << n.kind();
      return l.plan.node(at);
    }
  }
  return l.plan.node(at);
}

// "$l/ParentId eq $r/Id", or the operands of an And joined by " and ".
std::string condition(const Lowered& l, ExprId e) {
  const ir::expr::Expr& x = l.plan.arena().get(e);
  if (const auto* a = x.get<ir::expr::And>()) {
    std::string out;
    for (const ExprId op : a->operands) out += (out.empty() ? "" : " and ") + condition(l, op);
    return out;
  }
  if (const auto* c = x.get<ir::expr::Compare>()) {
    auto side = [&](ExprId s) -> std::string {
      const ir::expr::Expr& y = l.plan.arena().get(s);
      if (const auto* f = y.get<ir::expr::Field>()) {
        std::string p;
        for (const auto& seg : f->path) p += (p.empty() ? "" : "/") + seg.str();
        return p;
      }
      if (const auto* lit = y.get<ir::expr::Literal>()) return std::to_string(lit->value.as_int64());
      return "?";
    };
    const char* op = c->op == ir::expr::CompareOp::Eq ? " eq " : c->op == ir::expr::CompareOp::Ne ? " ne " : " ? ";
    return side(c->lhs) + op + side(c->rhs);
  }
  return "?";
}

TEST(HierarchyLowerTest, TheQualifierAndNodePropertyNameTheHierarchy) {
  struct Case {
    const char* set;
    const char* apply;
    std::uint16_t status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"Nodes", "ancestors($root/Other,Tree,Id,filter(Id%20eq%201))", 501, "NotImplemented",
       "$apply: `ancestors` takes `$root/Nodes`, the entity set being read; `$root` is not supported anywhere else"},
      {"Nodes", "descendants($root/Nodes/Owner,Tree,Id,filter(Id%20eq%201))", 501, "NotImplemented",
       "$apply: `descendants` takes `$root/Nodes`, the entity set being read; `$root` is not supported anywhere "
       "else"},
      {"Nodes", "traverse($root/Nodes,tree,Id,preorder)", 400, "InvalidQuery",
       "`tree` is not a hierarchy of `Nodes`; it has Tree, Org"},
      {"Nodes", "traverse($root/Nodes,Unit,Id,preorder)", 400, "InvalidQuery",
       "`Unit` is not a hierarchy of `Nodes`; it has Tree, Org"},
      {"Nodes", "traverse($root/Nodes,Ns.Tree,ParentId,preorder)", 400, "InvalidQuery",
       "`ParentId` is not the node property of the hierarchy `Tree` (it is `Id`)"},
      {"Flat", "traverse($root/Flat,Tree,Id,preorder)", 400, "InvalidQuery", "`Flat` has no recursive hierarchy"},
      {"Nodes", "descendants($root/Nodes,Tree,Id,filter(Nope%20eq%201))", 400, "InvalidQuery", nullptr},
      {"Nodes", "traverse($root/Nodes,Tree,Id,preorder,Nope)", 400, "InvalidQuery", nullptr},
  };
  for (const Case& c : cases) {
    auto r = tree_read(c.set, "$apply=" + std::string(c.apply));
    ASSERT_FALSE(r) << c.apply;
    EXPECT_EQ(r.error().status(), c.status) << c.apply << ": " << r.error().message();
    EXPECT_EQ(r.error().code(), c.code) << c.apply;
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().message(), c.message) << c.apply;
      EXPECT_EQ(r.error().target(), "$apply") << c.apply;
    }
  }
  // A namespace before the last dot is not part of the name.
  auto named = walk("traverse($root/Nodes,Ns.Tree,Id,preorder)");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_NE(named->plan.node(named->root).get<node::Project>(), nullptr) << chain(named->plan, named->root);
}

TEST(HierarchyLowerTest, AncestorsWalkUpFromFilteredStartsAndKeepTheInputRows) {
  // The filter before the walk restricts the read's rows; the start rows come from a fresh scan.
  auto l = walk("filter(Name%20eq%20'a')/ancestors($root/Nodes,Tree,Id,filter(Id%20eq%205),2,keep%20start)");
  ASSERT_TRUE(l) << l.error().message();
  const auto& semi = down(*l, l->root, "");
  const auto* j = semi.get<node::Join>();
  ASSERT_NE(j, nullptr) << chain(l->plan, l->root);
  EXPECT_EQ(j->kind, ir::plan::JoinKind::Semi);
  EXPECT_EQ(condition(*l, j->on), "$l/Id eq $r/Id");
  EXPECT_EQ(chain(l->plan, j->left), "Filter<Scan");
  const auto* t = down(*l, l->root, "r").get<node::Traverse>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->spec->direction, ir::plan::TraverseDirection::Up);
  EXPECT_EQ(t->spec->key.view(), "Id");
  EXPECT_EQ(t->spec->parent.view(), "ParentId");
  EXPECT_EQ(t->spec->output.view(), "$distance");
  EXPECT_EQ(t->spec->max_distance, std::optional<std::uint32_t>(2));
  EXPECT_TRUE(t->spec->keep_start);
  EXPECT_FALSE(t->spec->rank);
  EXPECT_FALSE(t->root);  // Tree declares no root value
  EXPECT_EQ(chain(l->plan, t->hierarchy), "Scan");
  EXPECT_EQ(chain(l->plan, t->start), "Filter<Scan");
  EXPECT_NE(t->start, j->left);
  expect_tree_valid(*l);
  // Without filters every row starts; without "keep start" the flag is off.
  auto all = walk("descendants($root/Nodes,Org,Id,identity)");
  ASSERT_TRUE(all) << all.error().message();
  const auto* d = down(*all, all->root, "r").get<node::Traverse>();
  ASSERT_NE(d, nullptr) << chain(all->plan, all->root);
  EXPECT_EQ(d->spec->direction, ir::plan::TraverseDirection::Down);
  EXPECT_FALSE(d->spec->keep_start);
  EXPECT_FALSE(d->spec->max_distance);
  EXPECT_EQ(int_literal(all->plan, d->root), std::optional<std::int64_t>(0));
}

TEST(HierarchyLowerTest, TraverseRanksTheWalkFromTheRootsAndPagesByRank) {
  auto l = walk("traverse($root/Nodes,Org,Id,postorder,Name%20desc)/top(10)");
  ASSERT_TRUE(l) << l.error().message();
  // The page is ordered by the rank, then the key.
  EXPECT_EQ(sort_of(*l), (std::vector<std::string>{"$rank asc", "Id asc"}));
  const auto* p = first<node::Page>(l->plan, l->root);
  ASSERT_NE(p, nullptr);
  const auto* sort = l->plan.node(p->input).get<node::Sort>();
  ASSERT_NE(sort, nullptr);
  const auto* semi = l->plan.node(sort->input).get<node::Join>();
  ASSERT_NE(semi, nullptr) << chain(l->plan, l->root);
  EXPECT_EQ(semi->kind, ir::plan::JoinKind::Semi);
  EXPECT_EQ(condition(*l, semi->on), "$l/Id eq $r/Id");
  EXPECT_EQ(chain(l->plan, semi->right), "Scan");
  const auto* t = l->plan.node(semi->left).get<node::Traverse>();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->spec->rank);
  EXPECT_EQ(t->spec->rank->order, ir::plan::TreeOrder::Post);
  ASSERT_EQ(t->spec->rank->siblings.size(), 1u);  // no key tie-break among siblings
  EXPECT_EQ(field_name(l->plan, t->spec->rank->siblings[0].expr), "Name");
  EXPECT_EQ(t->spec->rank->siblings[0].direction, ir::plan::Direction::Desc);
  EXPECT_EQ(t->spec->rank->name.view(), "$rank");
  EXPECT_TRUE(t->spec->keep_start);
  EXPECT_EQ(int_literal(l->plan, t->root), std::optional<std::int64_t>(0));
  const auto* roots = l->plan.node(t->start).get<node::Join>();
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(roots->kind, ir::plan::JoinKind::Anti);
  EXPECT_EQ(condition(*l, roots->on), "$l/ParentId eq $r/Id and $l/ParentId ne 0");
  // The rank and distance are not the set's: the rows are projected onto its properties.
  const auto* project = l->plan.node(l->root).get<node::Project>();
  ASSERT_NE(project, nullptr) << chain(l->plan, l->root);
  std::vector<std::string> names;
  names.reserve(project->items.size());
  for (const auto& item : project->items) names.push_back(item.name.str());
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "ParentId", "Name", "OwnerId"}));
  expect_tree_valid(*l);

  // Without a root value the roots are those whose parent names no row.
  auto plain = walk("traverse($root/Nodes,Tree,Id,preorder)");
  ASSERT_TRUE(plain) << plain.error().message();
  // Unpaged, the rows still come in rank order.
  EXPECT_EQ(chain(plain->plan, plain->root), "Project<Sort<Join<Traverse");
  EXPECT_EQ(sort_of(*plain), (std::vector<std::string>{"$rank asc", "Id asc"}));
  const auto* top = down(*plain, plain->root, "..").get<node::Join>();
  ASSERT_NE(top, nullptr);
  const auto* u = plain->plan.node(top->left).get<node::Traverse>();
  ASSERT_NE(u, nullptr);
  EXPECT_FALSE(u->root);
  EXPECT_EQ(u->spec->rank->order, ir::plan::TreeOrder::Pre);
  EXPECT_TRUE(u->spec->rank->siblings.empty());
  EXPECT_EQ(condition(*plain, plain->plan.node(u->start).get<node::Join>()->on), "$l/ParentId eq $r/Id");
}

TEST(HierarchyLowerTest, TheOrderAfterAWalk) {
  // A later orderby pages by its keys, not by the rank.
  auto ordered = walk("traverse($root/Nodes,Tree,Id,preorder)/orderby(Name)/top(3)");
  ASSERT_TRUE(ordered) << ordered.error().message();
  EXPECT_EQ(sort_of(*ordered), (std::vector<std::string>{"Name asc", "Id asc"}));
  // The read's own paging follows the rank a traversal left.
  auto paged = tree_read("Nodes", "$apply=traverse($root/Nodes,Tree,Id,preorder)&$top=2");
  ASSERT_TRUE(paged) << paged.error().message();
  EXPECT_EQ(sort_of(*paged), (std::vector<std::string>{"$rank asc", "Id asc"}));
  // ancestors drops a saved order: the read pages by the key.
  auto dropped = tree_read("Nodes", "$apply=orderby(Name)/ancestors($root/Nodes,Tree,Id,filter(Id%20eq%201))&$top=2");
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_EQ(sort_of(*dropped), (std::vector<std::string>{"Id asc"}));
  // Walked rows are entities: shown with the set's own columns.
  auto shown = walk("descendants($root/Nodes,Tree,Id,filter(Id%20eq%201))");
  ASSERT_TRUE(shown);
  std::vector<std::string> cols;
  for (const ShapeCol& c : shown->shape()->cols) cols.push_back(c.prop.name.str());
  EXPECT_EQ(cols, (std::vector<std::string>{"Id", "ParentId", "Name", "OwnerId"}));
  // ancestors then an aggregation is accepted.
  auto counted = walk("ancestors($root/Nodes,Tree,Id,filter(Id%20eq%201))/aggregate($count%20as%20n)");
  ASSERT_TRUE(counted) << counted.error().message();
}

TEST(HierarchyLowerTest, ANavigationFilterAfterATraversalIsJoinedUnderTheWalkedRows) {
  auto l = tree_read("Nodes", "$apply=traverse($root/Nodes,Tree,Id,preorder)&$filter=Owner/Name%20eq%20'x'");
  ASSERT_TRUE(l) << l.error().message();
  // The walk's node rows are the scan the navigation column is joined to,
  // widened in place.
  const auto* t = down(*l, l->root, "...l").get<node::Traverse>();
  ASSERT_NE(t, nullptr) << chain(l->plan, l->root);
  EXPECT_TRUE(chain(l->plan, t->hierarchy).ends_with("Join<Scan")) << chain(l->plan, t->hierarchy);
  expect_tree_valid(*l);
  expect_tree_valid(*l);
}

}  // namespace
}  // namespace velid_webdata_odata::lower::lower_test
