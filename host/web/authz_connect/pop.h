// The viewer's proof of possession: its P-256 public key as a JWK, the
// key's RFC 7638 thumbprint, and the check that a signature over a
// capability's transcript was made with the key the grant names.
//
//   PopJwk key{x, y};
//   key.thumbprint();                        // 43 base64url characters
//   verify_pop(key, signature, capability.pop_key_thumbprint, capability);
//
// The transcript binds the capability id, its challenge, this host's node
// identity and the connect attempt; the signature is the 64-byte r‖s form.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/web/authz/capability_table.h"

namespace tavric_host::authz_connect {

enum class ConnectError : std::uint8_t {
  EdgeSessionMismatch,
  ProviderMismatch,
  SubjectMismatch,
  SessionExpired,
  ConsentDenied,
  PasskeyRequired,
  TransactionNotConsumable,
  HostMismatch,
  GrantNotFound,
  GrantExpired,
  GrantRevoked,
  GrantChanged,
  GrantIdCollision,
  GrantStore,
  CapacityOrEntropy,
  CapabilityNotFoundOrExpired,
  AlreadyClaimed,
  PopVerifyFailed,
  NonPopDenied,
  PopRequiredForCapability,
  PopOnNonPopCapability,
};

// A refusal, with a text for GrantStore and CapacityOrEntropy.
struct ConnectFailure {
  ConnectError error = ConnectError::PopVerifyFailed;
  std::string text;
  friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
  // "GrantChanged", "GrantStore(\"…\")"
  std::string debug() const;
};

struct PopJwk {
  std::string x;  // base64url, no padding, 32 bytes
  std::string y;
  // SHA-256 of {"crv":"P-256","kty":"EC","x":"…","y":"…"}, base64url without padding.
  std::string thumbprint() const;
};

struct PopClaim {
  PopJwk jwk;
  std::vector<std::uint8_t> signature;  // r ‖ s
};

// PopVerifyFailed unless the key is the expected one and the signature
// verifies over the capability's transcript.
std::expected<void, ConnectFailure> verify_pop(const PopJwk& key, std::span<const std::uint8_t> signature,
                                               std::string_view expected_thumbprint,
                                               const authz::PendingCapability& capability);

}  // namespace tavric_host::authz_connect
