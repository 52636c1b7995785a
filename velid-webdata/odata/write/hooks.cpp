// The hooks' answers when an embedder overrides nothing, and the check
// members their `write_checks` adds around a planned write.
#include "velid-webdata/odata/write/hooks.h"

#include <algorithm>
#include <string>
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
    ir::group::GroupMember member;
    member.bindings = std::move(*bindings);
    member.op.graph.fragments.push_back({std::move(check.plan), set.backend, {}, check.root, std::nullopt});
    member.op.graph.output = ir::fragment::FragmentId{0};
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
