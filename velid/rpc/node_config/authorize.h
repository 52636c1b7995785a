// Who may change the node configuration: only a caller the peer-to-peer
// transport authenticated, calling on its own behalf, whose enrollment
// credential grants "velid.config-admin". Without an enrollment lookup no
// caller can hold that role, so every change is refused; this node's own
// assembly never supplies one.
//
//   auto who = authorize(handle_lookup, ctx);   // the caller id, or 7 with the reason
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velid/error/error.h"
#include "velid/rpc/context.h"

namespace velid::rpc::node_config {

inline constexpr std::string_view kConfigAdminRole = "velid.config-admin";

// Knows the enrollment credentials of peers.
class EnrollmentLookup {
 public:
  virtual ~EnrollmentLookup() = default;
  // The attributes of the caller's enrollment credential; none without one.
  virtual std::optional<std::map<std::string, std::string>> credential_attributes(std::string_view caller) const = 0;
};

// The caller id of an authorised change, else an Rpc error with code 7.
std::expected<std::string, error::Error> authorize(const EnrollmentLookup* lookup, const context::CallContext& ctx);

}  // namespace velid::rpc::node_config
