/*
 * Splits the role attribute into a set on each call that lists roles, then tests those roles
 * against it. A missing attribute gives an empty set, so a requirement that lists any role is
 * refused. Nothing is kept between calls.
 */
#include "velid-transport-core/contract/capability.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace velid_transport_core::contract {

namespace {

std::set<std::string, std::less<>> caller_roles(const std::map<std::string, std::string>& attrs) {
  std::set<std::string, std::less<>> roles;
  auto it = attrs.find(std::string(kRoleAttribute));
  if (it == attrs.end()) return roles;
  std::string_view rest = it->second;
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    const auto first = piece.find_first_not_of(kBlank);
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(kBlank) - first + 1);
      roles.emplace(piece);
    }
    // The last piece has no comma after it. This test must come before the advance: npos + 1 wraps
    // to 0, which would remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return roles;
}

}  // namespace

bool evaluate_capability(const CapabilityRequirement& req, const std::map<std::string, std::string>& attrs) {
  if (req.roles.empty()) return true;
  const auto held = caller_roles(attrs);
  auto has = [&](const std::string& r) { return held.contains(r); };
  switch (req.kind) {
    // front() needs a non-empty list, which the early return above guarantees.
    case CapabilityKind::Role: return has(req.roles.front());
    case CapabilityKind::AnyOf: return std::ranges::any_of(req.roles, has);
    case CapabilityKind::AllOf: return std::ranges::all_of(req.roles, has);
  }
  return false;  // a kind outside the three allows nobody
}

}  // namespace velid_transport_core::contract
