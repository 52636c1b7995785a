// The hooks' answers when an embedder overrides nothing, and the check
// members their `write_checks` adds around a planned write.
#include "velid-webdata/odata/write/hooks.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/enforce.h"

namespace velid_webdata_odata::write {

std::vector<LockedField> WriteHooks::locked_fields(const EntitySet& /*set*/, const Row& /*stored*/,
                                                   const Context& /*ctx*/) const {
  return {};
}

std::vector<std::string> WriteHooks::hidden_fields(const EntitySet& /*set*/, const Row& /*stored*/,
                                                   const Context& /*ctx*/) const {
  return {};
}

std::vector<error::ErrorDetail> WriteHooks::check_values(const EntitySet& /*set*/, Operation /*op*/,
                                                         const Row* /*stored*/, const Row& /*merged*/,
                                                         const Context& /*ctx*/) const {
  return {};
}

bool WriteHooks::has_rule_checks(const EntitySet& /*set*/, Operation /*op*/) const { return false; }

bool WriteHooks::requires_read_first(const EntitySet& /*set*/, Operation /*op*/) const { return false; }

std::expected<std::vector<WriteCheck>, error::ODataError> WriteHooks::write_checks(
    const velid_webdata_catalog::service_catalog::ServiceCatalog& /*catalog*/, const WriteModel& /*write*/,
    const Context& /*ctx*/) const {
  return std::vector<WriteCheck>{};
}

bool hooked_rule_checks(const Engine& engine, const EntitySet& set, velid_webdata_rewrite::policy::Operation op) {
  const WriteHooks* hooks = engine.write_hooks();
  return hooks != nullptr && hooks->has_rule_checks(set, op);
}

namespace {

// The check's bindings of the values earlier members' rows supply: each
// takes a slot, and the check's cells of that submitted column ("s.{name}"
// in its Values nodes) read the slot when the group runs.
std::expected<std::vector<ir::group::MemberBinding>, ODataError> bind_links(const Engine& engine, Planning& planning,
                                                                            const EntitySet& set, WriteCheck& check,
                                                                            const Links& linked) {
  std::vector<ir::group::MemberBinding> out;
  const auto decls = engine.catalog().columns(set);
  for (const auto& [name, link] : linked) {
    const auto* created = std::get_if<Created>(&link);
    if (created == nullptr) continue;
    const auto decl = std::find_if(decls.begin(), decls.end(), [&](const auto& d) { return d.name == name; });
    if (decl == decls.end()) {
      return std::unexpected(ODataError::bug("`" + name.str() + "` is not a column of `" + set.name.str() + "`"));
    }
    const std::uint32_t slot = kSlotBase + planning.group.next_slot++;
    auto bound = velid_webdata_rewrite::enforce::bind_submitted_param(check.plan, name.view(), slot, decl->type);
    if (!bound) return std::unexpected(ODataError::bug("binding a rule check: " + bound.error().message()));
    if (*bound != 0) out.push_back({created->column, slot, created->member});
  }
  if (check.after && !out.empty()) {
    return std::unexpected(ODataError::bug("a check after a write binds a value of an earlier member"));
  }
  return out;
}

// The one value every cell of `column` holds in the plan's Values nodes;
// none when the plan has no such cell, when a cell is not a literal (a link
// already binds it) or when the cells differ (rows written together that
// submit different values).
std::optional<Value> one_cell(const ir::plan::Plan& plan, std::string_view column) {
  std::optional<Value> cell;
  for (const auto& node : plan.nodes()) {
    const auto* values = node.get<ir::plan::node::Values>();
    if (values == nullptr) continue;
    const auto at = std::find_if(values->columns.begin(), values->columns.end(),
                                 [&](const auto& c) { return c.name.view() == column; });
    if (at == values->columns.end()) continue;
    const auto pos = static_cast<std::size_t>(at - values->columns.begin());
    for (const auto& row : values->rows) {
      if (pos >= row.size()) return std::nullopt;
      const auto* literal = plan.arena().get(row[pos]).get<ir::expr::Literal>();
      if (literal == nullptr || (cell && !(*cell == literal->value))) return std::nullopt;
      cell = literal->value;
    }
  }
  return cell;
}

// The other values the write submits, each read by the check from a
// parameter its member carries (a slot of its own), so the check's plan does
// not depend on them. A value that one parameter cannot stand for keeps its
// literal cells (`one_cell`).
std::expected<std::vector<std::pair<ir::id::ParamId, Value>>, ODataError> bind_values(
    const Engine& engine, Planning& planning, const EntitySet& set, WriteCheck& check, const WriteModel& write) {
  std::vector<std::pair<ir::id::ParamId, Value>> out;
  const auto decls = engine.catalog().columns(set);
  std::vector<std::string_view> seen;
  for (const ValueList& row : write.rows) {
    for (const auto& [name, value] : row) {
      if (std::find(seen.begin(), seen.end(), name.view()) != seen.end()) continue;
      seen.push_back(name.view());
      const auto decl = std::find_if(decls.begin(), decls.end(), [&](const auto& d) { return d.name == name; });
      if (decl == decls.end()) continue;
      auto cell = one_cell(check.plan, "s." + name.str());
      if (!cell) continue;
      const std::uint32_t slot = kSlotBase + planning.group.next_slot++;
      auto bound = velid_webdata_rewrite::enforce::bind_submitted_param(check.plan, name.view(), slot, decl->type);
      if (!bound) return std::unexpected(ODataError::bug("binding a rule check: " + bound.error().message()));
      if (*bound != 0) out.emplace_back(ir::id::ParamId{slot}, std::move(*cell));
    }
  }
  return out;
}

}  // namespace

std::expected<AfterChecks, ODataError> push_hook_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                        const WriteModel& write, const std::string& prefix,
                                                        const Links& linked) {
  AfterChecks after;
  const WriteHooks* hooks = engine.write_hooks();
  if (hooks == nullptr) return after;
  if (hooks->has_rule_checks(set, write.operation)) planning.group.serializable = true;
  auto checks = hooks->write_checks(engine.catalog(), write, planning.context);
  if (!checks) return std::unexpected(std::move(checks.error()));
  for (WriteCheck& check : *checks) {
    auto bindings = bind_links(engine, planning, set, check, linked);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    auto parameters = bind_values(engine, planning, set, check, write);
    if (!parameters) return std::unexpected(std::move(parameters.error()));
    auto op = plan_member_with(engine, std::move(check.plan), check.root, nullptr, false);
    if (!op) return std::unexpected(std::move(op.error()));
    ir::group::GroupMember member;
    member.bindings = std::move(*bindings);
    member.parameters = std::move(*parameters);
    member.op = std::move(*op);
    if (check.after) {
      after.members.push_back(std::move(member));
      continue;
    }
    auto index = planning.group.push(std::move(member), prefix, std::nullopt);
    if (!index) return std::unexpected(std::move(index.error()));
  }
  return after;
}

std::expected<void, ODataError> push_after(Planning& planning, AfterChecks after, const std::string& prefix) {
  for (auto& member : after.members) {
    auto index = planning.group.push(std::move(member), prefix, std::nullopt);
    if (!index) return std::unexpected(std::move(index.error()));
  }
  return {};
}

}  // namespace velid_webdata_odata::write
