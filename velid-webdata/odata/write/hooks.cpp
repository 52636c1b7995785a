// The hooks' answers when an embedder overrides nothing, and the check
// members their `write_checks` adds around a planned write.
#include "velid-webdata/odata/write/hooks.h"

#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/stored.h"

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

std::expected<AfterChecks, ODataError> push_hook_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                        const WriteModel& write, const std::string& prefix) {
  AfterChecks after;
  const WriteHooks* hooks = engine.write_hooks();
  if (hooks == nullptr) return after;
  if (hooks->has_rule_checks(set, write.operation)) planning.group.serializable = true;
  auto checks = hooks->write_checks(engine.catalog(), write, planning.context);
  if (!checks) return std::unexpected(std::move(checks.error()));
  for (WriteCheck& check : *checks) {
    ir::group::GroupMember member;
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
