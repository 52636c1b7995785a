// The server's identity policy: the trusted token issuers and token limits
// (`IdentitySettings`, checked by `validate` before they take effect), the
// hot-swappable holder the dispatcher reads them through (`LiveIdentity`),
// and what becomes of a call carrying "velid-on-behalf-of" (a gateway
// forwarding a call for another principal). No verifier of forwarded tokens
// exists here, so such a call always ends in a refusal whose wording says why.
//
//   if (auto bad = settings.validate()) return *bad;   // the first failure
//   live.store(settings);
//   auto r = identity::resolve(live.policy(), header, !transport_authenticated, actor, attrs);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/watch.h"
#include "velid-transport-core/envelope/envelope.h"

namespace velid::rpc::identity {

using velid_transport_core::envelope::RpcStatus;
using velid_transport_core::envelope::StreamHeader;
using Attributes = std::map<std::string, std::string>;

inline constexpr std::string_view kOnBehalfOf = "velid-on-behalf-of";
inline constexpr std::string_view kRoleKey = "velid.role";
inline constexpr std::string_view kGatewayRole = "velid.gateway";

// One identity provider whose tokens may be accepted.
struct TrustedIssuer {
  std::string iss;
  std::vector<std::string> audiences;
  std::optional<std::string> roles_claim;
  std::map<std::string, std::string> role_map;  // claim value -> granted role
  std::uint64_t max_token_lifetime_secs = 3600;
};

struct IdentitySettings {
  std::vector<TrustedIssuer> trusted_issuers;
  std::uint64_t edge_token_max_lifetime_secs = 300;
  std::uint64_t clock_leeway_secs = 60;
  std::uint64_t max_key_set_age_secs = 172'800;
  bool accept_on_behalf_of = false;

  // None when valid; otherwise the first failure's text.
  std::optional<std::string> validate() const;
};

// "{label} is empty", "{label} contains a control character",
// "{label} is longer than {limit} bytes"; none when the text passes.
std::optional<std::string> check_text(std::string_view label, std::string_view value, std::size_t limit);

// What a verified forwarded identity would give; nothing here makes one.
struct ForwardedIdentity {
  std::vector<std::string> roles;
  std::string principal;  // "iss|sub"
  // "velid.role" = the roles joined by ",", or an empty map.
  Attributes attributes() const;
};

class LiveIdentity {
 public:
  LiveIdentity();
  IdentitySettings load() const;
  // Replaces the settings, then advances the version and wakes waiters.
  void store(IdentitySettings settings);
  // The settings only when they accept on-behalf-of calls.
  std::shared_ptr<const IdentitySettings> policy() const;
  platform::runtime::watch::Receiver<std::uint64_t> subscribe() const { return changes_.second; }

 private:
  std::atomic<std::shared_ptr<const IdentitySettings>> current_;
  std::pair<platform::runtime::watch::Sender<std::uint64_t>, platform::runtime::watch::Receiver<std::uint64_t>>
      changes_;
  std::atomic<std::uint64_t> version_{0};
};

// No forwarded identity (monostate), one, or the refusal.
using Resolution = std::variant<std::monostate, std::shared_ptr<const ForwardedIdentity>, RpcStatus>;
Resolution resolve(const std::shared_ptr<const IdentitySettings>& policy, const StreamHeader& header,
                   bool unauthenticated_transport, std::string_view actor, const Attributes& attributes);

// The role list without empty parts and without "velid.gateway".
std::string without_gateway_role(std::string_view roles);
// The parts of a role list, trimmed, empty ones dropped.
std::vector<std::string> split_roles(std::string_view roles);

}  // namespace velid::rpc::identity
