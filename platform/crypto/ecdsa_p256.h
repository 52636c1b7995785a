// ECDSA over P-256 with SHA-256: the certificate key of the web listeners and
// the viewer's proof-of-possession signatures. Signatures are the raw 64-byte
// r||s form used by WebCrypto and JWS; DER signatures are refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

struct evp_pkey_st;

namespace platform::crypto {

using EcdsaP256Signature = std::array<std::uint8_t, 64>;  // r || s, each 32 bytes big-endian

class EcdsaP256PublicKey {
 public:
  // The affine coordinates, 32 bytes each, big-endian. The point must lie on the curve.
  static Result<EcdsaP256PublicKey> from_coordinates(ByteView x, ByteView y);
  // JWK members "x" and "y": strict base64url without padding, 32 bytes each.
  static Result<EcdsaP256PublicKey> from_jwk(std::string_view x, std::string_view y);
  // 0x04 || x || y.
  static Result<EcdsaP256PublicKey> from_uncompressed(ByteView point);
  // A DER SubjectPublicKeyInfo holding a P-256 key.
  static Result<EcdsaP256PublicKey> from_spki_der(ByteView der);

  Result<std::array<std::uint8_t, 65>> uncompressed() const;
  Result<Bytes> spki_der() const;

  // Verifies a raw r||s signature over SHA-256(message). A signature that is
  // not exactly 64 bytes (for example DER) is ErrorCode::malformed_signature;
  // a well-formed one that does not verify is ErrorCode::signature_mismatch.
  Result<void> verify(ByteView message, ByteView signature) const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  explicit EcdsaP256PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  friend class EcdsaP256PrivateKey;
  std::shared_ptr<evp_pkey_st> key_;
};

class EcdsaP256PrivateKey {
 public:
  static Result<EcdsaP256PrivateKey> generate();
  // An unencrypted PKCS#8 "PRIVATE KEY" PEM holding a P-256 key.
  static Result<EcdsaP256PrivateKey> from_pkcs8_pem(std::string_view pem);

  // Unencrypted PKCS#8 PEM; the caller stores it where only its owner can read it.
  Result<std::string> to_pkcs8_pem() const;

  const EcdsaP256PublicKey& public_key() const { return public_key_; }

  // Signs SHA-256(message); returns r||s.
  Result<EcdsaP256Signature> sign(ByteView message) const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  EcdsaP256PrivateKey(std::shared_ptr<evp_pkey_st> key, EcdsaP256PublicKey public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}
  std::shared_ptr<evp_pkey_st> key_;
  EcdsaP256PublicKey public_key_;
};

// Converts a DER ECDSA-Sig-Value from P-256 (as OpenSSL and most tools emit)
// to r||s. Refuses trailing bytes and values wider than 32 bytes.
Result<EcdsaP256Signature> ecdsa_p256_der_to_raw(ByteView der);

}  // namespace platform::crypto
