/*
 * Checks that a caller holds the private key behind a P-256 public key, and turns refusals into
 * printable text. verify_pop ties the key to the expected thumbprint, rebuilds the public point
 * from its two coordinates, then verifies the signature over a transcript of the capability. Each
 * failing step returns the same PopVerifyFailed with empty text, so the result does not tell which
 * check refused.
 */
#include "host/web/authz_connect/pop.h"

#include "platform/crypto/base64.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/crypto/hash.h"
#include "tavric-saas-rpc/names.h"

namespace tavric_host::authz_connect {
namespace {

// Indexed by the numeric value of ConnectError, so the order must match the enum: GrantChanged is
// 11 and picks the twelfth name.
constexpr std::string_view kNames[] = {"EdgeSessionMismatch",
                                       "ProviderMismatch",
                                       "SubjectMismatch",
                                       "SessionExpired",
                                       "ConsentDenied",
                                       "PasskeyRequired",
                                       "TransactionNotConsumable",
                                       "HostMismatch",
                                       "GrantNotFound",
                                       "GrantExpired",
                                       "GrantRevoked",
                                       "GrantChanged",
                                       "GrantIdCollision",
                                       "GrantStore",
                                       "CapacityOrEntropy",
                                       "CapabilityNotFoundOrExpired",
                                       "AlreadyClaimed",
                                       "PopVerifyFailed",
                                       "NonPopDenied",
                                       "PopRequiredForCapability",
                                       "PopOnNonPopCapability"};

std::unexpected<ConnectFailure> pop_failed() {
  return std::unexpected(ConnectFailure{ConnectError::PopVerifyFailed, {}});
}

}  // namespace

std::string ConnectFailure::debug() const {
  std::string out(kNames[static_cast<std::size_t>(error)]);
  if (error == ConnectError::GrantStore || error == ConnectError::CapacityOrEntropy) out += "(\"" + text + "\")";
  return out;
}

std::string PopJwk::thumbprint() const {
  // Member order and the lack of spaces are part of the hash input. x and y go in as received, not
  // decoded, so the same coordinate with a trailing "=" gives another thumbprint.
  std::string canonical = R"({"crv":"P-256","kty":"EC","x":")";
  canonical += x;
  canonical += R"(","y":")";
  canonical += y;
  canonical += R"("})";
  auto digest = platform::crypto::sha256(platform::crypto::as_bytes(canonical));
  // SHA-256 over bytes in memory fails only with a broken OpenSSL.
  if (!digest) std::abort();
  return platform::crypto::base64url_encode(*digest);
}

std::expected<void, ConnectFailure> verify_pop(const PopJwk& key, std::span<const std::uint8_t> signature,
                                               std::string_view expected_thumbprint,
                                               const authz::PendingCapability& capability) {
  if (key.thumbprint() != expected_thumbprint) return pop_failed();
  auto x = platform::crypto::base64url_decode(key.x);
  auto y = platform::crypto::base64url_decode(key.y);
  // The thumbprint covers only the key's text: a 31-byte x can match its own thumbprint and is
  // refused here. The exact sizes also keep the copies below inside the array.
  if (!x || !y || x->size() != 32 || y->size() != 32) return pop_failed();
  std::array<std::uint8_t, 65> point{};
  // 0x04 marks an uncompressed point; x fills bytes 1 to 32 and y bytes 33 to 64.
  point[0] = 0x04;
  std::copy(x->begin(), x->end(), point.begin() + 1);
  std::copy(y->begin(), y->end(), point.begin() + 33);
  auto public_key = platform::crypto::EcdsaP256PublicKey::from_uncompressed(point);
  if (!public_key || signature.size() != 64) return pop_failed();
  const auto transcript = tavric_saas_rpc::pop_transcript(capability.capability_id, capability.challenge,
                                                          capability.edge.id, capability.attempt_id);
  if (!public_key->verify(transcript, signature)) return pop_failed();
  return {};
}

}  // namespace tavric_host::authz_connect
