/*
 * Builds an RSA public key from its two numbers and checks RS256 signatures with it. from_jwk only
 * decodes the text and hands over to from_components, which applies the size and parity rules
 * before OpenSSL assembles the key. The bit count found there is kept with the key, because
 * verify_rs256 derives the expected signature length from it.
 */
#include "platform/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/internal/openssl.h"

namespace platform::crypto {
namespace {

using internal::openssl_error;

constexpr int kMinBits = 2048;
constexpr int kMaxBits = 16384;

}  // namespace

Result<RsaPublicKey> RsaPublicKey::from_jwk(std::string_view n, std::string_view e) {
  auto nb = base64url_decode(n);
  auto eb = base64url_decode(e);
  if (!nb || !eb) return fail(ErrorCode::invalid_key, "The RSA JWK members are not strict base64url.");
  return from_components(*nb, *eb);
}

Result<RsaPublicKey> RsaPublicKey::from_components(ByteView modulus, ByteView exponent) {
  internal::BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  internal::BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) return std::unexpected(openssl_error(ErrorCode::backend_failure, "The RSA key could not be decoded"));
  // Counted from the highest set bit, so leading zero bytes can't make a small modulus look large
  // enough.
  const int bits = BN_num_bits(n.get());
  if (bits < kMinBits || bits > kMaxBits) {
    return fail(ErrorCode::invalid_key, "The RSA modulus must be between 2048 and 16384 bits.");
  }
  // A product of two odd primes is odd, so an even modulus can't be a real RSA key.
  if (!BN_is_odd(n.get())) return fail(ErrorCode::invalid_key, "The RSA modulus is even.");
  // Zero fails as even, and one is refused because it would make the RSA operation return its
  // input unchanged. The usual 65537 needs 17 bits and passes.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_num_bits(e.get()) > 64) {
    return fail(ErrorCode::invalid_key, "The RSA exponent must be odd, above one and at most 64 bits.");
  }

  internal::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The RSA key parameters could not be built"));
  }
  internal::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::invalid_key, "The RSA public key could not be built"));
  }
  // The shared_ptr takes over raw, and copies of the RsaPublicKey share that one key object.
  return RsaPublicKey(std::shared_ptr<evp_pkey_st>(raw, EVP_PKEY_free), static_cast<std::size_t>(bits));
}

Result<void> RsaPublicKey::verify_rs256(ByteView message, ByteView signature) const {
  // Rounds up to whole bytes: 2048 bits need 256 bytes, 2049 bits need 257.
  if (signature.size() != (bits_ + 7) / 8) {
    return fail(ErrorCode::malformed_signature, "The RSA signature length does not match the key.");
  }
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  // PKCS#1 v1.5 named to the provider directly: the padding control of the
  // older interface is translated through a table lookup on every call.
  char pad_mode[] = OSSL_PKEY_RSA_PAD_MODE_PKCSV15;
  char digest[] = "SHA256";
  // The parameter points into pad_mode, so that array must outlive the setup call. Size 0 makes
  // OpenSSL measure the string.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, pad_mode, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key_.get(), params) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The RSA verifier could not be set up"));
  }
  // Zero and negative results both count as a mismatch. The queue is emptied because fail doesn't
  // read it, and a leftover entry would show up in a later openssl_error.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    internal::clear_openssl_errors();
    return fail(ErrorCode::signature_mismatch, "The RS256 signature does not verify.");
  }
  return {};
}

}  // namespace platform::crypto
