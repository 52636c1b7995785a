// Checks that an entity a write depends on is still there when the group
// runs: the parent a nested write hangs under (still one the caller may
// update), an entity a delta links, an ETag the request matched.
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/bind.h"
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

// A member counting the rows of `set` that hold `values` (the key, with the
// ETag's columns when they are held too) as the caller's decision for `op`
// lets them through (every row without `op`); none fails the group with
// the rule, or with `exactly` any other count than that.
std::expected<void, ODataError> push_row_check(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const ValueList& values, std::optional<policy::Operation> op,
                                               ir::plan::CheckRule rule, const std::string& prefix,
                                               std::optional<std::int64_t> exactly = std::nullopt) {
  ir::plan::Plan plan;
  auto scan = add_node(plan, node::Scan{set.source_ref()});
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto keyed = cas::same_values(plan, set, values, true);
  if (!keyed) return std::unexpected(std::move(keyed.error()));
  auto rows = add_node(plan, node::Filter{*scan, *keyed});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (const auto* p = op ? engine.catalog().policy_of(set.name.view()) : nullptr) {
    auto decided = policy::decide(*p, set.source_ref(), *op, planning.context, engine.catalog());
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
  auto zero = add(plan, expr::Literal{Value::int64(exactly.value_or(0))});
  if (!n || !zero) return std::unexpected(!n ? std::move(n.error()) : std::move(zero.error()));
  const auto compared = exactly ? expr::CompareOp::Eq : expr::CompareOp::Gt;
  auto found = add(plan, expr::Compare{compared, std::nullopt, *n, *zero});
  if (!found) return std::unexpected(std::move(found.error()));
  rule.kind = ir::plan::CheckKind::Invalid;
  rule.when = *found;
  auto root = add_node(plan, node::Check{*counted, {std::move(rule)}, std::nullopt});
  if (!root) return std::unexpected(std::move(root.error()));
  // Its rows were held to the caller's decision above, or must all be seen.
  auto planned_op = plan_member_with(engine, std::move(plan), *root, nullptr, false);
  if (!planned_op) return std::unexpected(std::move(planned_op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*planned_op);
  auto index = planning.group.push(std::move(member), prefix, std::nullopt);
  if (!index) return std::unexpected(std::move(index.error()));
  return {};
}

}  // namespace

namespace rules {

// The rows a parent check may see, set by set.
class ParentRows final : public velid_webdata_rewrite::model::RowRestrictions {
 public:
  ParentRows(const Engine& engine, std::string_view parent, const policy::Context& context);
  velid_webdata_rewrite::model::RowVisibility visible(const ir::source::SourceRef& source) const override;

 private:
  const Engine& engine_;
  std::string_view parent_;
  const policy::Context& context_;
};

ParentRows::ParentRows(const Engine& engine, std::string_view parent, const policy::Context& context)
    : engine_(engine), parent_(parent), context_(context) {}

// The parent is seen as the caller could update it; any other set the check
// reaches as the caller may read it. A refused decision hides every row:
// the check then fails as if the parent were gone.
velid_webdata_rewrite::model::RowVisibility ParentRows::visible(const ir::source::SourceRef& source) const {
  using Visibility = velid_webdata_rewrite::model::RowVisibility;
  const EntitySet* set = engine_.catalog().by_source(source);
  if (set == nullptr) return {};
  const auto op = set->name.view() == parent_ ? policy::Operation::Update : policy::Operation::Fetch;
  auto decision = write_decision(engine_, *set, op, context_);
  if (!decision) return {Visibility::Kind::Nothing, {}};
  if (!*decision || (*decision)->restrictions.empty()) return {};
  return {Visibility::Kind::Restricted, std::move((*decision)->restrictions)};
}

}  // namespace rules

std::expected<void, ODataError> push_parent_exists(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const Stored& parent, const std::string& prefix) {
  if (planning.planned.parent_checked) return {};
  planning.planned.parent_checked = true;
  velid_webdata_rewrite::model::NamedValues key;
  for (auto& [name, value] : parent.key(set.key)) key.emplace_back(name.str(), std::move(value));
  const rules::ParentRows rows(engine, set.name.view(), planning.context);
  auto check = velid_webdata_rewrite::bind::parent_exists(set.source_ref(), key, "parentExists", "NotFound",
                                                          ir::plan::CheckKind::Invalid, engine.catalog(), rows);
  if (!check) return std::unexpected(ODataError::bug("building the parent check: " + check.error().message()));
  // The parent's rows are held to the caller's rights by the check itself.
  auto op = plan_member_with(engine, std::move(check->first), check->second, nullptr, false);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  auto index = planning.group.push(std::move(member), prefix, std::nullopt);
  if (!index) return std::unexpected(std::move(index.error()));
  return {};
}

std::expected<void, ODataError> push_entity_exists(const Engine& engine, Planning& planning, const EntitySet& set,
                                                   const Stored& entity, std::string message,
                                                   const std::string& prefix) {
  ir::plan::CheckRule rule;
  rule.name = SharedStr("entityExists");
  rule.code = SharedStr("NotFound");
  rule.message = SharedStr(std::move(message));
  return push_row_check(engine, planning, set, entity.key(set.key), policy::Operation::Update, std::move(rule), prefix);
}

std::expected<void, ODataError> push_etag_unchanged(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const Stored& entity, const std::string& prefix) {
  const auto tokens = set.token_columns();
  if (!tokens) return {};
  ValueList held = entity.key(set.key);
  for (auto& pair : entity.key(*tokens)) held.push_back(std::move(pair));
  ir::plan::CheckRule rule;
  rule.name = SharedStr("etagUnchanged");
  rule.code = SharedStr("ETagChanged");
  return push_row_check(engine, planning, set, held, policy::Operation::Fetch, std::move(rule), prefix);
}

std::expected<void, ODataError> push_unreferenced(const Engine& engine, Planning& planning, const EntitySet& table,
                                                  const ValueList& values, std::string message) {
  ir::plan::CheckRule rule;
  rule.name = SharedStr("keyUnreferenced");
  rule.code = SharedStr("KeyReferenced");
  rule.message = SharedStr(std::move(message));
  return push_row_check(engine, planning, table, values, std::nullopt, std::move(rule), "", 0);
}

std::expected<void, ODataError> push_count_unchanged(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const ValueList& values, std::int64_t count) {
  ir::plan::CheckRule rule;
  rule.name = SharedStr("fileUnchanged");
  rule.code = SharedStr("FileChanged");
  rule.message = SharedStr("the file changed while this request was planned; send it again");
  return push_row_check(engine, planning, set, values, std::nullopt, std::move(rule), "", count);
}

}  // namespace velid_webdata_odata::write
