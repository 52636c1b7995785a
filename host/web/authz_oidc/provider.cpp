/*
 * Maps the edge's host policy record to the providers this host accepts, and builds the URL that
 * record is downloaded from. EdgePolicy::refresh_once calls host_policy_url, parse_host_policy and
 * provider_policies in that order, and an error in any of them leaves the host without a policy.
 * The functions keep no state.
 */
#include "host/web/authz_oidc/provider.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#ifndef TAVRIC_GOOGLE_ISSUER
// Used when the build sets no issuer of its own. The text must match the issuer's identifier
// exactly, down to a trailing slash.
#define TAVRIC_GOOGLE_ISSUER "https://accounts.google.com"
#endif
#ifndef TAVRIC_VELID_ISSUER
#define TAVRIC_VELID_ISSUER "https://login.velid.cloud/api/realms/velid"
#endif

namespace tavric_host::authz_oidc {
namespace {

constexpr std::string_view kUrlRule = "expected an HTTPS URL without credentials or a fragment";
constexpr std::string_view kWhitespace = " \t\r\n\f\v";

}  // namespace

std::string_view name_of(Provider provider) noexcept { return provider == Provider::Velid ? "velid" : "google"; }

std::optional<Provider> provider_named(std::string_view name) noexcept {
  if (name == "velid") return Provider::Velid;
  if (name == "google") return Provider::Google;
  return std::nullopt;
}

Issuers built_in_issuers() { return Issuers{TAVRIC_GOOGLE_ISSUER, TAVRIC_VELID_ISSUER}; }

std::expected<HostPolicy, std::string> parse_host_policy(std::string_view json) {
  return tavric_saas_rpc::read_host_policy(json);
}

std::expected<std::vector<ProviderPolicy>, std::string> provider_policies(const HostPolicy& policy,
                                                                          const Issuers& issuers) {
  if (policy.version != 1) return std::unexpected(std::string("unsupported host policy version"));
  std::vector<ProviderPolicy> accepted;
  // One bad entry rejects the whole record, so a partly understood policy does not take effect.
  for (const auto& entry : policy.oidc) {
    std::optional<Provider> provider;
    if (entry.issuer == issuers.velid) {
      provider = Provider::Velid;
    } else if (entry.issuer == issuers.google) {
      provider = Provider::Google;
    } else {
      return std::unexpected(std::string("unsupported issuer in host policy"));
    }
    const std::string& id = entry.client_id;
    const auto first = id.find_first_not_of(kWhitespace);
    const auto last = id.find_last_not_of(kWhitespace);
    // Rejects rather than trims: for "abc " the last non-blank is at 2 while the size less one is
    // 3. An id of blanks alone has no first non-blank and fails as well.
    if (id.empty() || first != 0 || last != id.size() - 1) {
      return std::unexpected(std::string("invalid client ID in host policy"));
    }
    for (const auto& seen : accepted) {
      if (seen.provider == *provider) return std::unexpected(std::string("duplicate issuer in host policy"));
    }
    // The list of trusted azp values is left empty, so with a policy from the edge a token's azp
    // must equal the client id.
    accepted.push_back(ProviderPolicy{id, {}, *provider});
  }
  const bool names_velid =
      std::ranges::any_of(accepted, [](const ProviderPolicy& p) { return p.provider == Provider::Velid; });
  // Runs after the loop, so a faulty or duplicate Google entry still fails the record even when
  // Velid is named. A record with both ends up with Velid alone.
  if (names_velid) std::erase_if(accepted, [](const ProviderPolicy& p) { return p.provider == Provider::Google; });
  return accepted;
}

// Returns the caller's text unchanged rather than a normalised form.
std::expected<std::string, std::string> https_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const auto& url = *parsed;
  if (url.scheme() != "https" || !url.has_authority() || url.encoded_host().empty() || url.has_userinfo() ||
      url.has_fragment()) {
    return std::unexpected(std::string(kUrlRule));
  }
  return std::string(text);
}

std::expected<std::string, std::string> host_policy_url(std::string_view bootstrap_url, std::string_view node_id) {
  auto valid = https_url(bootstrap_url);
  if (!valid) return std::unexpected("invalid edge bootstrap URL for host policy: " + valid.error());
  // https_url has already parsed this same text, so the result can be dereferenced without a test.
  // The url object owns a copy that can be edited.
  boost::urls::url url(*boost::urls::parse_uri(bootstrap_url));
  url.set_path("/_velid/host-policy.json");
  // The old query goes first so that host is the only pair. Appending through params escapes the
  // node id, so an "&" in it cannot start a second pair.
  url.remove_query();
  url.params().append({"host", node_id});
  return std::string(url.buffer());
}

}  // namespace tavric_host::authz_oidc
