/*
 * Rewrites the role list kept as comma-joined text in an attribute map, and builds a foreign
 * caller's attributes on top of that rewrite, so runtime roles found in the granted data are
 * dropped.
 */
#include "velid/rpc/admission.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velid/rpc/identity.h"

namespace velid::rpc::admission {

void set_runtime_role(Attributes& attributes, std::optional<std::string_view> role) {
  const std::string key(identity::kRoleKey);
  std::vector<std::string> parts;
  if (auto it = attributes.find(key); it != attributes.end()) {
    for (std::string& r : identity::split_roles(it->second)) {
      if (r != kInternal && r != kExternal) parts.push_back(std::move(r));
    }
  }
  if (role) parts.emplace_back(*role);
  if (parts.empty()) {
    attributes.erase(key);
  } else {
    attributes[key] = fmt::format("{}", fmt::join(parts, ","));
  }
}

Attributes CallerAdmission::foreign_attributes() const {
  Attributes out;
  if (granted) {
    for (const auto& [k, v] : granted->attributes) out[k] = v;
    // Granted roles replace a role entry copied from the granted attributes; an empty list leaves
    // that entry standing.
    if (!granted->roles.empty())
      out[std::string(identity::kRoleKey)] = fmt::format("{}", fmt::join(granted->roles, ","));
  }
  set_runtime_role(out, kExternal);
  return out;
}

}  // namespace velid::rpc::admission
