// $apply's hierarchy walks: "ancestors" and "descendants" keep the input
// rows above or below a set of start nodes, "traverse" returns the input's
// nodes in hierarchy order with a distance and a rank. Each walk is one
// Traverse node over fresh scans of the set, joined back to the input rows.
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata_query/apply.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace node = ir::plan::node;
using error::ODataError;

namespace {

// Both sides of each join below come from the same set and share column names, so the conditions
// need these aliases to tell them apart.
constexpr std::string_view kLeft = "$l";
constexpr std::string_view kRight = "$r";
// Columns that the walk adds to its rows. They reach the result only where the walk is the left
// side of the semi join, as in `traverse`.
constexpr std::string_view kDistance = "$distance";
constexpr std::string_view kRank = "$rank";

std::string in_ticks(std::string_view s) { return "`" + std::string(s) + "`"; }

ODataError hierarchy_error(std::string message) {
  return ODataError::invalid_query(std::move(message)).with_target("$apply");
}

// A span that does not fit the text gives an empty view, where `substr` would throw for a start
// past the end. In "abcdef", the span 2 to 5 gives "cde".
std::string_view slice_of(std::string_view text, oq::apply::TextSpan s) {
  if (s.start > s.end || s.end > text.size()) return {};
  return text.substr(s.start, s.end - s.start);
}

// alias/column as a join condition names it.
Result<ExprId> aliased(ir::plan::Plan& plan, std::string_view alias, std::string_view column) {
  auto id = plan.expr(ir::expr::Field{std::nullopt, {SharedStr(alias), SharedStr(column)}});
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

Result<ExprId> compare(ir::plan::Plan& plan, ir::expr::CompareOp op,
                       const std::optional<ir::collation::Collation>& collation, ExprId lhs, ExprId rhs) {
  auto id = plan.expr(ir::expr::Compare{op, collation, lhs, rhs});
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

// Fills in what both kinds of walk share. `key` and `start_key` are the same property because
// nodes and starts are rows of one set. Distance limit, start handling and rank are left to the
// caller.
ir::plan::TraverseSpec spec_of(const Lowerer::FoundHierarchy& h, ir::plan::TraverseDirection direction) {
  ir::plan::TraverseSpec spec;
  spec.direction = direction;
  spec.key = SharedStr(h.hierarchy.node);
  spec.collation = h.collation;
  spec.parent = SharedStr(h.hierarchy.parent);
  spec.start_key = SharedStr(h.hierarchy.node);
  spec.output = SharedStr(kDistance);
  return spec;
}

}  // namespace

// Checks that the path names the set being read, then the qualifier, then the node property, so
// the client hears about the first of these that is wrong.
Result<Lowerer::FoundHierarchy> Lowerer::find_hierarchy(const EntitySet& set, std::string_view transformation,
                                                        const oq::apply::HierarchyHead& head) const {
  if (head.nodes_path.size() != 1 || head.nodes_path[0] != set.name.view()) {
    return std::unexpected(ODataError::not_implemented("$apply: " + in_ticks(transformation) + " takes `$root/" +
                                                       set.name.str() +
                                                       "`, the entity set being read; `$root` is not supported "
                                                       "anywhere else")
                               .with_target("$apply"));
  }
  const std::string_view qualifier = head.qualifier;
  const auto dot = qualifier.rfind('.');
  // A namespace prefix is ignored: `Ns.Tree` and `Tree` both look for `Tree`. The error at the end
  // still quotes the qualifier as it was written.
  const std::string_view name = dot == std::string_view::npos ? qualifier : qualifier.substr(dot + 1);
  for (const cat::facts::Hierarchy& h : set.hierarchies) {
    if (h.qualifier != name) continue;
    if (head.node_property.path != h.node) {
      return std::unexpected(hierarchy_error(in_ticks(head.node_property.path) +
                                             " is not the node property of the hierarchy " + in_ticks(h.qualifier) +
                                             " (it is " + in_ticks(h.node) + ")"));
    }
    const Property* p = set.prop(h.node);
    if (p == nullptr) return std::unexpected(ODataError::bug("hierarchy node property is not in the set"));
    // The node property's collation travels with the result, so the walk and the joins compare
    // keys by the same rule.
    return FoundHierarchy{h, *p, set.text_collation(h.node, config.collation)};
  }
  if (set.hierarchies.empty()) {
    return std::unexpected(hierarchy_error(in_ticks(set.name.view()) + " has no recursive hierarchy"));
  }
  std::string names;
  for (const cat::facts::Hierarchy& h : set.hierarchies) names += (names.empty() ? "" : ", ") + h.qualifier;
  return std::unexpected(hierarchy_error(in_ticks(qualifier) + " is not a hierarchy of " + in_ticks(set.name.view()) +
                                         "; it has " + names));
}

// Dereferences the optional root, so callers must first check that the hierarchy has one.
Result<ExprId> Lowerer::root_literal(const FoundHierarchy& h) { return lit(plan, *h.hierarchy.root); }

// Scans the set twice, once for the nodes to walk and once for the start rows. `input` takes part
// only in the final join, so filters applied before this step do not cut paths in the tree.
Result<PlanId> Lowerer::hierarchy(const oq::apply::Hierarchy& step, PlanId input, const EntitySet& set, Scratch& s,
                                  std::string_view text) {
  auto found = find_hierarchy(set, step.descendants ? "descendants" : "ancestors", step.head);
  if (!found) return std::unexpected(std::move(found.error()));
  auto nodes = scan(set);
  if (!nodes) return nodes;
  auto starts = scan(set);
  if (!starts) return starts;
  PlanId start = *starts;
  // While the start filters are lowered, navigations must attach to the start scan and not to the
  // input. The caller's scope is kept aside, and every exit from here on has to put it back.
  std::optional<NavScope> kept = std::exchange(nav, NavScope::make(start, set));
  // Filters are stacked, so a start row must pass them all: two give Filter(Filter(scan, f1), f2).
  // With none, every row of the set is a start.
  for (const ExprId f : step.start_filters) {
    s.root = f;
    if (auto ok = type_predicate(set, s, text, "$apply"); !ok) {
      nav = std::move(kept);
      return std::unexpected(std::move(ok.error()));
    }
    auto p = adopt(s);
    if (!p) {
      nav = std::move(kept);
      return std::unexpected(std::move(p.error()));
    }
    auto n = add(node::Filter{start, *p});
    if (!n) {
      nav = std::move(kept);
      return n;
    }
    start = *n;
  }
  // Must run while `nav` is still the start scope. The caller's scope is restored before the
  // result is checked, so a failure here does not leave the wrong one behind.
  auto joined = finish_navs();
  nav = std::move(kept);
  if (!joined) return std::unexpected(std::move(joined.error()));

  std::optional<ExprId> root;
  if (found->hierarchy.root) {
    auto r = root_literal(*found);
    if (!r) return std::unexpected(std::move(r.error()));
    root = *r;
  }
  ir::plan::TraverseSpec spec =
      spec_of(*found, step.descendants ? ir::plan::TraverseDirection::Down : ir::plan::TraverseDirection::Up);
  spec.max_distance = step.max_distance;
  spec.keep_start = step.keep_start;
  auto walk = add(node::Traverse{*nodes, start, root, ir::plan::Box<ir::plan::TraverseSpec>(std::move(spec))});
  if (!walk) return walk;
  // The input is on the left, so its rows come through with their own columns and the walk only
  // decides which of them stay.
  return semi_join(input, *walk, *found);
}

// Keeps the left rows whose node key occurs on the right. Several matches do not repeat a left
// row, and no right column comes through, so the argument order decides which columns survive.
Result<PlanId> Lowerer::semi_join(PlanId left, PlanId right, const FoundHierarchy& h) {
  auto l = aliased(plan, kLeft, h.hierarchy.node);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = aliased(plan, kRight, h.hierarchy.node);
  if (!r) return std::unexpected(std::move(r.error()));
  auto on = compare(plan, ir::expr::CompareOp::Eq, h.collation, *l, *r);
  if (!on) return std::unexpected(std::move(on.error()));
  return add(node::Join{ir::plan::JoinKind::Semi, left, right, SharedStr(kLeft), SharedStr(kRight), *on});
}

Result<PlanId> Lowerer::traverse(const oq::apply::Traverse& step, PlanId input, const EntitySet& set,
                                 std::string_view text) {
  auto found = find_hierarchy(set, "traverse", step.head);
  if (!found) return std::unexpected(std::move(found.error()));
  // Navigations still pending belong to the input's scope, so they are finished before `nav` is
  // replaced below.
  if (auto joined = finish_navs(); !joined) return std::unexpected(std::move(joined.error()));
  auto nodes = scan(set);
  if (!nodes) return nodes;
  nav = NavScope::make(*nodes, set);  // stays: later navigation columns are joined under the walked rows

  std::vector<ir::plan::SortKey> siblings;
  if (step.sibling_order) {
    auto keys = parsed_sort_keys(set, std::string(slice_of(text, *step.sibling_order)));
    if (!keys) return std::unexpected(std::move(keys.error()));
    siblings = std::move(*keys);
  }
  std::optional<ExprId> root;
  if (found->hierarchy.root) {
    auto r = root_literal(*found);
    if (!r) return std::unexpected(std::move(r.error()));
    root = *r;
  }

  // The roots: rows whose parent is null, is the root value or names no row of the set.
  auto children = scan(set);
  // An anti join finds the roots by keeping rows whose parent matches no node. Given 1 with a null
  // parent, 2 under 1, and 3 under an absent 9, row 2 matches and is dropped, while 1 and 3
  // remain.
  if (!children) return children;
  auto parents = scan(set);
  if (!parents) return parents;
  auto l = aliased(plan, kLeft, found->hierarchy.parent);
  if (!l) return std::unexpected(std::move(l.error()));
  auto r = aliased(plan, kRight, found->hierarchy.node);
  if (!r) return std::unexpected(std::move(r.error()));
  auto on = compare(plan, ir::expr::CompareOp::Eq, found->collation, *l, *r);
  if (!on) return std::unexpected(std::move(on.error()));
  // With a root value, a row whose parent equals it must count as a root even if a node with that
  // key exists. The extra condition makes that pair fail to match: with root 0, a row under 0 is
  // kept although row 0 is in the set.
  if (found->hierarchy.root) {
    // The parent field and the literal are built a second time, so no expression node ends up
    // under two parents.
    auto again = aliased(plan, kLeft, found->hierarchy.parent);
    if (!again) return std::unexpected(std::move(again.error()));
    auto value = root_literal(*found);
    if (!value) return std::unexpected(std::move(value.error()));
    auto not_root = compare(plan, ir::expr::CompareOp::Ne, found->collation, *again, *value);
    if (!not_root) return std::unexpected(std::move(not_root.error()));
    auto both = plan.expr(ir::expr::And{{*on, *not_root}});
    if (!both) return std::unexpected(error::from_build_error(both.error()));
    on = *both;
  }
  auto roots = add(node::Join{ir::plan::JoinKind::Anti, *children, *parents, SharedStr(kLeft), SharedStr(kRight), *on});
  if (!roots) return roots;

  ir::plan::TraverseSpec spec = spec_of(*found, ir::plan::TraverseDirection::Down);
  // The starts are the roots themselves, which belong in the traversal, so they are kept along
  // with everything below them.
  spec.keep_start = true;
  spec.rank = ir::plan::TraverseRank{step.postorder ? ir::plan::TreeOrder::Post : ir::plan::TreeOrder::Pre,
                                     std::move(siblings), SharedStr(kRank)};
  auto walk = add(node::Traverse{*nodes, *roots, root, ir::plan::Box<ir::plan::TraverseSpec>(std::move(spec))});
  if (!walk) return walk;
  // Here the walk is on the left, the reverse of `hierarchy`, because its rank column must survive
  // to give the order. The input only limits which walked nodes are returned.
  return semi_join(*walk, input, *found);
}

}  // namespace velid_webdata_odata::lower
