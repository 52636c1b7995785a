// What a remote sign-in reads from outside: the first byte picks the reader,
// the rest is its input.
//
//   0  an ID token: parsed, then checked against an empty key set, which can
//      only answer NoMatchingKey
//   1  a JSON Web Key Set
//   2  a host policy: an accepted one names each provider once, and never
//      google beside velid
//   3  a stored grant's JSON: a record read back writes and reads the same
//   4  an edge bootstrap URL and the host-policy URL made from it
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/web/authz/grant.h"
#include "host/web/authz_oidc/http_source.h"
#include "host/web/authz_oidc/id_token.h"
#include "host/web/authz_oidc/provider.h"

namespace {

namespace oidc = tavric_host::authz_oidc;
namespace authz = tavric_host::authz;

void token(std::string_view text) {
  auto parsed = oidc::parse_token(text);
  if (!parsed) {
    const auto kind = parsed.error().kind;
    if (kind != oidc::OidcErrorKind::MalformedToken && kind != oidc::OidcErrorKind::UnsupportedAlg) std::abort();
    return;
  }
  const oidc::ProviderPolicy policy{"client", {}, oidc::Provider::Velid};
  auto checked =
      oidc::check(oidc::Provider::Velid, "https://login.example/api/realms/velid", policy, *parsed, {}, 1'800'000'000);
  if (checked || checked.error().kind != oidc::OidcErrorKind::NoMatchingKey) std::abort();
}

void host_policy(std::string_view text) {
  auto record = oidc::parse_host_policy(text);
  if (!record) return;
  const oidc::Issuers issuers{"https://accounts.example", "https://login.example/api/realms/velid"};
  auto policies = oidc::provider_policies(*record, issuers);
  if (!policies) return;
  bool google = false, velid = false;
  for (const auto& p : *policies) {
    bool& seen = p.provider == oidc::Provider::Velid ? velid : google;
    if (seen || p.client_id.empty()) std::abort();
    seen = true;
  }
  if (google && velid) std::abort();
}

void grant(std::string_view text) {
  auto record = authz::grant_from_json(text);
  if (!record) return;
  (void)record->validate();
  auto again = authz::grant_from_json(authz::grant_to_json(*record));
  if (!again || *again != *record || again->security_digest() != record->security_digest()) std::abort();
}

void bootstrap(std::string_view text) {
  (void)oidc::https_url(text);
  auto url = oidc::host_policy_url(text, "node-1");
  if (url && !oidc::https_url(*url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);  // NOLINT
  switch (data[0] % 5) {
    case 0: token(rest); break;
    case 1: (void)oidc::parse_jwks(rest); break;
    case 2: host_policy(rest); break;
    case 3: grant(rest); break;
    default: bootstrap(rest); break;
  }
  return 0;
}
