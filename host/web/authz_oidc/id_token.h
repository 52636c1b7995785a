// ID-token checks as OpenID Connect Core asks for them, for one provider
// under one policy with a key set already in hand.
//
//   auto parsed = parse_token(token);               // MalformedToken, UnsupportedAlg
//   auto claims = check(provider, issuer, policy, *parsed, keys, now_unix);
//
// RS256 is the only algorithm; the signature is checked before any claim is
// believed. Times have no leeway: exp must be later than now, iat within
// [now - 600, now + 120].
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/authz_oidc/http_source.h"
#include "host/web/authz_oidc/provider.h"

namespace tavric_host::authz_oidc {

enum class OidcErrorKind : std::uint8_t {
  UnknownProvider,
  PolicyUnavailable,
  MalformedToken,
  UnsupportedAlg,
  SignatureInvalid,
  NoMatchingKey,
  IssuerMismatch,
  AudienceMismatch,
  Expired,
  StaleOrFutureIssuedAt,
  NonceMissing,
  EmailUnverified,
  AzpUntrusted,
  JwksFetch,
  Other,
};

struct OidcError {
  OidcErrorKind kind = OidcErrorKind::Other;
  std::string text;  // JwksFetch and Other only
  friend bool operator==(const OidcError&, const OidcError&) = default;
  // "NonceMissing", "JwksFetch(\"…\")"
  std::string debug() const;
};

struct VerifiedClaims {
  std::optional<std::int64_t> passkey_verified_at_unix;
  std::string provider;
  std::string issuer;
  std::string subject;
  std::string nonce;
  std::string email;
  std::int64_t expires_at_unix = 0;
  friend bool operator==(const VerifiedClaims&, const VerifiedClaims&) = default;
};

inline constexpr std::int64_t kIatFutureSecs = 120;
inline constexpr std::int64_t kIatPastSecs = 600;

// A compact JWS signed with RS256, split and decoded once; its claims are
// read only after `check` has verified the signature over `signing_input`.
struct IdToken {
  std::string signing_input;       // the header and payload parts as signed
  std::optional<std::string> kid;  // the header's key id
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> signature;
};

std::expected<IdToken, OidcError> parse_token(std::string_view token);

std::expected<VerifiedClaims, OidcError> check(Provider provider, const std::string& issuer,
                                               const ProviderPolicy& policy, const IdToken& token, const KeySet& keys,
                                               std::uint64_t now_unix);

}  // namespace tavric_host::authz_oidc
