// The two identity providers a remote viewer may sign in with, their issuer
// identifiers, and the edge's host policy that says which of them this host
// trusts and with which client id.
//
//   auto url = host_policy_url("https://edge.example/_velid/node.json", node_id);
//   // https://edge.example/_velid/host-policy.json?host=<node id>
//   auto policies = provider_policies(record, issuers);   // a policy naming velid keeps only velid
//
// Issuers are compared byte for byte everywhere (policy, discovery, token).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavric-saas-rpc/host_policy.h"

namespace tavric_host::authz_oidc {

enum class Provider : std::uint8_t { Google = 0, Velid = 1 };

std::string_view name_of(Provider provider) noexcept;  // "google", "velid"
std::optional<Provider> provider_named(std::string_view name) noexcept;

// The issuer identifier of each provider. The product's are settings of the
// build (`built_in_issuers`); tests pass a loopback issuer of their own.
struct Issuers {
  std::string google;
  std::string velid;
  const std::string& of(Provider provider) const { return provider == Provider::Velid ? velid : google; }
};
Issuers built_in_issuers();

struct ProviderPolicy {
  std::string client_id;
  std::vector<std::string> trusted_azp;
  Provider provider = Provider::Google;
  friend bool operator==(const ProviderPolicy&, const ProviderPolicy&) = default;
};

// The host policy record as the edge serves it: {"version":1,"oidc":[{"issuer":..,"client_id":..}]},
// read strictly (tavric-saas-rpc/host_policy.h).
using HostPolicyEntry = tavric_saas_rpc::OidcIssuerPolicy;
using HostPolicy = tavric_saas_rpc::HostPolicy;
std::expected<HostPolicy, std::string> parse_host_policy(std::string_view json);

// The whole policy or an error; see the header comment for the rules.
std::expected<std::vector<ProviderPolicy>, std::string> provider_policies(const HostPolicy& policy,
                                                                          const Issuers& issuers);

// The text when it is an https URL with a host and no user, password or
// fragment: "expected an HTTPS URL without credentials or a fragment".
std::expected<std::string, std::string> https_url(std::string_view text);

// The bootstrap URL's origin with the path "/_velid/host-policy.json" and the
// one query pair host=<node id>.
std::expected<std::string, std::string> host_policy_url(std::string_view bootstrap_url, std::string_view node_id);

}  // namespace tavric_host::authz_oidc
