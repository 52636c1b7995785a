// Ed25519 signatures (RFC 8032): node and author keys from 32-byte seeds,
// signing, and strict verification.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

struct evp_pkey_st;

namespace platform::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

class Ed25519PrivateKey {
 public:
  static Result<Ed25519PrivateKey> generate();
  // The 32-byte secret seed of RFC 8032; any other length is refused.
  static Result<Ed25519PrivateKey> from_seed(ByteView seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The seed, for writing the key to its owner-only file.
  Result<Ed25519Seed> seed() const;

  Result<Ed25519Signature> sign(ByteView message) const;

 private:
  Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key, const Ed25519PublicKey& public_key);
  std::shared_ptr<evp_pkey_st> key_;
  Ed25519PublicKey public_key_;
};

// Strict verification: the signature's s must be canonical (below the group
// order), the public key must be canonically encoded, neither the public key
// nor R may be a point of small order, and the check is the cofactorless
// equation [s]B = R + [k]A. A wrong-length key or signature is refused as
// malformed; a well-formed signature that does not verify is
// ErrorCode::signature_mismatch.
Result<void> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// Whether 32 bytes are the encoding of a point of the curve: y below the
// field prime, y giving a square x^2, and no "negative" zero x. A key that
// fails cannot verify any signature, so an id made of it names nobody.
// Points of small order decode and pass; signatures under them never verify.
Result<void> ed25519_check_public_key(ByteView public_key);

}  // namespace platform::crypto
