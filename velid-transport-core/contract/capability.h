// Capability requirements decided against a caller's attributes. The roles
// a caller holds are the comma-separated pieces of its "velid.role"
// attribute, trimmed, empty pieces dropped; roles compare exactly.
//
//   evaluate_capability({.roles = {"admin", "ops"}, .kind = CapabilityKind::Role},
//                       {{"velid.role", " admin , x,"}}) == true;   // Role reads the first listed role only
//
// A requirement that lists no roles allows every caller, whatever its kind.
#pragma once

#include <map>
#include <string>

#include "velid-transport-core/contract/model.h"

namespace velid_transport_core::contract {

inline constexpr std::string_view kRoleAttribute = "velid.role";

bool evaluate_capability(const CapabilityRequirement& req, const std::map<std::string, std::string>& attrs);

}  // namespace velid_transport_core::contract
