#include "velid/rpc/node_config/authorize.h"

#include <cstdint>

namespace velid::rpc::node_config {
namespace {

constexpr std::int32_t kPermissionDenied = 7;

std::unexpected<error::Error> deny(std::string message) {
  return std::unexpected(error::Error::rpc(kPermissionDenied, std::move(message)));
}

// Unicode white space as UTF-8: ASCII space and controls, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0U; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: find the last non-space start by scanning forward.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = space_at(s, i);
    if (n == 0) {
      ++i;
      end = i;
      while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
      i = end;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

bool grants_config_admin(std::string_view roles) {
  while (true) {
    const std::size_t comma = roles.find(',');
    if (trim_unicode(roles.substr(0, comma)) == kConfigAdminRole) return true;
    if (comma == std::string_view::npos) return false;
    roles.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<std::string, error::Error> authorize(const EnrollmentLookup* lookup, const context::CallContext& ctx) {
  if (lookup == nullptr) {
    return deny(
        "this node has no Enrollment, so no peer can hold velid.config-admin: it accepts no configuration changes");
  }
  if (ctx.forwarded() != nullptr) return deny("configuration changes are not accepted on behalf of a user");
  if (ctx.admission() != nullptr && ctx.admission()->external) {
    return deny("configuration changes need a caller authenticated by the peer-to-peer transport");
  }
  const std::string& caller = ctx.caller();
  const auto attributes = lookup->credential_attributes(caller);
  if (attributes) {
    const auto role = attributes->find("velid.role");
    if (role != attributes->end() && grants_config_admin(role->second)) return caller;
  }
  return deny("the caller's Enrollment credential does not grant velid.config-admin");
}

}  // namespace velid::rpc::node_config
