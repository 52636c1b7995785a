/*
 * Checks RsaPublicKey against keys and signatures made by the openssl command line tool, so
 * signing and verifying take separate routes. The fixture writes its files to a scratch folder;
 * jwk_of turns a PEM key into the base64url pair that from_jwk expects. One test covers good and
 * altered signatures, the other keys that must be refused.
 */
#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/crypto/base64.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::crypto {
namespace {

struct Jwk {
  std::string n, e;
};

// Reads n and e of a PEM RSA key the way a JWKS endpoint would publish them.
Jwk jwk_of(const std::string& pem) {
  // The BIO reads straight from pem without copying it, so pem must stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Starting from null makes EVP_PKEY_get_bn_param allocate the numbers, which is why they are
  // freed below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  Bytes nb(static_cast<std::size_t>(BN_num_bytes(n))), eb(static_cast<std::size_t>(BN_num_bytes(e)));
  BN_bn2bin(n, nb.data());
  BN_bn2bin(e, eb.data());
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return {base64url_encode(nb), base64url_encode(eb)};
}

class Rs256 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  }

  std::string make_key(int bits) {
    // The tests read the key back by this name, such as "rsa2048.pem", so the pattern and those
    // reads must change together.
    const std::string file = (dir_.path() / ("rsa" + std::to_string(bits) + ".pem")).string();
    auto r = test_support::run_command({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                        "rsa_keygen_bits:" + std::to_string(bits), "-out", file},
                                       test_support::Stderr::into_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return file;
  }

  std::string sign(const std::string& key_file, const std::string& message) {
    const std::string msg = dir_.write("msg", message);
    // The names "msg" and "sig" are fixed, so a second call overwrites the files of the first.
    const std::string sig = (dir_.path() / "sig").string();
    auto r = test_support::run_command({"openssl", "dgst", "-sha256", "-sign", key_file, "-out", sig, msg},
                                       test_support::Stderr::into_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return dir_.read("sig");
  }

  test_support::ScratchDir dir_;
};

TEST_F(Rs256, VerifiesSignaturesMadeByOpenssl) {
  const std::string key_file = make_key(2048);
  const Jwk jwk = jwk_of(dir_.read("rsa2048.pem"));
  const auto key = RsaPublicKey::from_jwk(jwk.n, jwk.e).value();
  EXPECT_EQ(key.modulus_bits(), 2048u);

  const std::string signing_input = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ2aWV3ZXIifQ";
  const std::string sig = sign(key_file, signing_input);
  EXPECT_TRUE(key.verify_rs256(as_bytes(signing_input), as_bytes(sig)));
  EXPECT_EQ(key.verify_rs256(as_bytes(signing_input + "x"), as_bytes(sig)).error().code, ErrorCode::signature_mismatch);
  std::string flipped = sig;
  // A 2048-bit signature has 256 bytes, so index 100 exists. The length stays right, and the
  // failure comes from the verification itself.
  flipped[100] ^= 1;
  EXPECT_EQ(key.verify_rs256(as_bytes(signing_input), as_bytes(flipped)).error().code, ErrorCode::signature_mismatch);
  // 255 bytes remain, so the length check refuses it before any RSA work.
  EXPECT_EQ(key.verify_rs256(as_bytes(signing_input), as_bytes(sig.substr(1))).error().code,
            ErrorCode::malformed_signature);
}

TEST_F(Rs256, RefusesWeakOrMalformedKeys) {
  make_key(1024);
  const Jwk small = jwk_of(dir_.read("rsa1024.pem"));
  EXPECT_EQ(RsaPublicKey::from_jwk(small.n, small.e).error().code, ErrorCode::invalid_key);

  make_key(2048);
  const Jwk jwk = jwk_of(dir_.read("rsa2048.pem"));
  EXPECT_TRUE(RsaPublicKey::from_jwk(jwk.n, "AQAB"));                                      // e = 65537
  EXPECT_EQ(RsaPublicKey::from_jwk(jwk.n, "AQ").error().code, ErrorCode::invalid_key);     // e = 1
  EXPECT_EQ(RsaPublicKey::from_jwk(jwk.n, "Ag").error().code, ErrorCode::invalid_key);     // e = 2, even
  EXPECT_EQ(RsaPublicKey::from_jwk(jwk.n, "AQAB=").error().code, ErrorCode::invalid_key);  // padded
  // Three characters carry 18 bits, two more than two bytes need. "AQF" leaves those two as 01,
  // while "AQE" would give the same bytes with 00.
  EXPECT_EQ(RsaPublicKey::from_jwk(jwk.n, "AQF").error().code, ErrorCode::invalid_key);    // leftover bits set
  EXPECT_EQ(RsaPublicKey::from_jwk(jwk.n + "=", jwk.e).error().code, ErrorCode::invalid_key);
  // 256 bytes of 0xff form an odd 2048-bit number that passes the modulus checks, so the refusal
  // comes from the exponent 2.
  EXPECT_EQ(RsaPublicKey::from_components(Bytes(256, 0xff), Bytes{0x02}).error().code, ErrorCode::invalid_key);
}

}  // namespace
}  // namespace platform::crypto
