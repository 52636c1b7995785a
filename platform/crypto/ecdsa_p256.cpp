#include "platform/crypto/ecdsa_p256.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/internal/openssl.h"

namespace platform::crypto {
namespace {

using internal::openssl_error;

constexpr char kGroupName[] = "prime256v1";

std::shared_ptr<evp_pkey_st> share(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char name[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  return std::string_view(name, len) == kGroupName;
}

// Makes a public key from an encoded point and checks that it is on the curve.
Result<std::shared_ptr<evp_pkey_st>> key_from_point(ByteView point) {
  internal::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 key parameters could not be built"));
  }
  internal::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::invalid_key, "The P-256 public key is not a point on the curve"));
  }
  auto key = share(raw);
  // P-256 has cofactor 1: a point on the curve other than infinity has the
  // group's order, so the quick check (on the curve, not infinity) is the
  // whole validation; the full one adds a scalar multiplication, which costs
  // as much as the signature check itself.
  internal::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::invalid_key, "The P-256 public key is not a valid curve point"));
  }
  return key;
}

}  // namespace

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::from_uncompressed(ByteView point) {
  if (point.size() != 65 || point[0] != 0x04) {
    return fail(ErrorCode::invalid_key, "A P-256 public key must be an uncompressed 65-byte point.");
  }
  auto key = key_from_point(point);
  if (!key) return std::unexpected(key.error());
  return EcdsaP256PublicKey(std::move(*key));
}

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::from_coordinates(ByteView x, ByteView y) {
  if (x.size() != 32 || y.size() != 32) {
    return fail(ErrorCode::invalid_key, "P-256 public key coordinates must be 32 bytes each.");
  }
  std::array<std::uint8_t, 65> point{};
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 33);
  return from_uncompressed(point);
}

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::from_jwk(std::string_view x, std::string_view y) {
  auto xb = base64url_decode(x);
  auto yb = base64url_decode(y);
  if (!xb || !yb) return fail(ErrorCode::invalid_key, "The JWK coordinates are not strict base64url.");
  return from_coordinates(*xb, *yb);
}

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::from_spki_der(ByteView der) {
  const unsigned char* p = der.data();
  auto key = share(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != der.data() + der.size()) {
    return std::unexpected(
        openssl_error(ErrorCode::invalid_key, "The public key is not a valid DER SubjectPublicKeyInfo"));
  }
  if (!is_p256(key.get())) return fail(ErrorCode::invalid_key, "The public key is not a P-256 key.");
  return EcdsaP256PublicKey(std::move(key));
}

Result<std::array<std::uint8_t, 65>> EcdsaP256PublicKey::uncompressed() const {
  std::array<std::uint8_t, 65> point{};
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                      &len) != 1 ||
      len != point.size()) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 public key could not be encoded"));
  }
  return point;
}

Result<Bytes> EcdsaP256PublicKey::spki_der() const {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key_.get(), &der);
  if (len <= 0) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The public key could not be DER-encoded"));
  }
  internal::OpensslBytesPtr owner(der);
  return Bytes(der, der + len);
}

Result<void> EcdsaP256PublicKey::verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64) {
    return fail(ErrorCode::malformed_signature, "A P-256 signature must be exactly 64 bytes of r and s.");
  }
  internal::EcdsaSigPtr sig(ECDSA_SIG_new());
  internal::BignumPtr r(BN_bin2bn(signature.data(), 32, nullptr));
  internal::BignumPtr s(BN_bin2bn(signature.data() + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 signature could not be decoded"));
  }
  (void)r.release();  // now owned by sig
  (void)s.release();
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 signature could not be encoded"));
  }
  internal::OpensslBytesPtr der_owner(der);

  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 verifier could not be set up"));
  }
  // r or s of zero, or at or above the group order, fails here too.
  if (EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), message.data(), message.size()) != 1) {
    internal::clear_openssl_errors();
    return fail(ErrorCode::signature_mismatch, "The P-256 signature does not verify.");
  }
  return {};
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::generate() {
  auto key = share(EVP_EC_gen(kGroupName));
  if (!key) return std::unexpected(openssl_error(ErrorCode::backend_failure, "A P-256 key could not be generated"));
  // A private EVP_PKEY also serves as its public key.
  return EcdsaP256PrivateKey(key, EcdsaP256PublicKey(key));
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::from_pkcs8_pem(std::string_view pem) {
  internal::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(openssl_error(ErrorCode::backend_failure, "The key text could not be read"));
  // A null password callback with an empty password: encrypted keys are refused, never prompted for.
  auto key = share(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return std::unexpected(openssl_error(ErrorCode::invalid_key, "The private key PEM could not be read"));
  if (!is_p256(key.get())) return fail(ErrorCode::invalid_key, "The private key is not a P-256 key.");
  internal::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::invalid_key, "The P-256 private key is inconsistent"));
  }
  return EcdsaP256PrivateKey(key, EcdsaP256PublicKey(key));
}

Result<std::string> EcdsaP256PrivateKey::to_pkcs8_pem() const {
  internal::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The private key could not be written"));
  }
  return internal::bio_to_string(bio.get());
}

Result<EcdsaP256Signature> EcdsaP256PrivateKey::sign(ByteView message) const {
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 signer could not be set up"));
  }
  std::size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 signature could not be made"));
  }
  Bytes der(len);
  if (EVP_DigestSign(ctx.get(), der.data(), &len, message.data(), message.size()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The P-256 signature could not be made"));
  }
  der.resize(len);
  return ecdsa_p256_der_to_raw(der);
}

Result<EcdsaP256Signature> ecdsa_p256_der_to_raw(ByteView der) {
  const unsigned char* p = der.data();
  internal::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != der.data() + der.size()) {
    internal::clear_openssl_errors();
    return fail(ErrorCode::malformed_signature, "The DER ECDSA signature is malformed.");
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  EcdsaP256Signature out{};
  if (BN_is_negative(r) || BN_is_negative(s) || BN_bn2binpad(r, out.data(), 32) != 32 ||
      BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    internal::clear_openssl_errors();
    return fail(ErrorCode::malformed_signature, "The DER ECDSA signature does not hold P-256 values.");
  }
  return out;
}

}  // namespace platform::crypto
