// The host policy the edge publishes for each host: which OpenID Connect
// issuers the host may accept for remote sign-in, and under which client id.
// This is the document's reader; the sign-in verifier's `provider_policies`
// decides whether the values are acceptable.
//
//   {"version":1,"oidc":[{"issuer":"https://accounts.google.com","client_id":"c"}]}
//   [1,[["https://accounts.google.com","c"]]]          // the positional form
//
// Object keys are exact and may come in any order; unknown keys are skipped,
// a repeated key fails ("duplicate field `oidc`"), an absent one fails
// ("missing field `version`", checked before `oidc`). Errors name the line
// and column.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavric_saas_rpc {

struct OidcIssuerPolicy {
  std::string issuer;
  std::string client_id;
  bool operator==(const OidcIssuerPolicy&) const = default;
};

struct HostPolicy {
  std::uint32_t version = 0;
  std::vector<OidcIssuerPolicy> oidc;
  bool operator==(const HostPolicy&) const = default;
};

// Exactly one JSON value (white space around it at most), nested at most
// 128 levels, read whole or not at all.
std::expected<HostPolicy, std::string> read_host_policy(std::string_view body);

}  // namespace tavric_saas_rpc
