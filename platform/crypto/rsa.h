// RSA signature verification for ID tokens: RS256 (RSASSA-PKCS1-v1_5 with
// SHA-256) under a public key given as a JWK's "n" and "e".
#pragma once

#include <memory>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

struct evp_pkey_st;

namespace platform::crypto {

class RsaPublicKey {
 public:
  // JWK members "n" and "e": strict base64url without padding, big-endian.
  // Moduli below 2048 bits (the JWA minimum for RS256) or above 16384 bits
  // are refused, as are even or tiny exponents.
  static Result<RsaPublicKey> from_jwk(std::string_view n, std::string_view e);
  static Result<RsaPublicKey> from_components(ByteView modulus, ByteView exponent);

  std::size_t modulus_bits() const { return bits_; }

  // A signature whose length differs from the modulus length is
  // ErrorCode::malformed_signature; one that does not verify is
  // ErrorCode::signature_mismatch.
  Result<void> verify_rs256(ByteView message, ByteView signature) const;

 private:
  RsaPublicKey(std::shared_ptr<evp_pkey_st> key, std::size_t bits) : key_(std::move(key)), bits_(bits) {}
  std::shared_ptr<evp_pkey_st> key_;
  std::size_t bits_;
};

}  // namespace platform::crypto
