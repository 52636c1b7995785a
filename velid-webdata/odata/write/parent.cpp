// The check that the entity a nested write hangs under is still there, and
// still one the caller may update, when the group runs.
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace expr = ir::expr;
namespace policy = velid_webdata_rewrite::policy;

std::expected<ir::id::ExprId, ODataError> add(ir::plan::Plan& plan, expr::Expr e) {
  auto id = plan.expr(std::move(e));
  if (!id) return std::unexpected(error::from_build_error(id.error()));
  return *id;
}

std::expected<ir::id::PlanId, ODataError> add_node(ir::plan::Plan& plan, ir::plan::PlanNode n) {
  auto id = plan.add(std::move(n));
  if (!id) return std::unexpected(error::from_plan_build_error(id.error()));
  return *id;
}

}  // namespace

std::expected<void, ODataError> push_parent_exists(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const Stored& parent, const std::string& prefix) {
  if (planning.planned.parent_checked) return {};
  planning.planned.parent_checked = true;
  ir::plan::Plan plan;
  auto scan = add_node(plan, node::Scan{set.source_ref()});
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto keyed = cas::same_values(plan, set, parent.key(set.key), true);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  auto rows = add_node(plan, node::Filter{*scan, *keyed});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (const auto* p = engine.catalog().policy_of(set.name.view())) {
    auto decided = policy::decide(*p, set.source_ref(), policy::Operation::Update, planning.context, engine.catalog());
    if (!decided) return std::unexpected(engine::policy_error(decided.error()));
    auto restricted = policy::restrict_read_site(plan, *rows, *decided);
    if (!restricted) return std::unexpected(engine::policy_error(policy::PolicyError::rewrite(restricted.error())));
    rows = *restricted;
  }
  ir::plan::Measure count;
  count.name = SharedStr("n");
  auto counted = add_node(plan, node::Aggregate{*rows, {}, {std::move(count)}});
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto n = add(plan, expr::Field{std::nullopt, {SharedStr("n")}});
  auto zero = add(plan, expr::Literal{Value::int64(0)});
  if (!n || !zero) return std::unexpected(!n ? std::move(n.error()) : std::move(zero.error()));
  auto found = add(plan, expr::Compare{expr::CompareOp::Gt, std::nullopt, *n, *zero});
  if (!found) return std::unexpected(std::move(found.error()));
  ir::plan::CheckRule rule;
  rule.name = SharedStr("parentExists");
  rule.code = SharedStr("NotFound");
  rule.kind = ir::plan::CheckKind::Invalid;
  rule.when = *found;
  auto root = add_node(plan, node::Check{*counted, {std::move(rule)}, std::nullopt});
  if (!root) return std::unexpected(std::move(root.error()));
  ir::group::GroupMember member;
  member.op.graph.fragments.push_back({std::move(plan), set.backend, {}, *root, std::nullopt});
  member.op.graph.output = ir::fragment::FragmentId{0};
  auto index = planning.group.push(std::move(member), prefix, std::nullopt);
  if (!index) return std::unexpected(std::move(index.error()));
  return {};
}

}  // namespace velid_webdata_odata::write
