/*
 * Builds small read-only plans that make a write group fail when the write has broken a
 * parent/child tree, and appends them to the group being planned. A plan scans the set, narrows it
 * to the offending rows and ends in a rule no row can satisfy, so one surviving row fails the
 * group and an empty result passes. For a move, the narrowing first walks up the parent column
 * from the moved row. Building errors come back through `std::expected` at the first failing step,
 * and checks pushed before that step stay in the group.
 */
#include "velid-webdata/odata/write/hierarchy.h"

#include <optional>
#include <string>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_odata::write::hierarchy {

namespace {

namespace node = ir::plan::node;
namespace expr = ir::expr;
using velid_webdata_catalog::facts::Hierarchy;

// One plan under construction. The ids its methods return refer to nodes of this `plan`, so they
// must not be mixed with those of another CheckPlan. It holds the engine and the set by reference,
// so both must outlive it.
struct CheckPlan {
  const Engine& engine;
  const EntitySet& set;
  ir::plan::Plan plan;

  std::expected<ir::id::ExprId, ODataError> add(expr::Expr e) {
    auto id = plan.expr(std::move(e));
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  }

  std::expected<ir::id::PlanId, ODataError> node_of(ir::plan::PlanNode n) {
    auto id = plan.add(std::move(n));
    if (!id) return std::unexpected(error::from_plan_build_error(id.error()));
    return *id;
  }

  std::expected<ir::id::PlanId, ODataError> scan() { return node_of(node::Scan{set.source_ref()}); }

  // The rows of `input` whose `column` equals `value`, under the collation
  // of `collated_as` (the node column); a null value matches no row.
  std::expected<ir::id::PlanId, ODataError> key_is(ir::id::PlanId input, const std::string& column, const Value& value,
                                                   const std::string& collated_as) {
    auto field = add(expr::Field{std::nullopt, {SharedStr(column)}});
    if (!field) return std::unexpected(std::move(field.error()));
    auto literal = add(expr::Literal{value});
    if (!literal) return std::unexpected(std::move(literal.error()));
    // The collation comes from `collated_as`, not from `column`, because a parent column holds
    // node keys: filtering the parent column must match text exactly as the node column does, or a
    // child could be missed.
    auto same = add(expr::Compare{expr::CompareOp::Eq, set.text_collation(collated_as, engine.config().collation),
                                  *field, *literal});
    if (!same) return std::unexpected(std::move(same.error()));
    return node_of(node::Filter{input, *same});
  }

  // A check that every row of `input` breaks.
  std::expected<ir::id::PlanId, ODataError> fail_on_rows(ir::id::PlanId input, const char* code,
                                                         const std::string& target, std::string message) {
    auto never = add(expr::Literal{Value::boolean(false)});
    if (!never) return std::unexpected(std::move(never.error()));
    ir::plan::CheckRule rule;
    rule.name = SharedStr(code);
    rule.code = SharedStr(code);
    rule.kind = ir::plan::CheckKind::Invalid;
    // A row passes a rule when this expression is true. With a constant false, the arrival of a
    // row is itself the failure, and the filters before it carry the whole condition.
    rule.when = *never;
    rule.target = SharedStr(target);
    rule.message = SharedStr(std::move(message));
    return node_of(node::Check{input, {std::move(rule)}, std::nullopt});
  }

  // The plan as a member after the write; it writes nothing itself.
  std::expected<void, ODataError> push(Planning& planning, ir::id::PlanId root, const std::string& prefix) && {
    // The plan is moved out here, which is why `push` is callable only on an rvalue: the CheckPlan
    // is spent afterwards.
    auto op = plan_member_with(engine, std::move(plan), root, nullptr, false);
    if (!op) return std::unexpected(std::move(op.error()));
    ir::group::GroupMember member;
    member.op = std::move(*op);
    auto index = planning.group.push(std::move(member), prefix, std::nullopt);
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
};

// A column that `stored` does not hold is treated as null, and a check keyed on null finds no rows
// and passes.
Value stored_or_null(const Stored& stored, const std::string& column) {
  const Value* v = stored.value(column);
  return v != nullptr ? *v : Value::null();
}

// The new parent a write gives the row in this hierarchy: none when the
// parent column is not written, or is written null or the root marker.
const Value* moved_into(const Hierarchy& h, const ValueList& assigned) {
  // The first assignment to the parent column decides. The result points into `assigned`, so it is
  // valid only as long as that list. Null and the root marker both make the row a top node, which
  // has no ancestors and so cannot close a cycle.
  for (const auto& [name, v] : assigned) {
    if (name.view() != h.parent) continue;
    if (v.is_null() || (h.root && values_equal(v, *h.root))) return nullptr;
    return &v;
  }
  return nullptr;
}

// Example: row 2 has parent 1, and row 1 is moved under 2. The walk up from 1 meets 2, then 1
// again, so the filter on key 1 keeps a row and the check fails. Had 1 moved under a top node 3,
// the walk would yield only 3 and the check would pass.
std::expected<void, ODataError> push_cycle_check(const Engine& engine, Planning& planning, const EntitySet& set,
                                                 const Hierarchy& h, const Value& node_key, const std::string& prefix) {
  CheckPlan p{engine, set, {}};
  auto rows = p.scan();
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto all = p.scan();
  if (!all) return std::unexpected(std::move(all.error()));
  // The traverse takes two inputs: the full scan it climbs through, and this second scan cut down
  // to the moved row, where it starts.
  auto moved = p.key_is(*all, h.node, node_key, h.node);
  if (!moved) return std::unexpected(std::move(moved.error()));
  std::optional<ir::id::ExprId> root;
  if (h.root) {
    auto marker = p.add(expr::Literal{*h.root});
    if (!marker) return std::unexpected(std::move(marker.error()));
    root = *marker;
  }
  ir::plan::TraverseSpec spec;
  spec.direction = ir::plan::TraverseDirection::Up;
  spec.key = SharedStr(h.node);
  spec.collation = set.text_collation(h.node, engine.config().collation);
  spec.parent = SharedStr(h.parent);
  spec.start_key = SharedStr(h.node);
  spec.output = SharedStr("$distance");
  // The start row itself is not an ancestor: it is found only through a cycle.
  spec.keep_start = false;
  auto ancestors = p.node_of(node::Traverse{*rows, *moved, root, std::move(spec)});
  if (!ancestors) return std::unexpected(std::move(ancestors.error()));
  // Ancestors other than the row itself are legitimate, so only a row carrying the moved row's own
  // key may reach the check.
  auto itself = p.key_is(*ancestors, h.node, node_key, h.node);
  if (!itself) return std::unexpected(std::move(itself.error()));
  auto check = p.fail_on_rows(
      *itself, "HierarchyCycle", h.parent,
      "moving this `" + set.name.str() + "` there would make it its own ancestor (`" + h.parent + "` forms a cycle)");
  if (!check) return std::unexpected(std::move(check.error()));
  return std::move(p).push(planning, *check, prefix);
}

}  // namespace

std::expected<void, ODataError> push_move_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                 const Stored& stored, const ValueList& assigned,
                                                 const std::string& prefix) {
  for (const Hierarchy& h : set.hierarchies) {
    if (moved_into(h, assigned) == nullptr) continue;
    // The walk starts from the key in `stored`, not from `assigned`. A set with two hierarchies
    // gets a check only for the one whose parent column is being changed.
    if (auto ok = push_cycle_check(engine, planning, set, h, stored_or_null(stored, h.node), prefix); !ok) return ok;
  }
  return {};
}

std::expected<void, ODataError> push_children_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const Stored& stored, const std::string& prefix) {
  // A cascading subtree goes with a delete by key, which pushed its levels
  // already; any other delete of such a node is refused before any check
  // is built.
  for (const Hierarchy& h : set.hierarchies) {
    if (set.writes.cascades(h.parent) && !planning.group.deleting_by_key) {
      return std::unexpected(ODataError::not_implemented(
          "`" + set.name.str() +
          "` declares a cascading delete of its subtrees, which only a delete of one entity by its key runs; "
          "delete the entity by key"));
    }
  }
  for (const Hierarchy& h : set.hierarchies) {
    // The loop above has returned for a cascading hierarchy unless the group deletes by key, so
    // here its subtree is already handled.
    if (set.writes.cascades(h.parent)) continue;
    CheckPlan p{engine, set, {}};
    auto rows = p.scan();
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The rows that still name the removed one as their parent.
    auto children = p.key_is(*rows, h.parent, stored_or_null(stored, h.node), h.node);
    if (!children) return std::unexpected(std::move(children.error()));
    // This runs after the delete, so a row that named itself as parent is already gone and does
    // not count as its own child.
    auto check = p.fail_on_rows(
        *children, "HierarchyHasChildren", h.parent,
        "this `" + set.name.str() + "` has children; a subtree is not deleted unless the model declares a cascade");
    if (!check) return std::unexpected(std::move(check.error()));
    if (auto ok = std::move(p).push(planning, *check, prefix); !ok) return ok;
  }
  return {};
}

// The checks above are each built around one node key taken from one stored row, which a write
// over many rows does not supply. The message names just the first hierarchy, even if the set has
// several.
std::expected<void, ODataError> refuse_set_based(const EntitySet& set) {
  if (set.hierarchies.empty()) return {};
  return std::unexpected(ODataError::not_implemented("a set-based write of `" + set.name.str() +
                                                     "`, a hierarchy over `" + set.hierarchies.front().parent +
                                                     "`, is not supported: a move or a delete checks one node"));
}

}  // namespace velid_webdata_odata::write::hierarchy
