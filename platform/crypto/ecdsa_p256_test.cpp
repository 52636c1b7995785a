#include "platform/crypto/ecdsa_p256.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::crypto {
namespace {

Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

// The group order n of P-256, big-endian.
constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

TEST(EcdsaP256, SignsAndVerifiesRawSignatures) {
  const auto key = EcdsaP256PrivateKey::generate().value();
  const auto sig = key.sign(as_bytes("transcript")).value();
  EXPECT_TRUE(key.public_key().verify(as_bytes("transcript"), sig));
  EXPECT_EQ(key.public_key().verify(as_bytes("transcripT"), sig).error().code, ErrorCode::signature_mismatch);
  const auto other = EcdsaP256PrivateKey::generate().value();
  EXPECT_EQ(other.public_key().verify(as_bytes("transcript"), sig).error().code, ErrorCode::signature_mismatch);
}

TEST(EcdsaP256, RefusesOutOfRangeAndMalformedSignatures) {
  const auto key = EcdsaP256PrivateKey::generate().value();
  const auto sig = key.sign(as_bytes("m")).value();
  const auto& pub = key.public_key();
  EXPECT_EQ(pub.verify(as_bytes("m"), ByteView(sig).first(63)).error().code, ErrorCode::malformed_signature);
  EXPECT_EQ(pub.verify(as_bytes("m"), Bytes(65)).error().code, ErrorCode::malformed_signature);

  Bytes zero_r(sig.begin(), sig.end());
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  EXPECT_EQ(pub.verify(as_bytes("m"), zero_r).error().code, ErrorCode::signature_mismatch);
  Bytes zero_s(sig.begin(), sig.end());
  std::fill(zero_s.begin() + 32, zero_s.end(), 0);
  EXPECT_EQ(pub.verify(as_bytes("m"), zero_s).error().code, ErrorCode::signature_mismatch);
  Bytes r_is_order = unhex(kOrder);
  r_is_order.insert(r_is_order.end(), sig.begin() + 32, sig.end());
  EXPECT_EQ(pub.verify(as_bytes("m"), r_is_order).error().code, ErrorCode::signature_mismatch);
}

TEST(EcdsaP256, PublicKeyFromJwkCoordinates) {
  const auto key = EcdsaP256PrivateKey::generate().value();
  const auto point = key.public_key().uncompressed().value();
  EXPECT_EQ(point[0], 0x04);
  const std::string x = base64url_encode(ByteView(point).subspan(1, 32));
  const std::string y = base64url_encode(ByteView(point).subspan(33, 32));
  EXPECT_EQ(x.size(), 43u);

  const auto from_jwk = EcdsaP256PublicKey::from_jwk(x, y).value();
  EXPECT_TRUE(from_jwk.verify(as_bytes("pop"), key.sign(as_bytes("pop")).value()));
  EXPECT_EQ(from_jwk.spki_der().value(), key.public_key().spki_der().value());
  EXPECT_TRUE(EcdsaP256PublicKey::from_spki_der(key.public_key().spki_der().value()));

  // Padded, short, non-canonical and off-curve coordinates are all refused.
  EXPECT_EQ(EcdsaP256PublicKey::from_jwk(x + "=", y).error().code, ErrorCode::invalid_key);
  EXPECT_EQ(EcdsaP256PublicKey::from_jwk(x.substr(0, 42), y).error().code, ErrorCode::invalid_key);
  EXPECT_EQ(EcdsaP256PublicKey::from_jwk(x, y.substr(0, 42) + "-").error().code, ErrorCode::invalid_key);
  Bytes one(32, 0);
  one[31] = 1;
  EXPECT_EQ(EcdsaP256PublicKey::from_coordinates(one, one).error().code, ErrorCode::invalid_key);
  EXPECT_EQ(EcdsaP256PublicKey::from_coordinates(Bytes(32, 0), Bytes(32, 0)).error().code, ErrorCode::invalid_key);
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  EXPECT_EQ(EcdsaP256PublicKey::from_uncompressed(compressed).error().code, ErrorCode::invalid_key);
}

TEST(EcdsaP256, PrivateKeyPemRoundTrip) {
  const auto key = EcdsaP256PrivateKey::generate().value();
  const std::string pem = key.to_pkcs8_pem().value();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const auto again = EcdsaP256PrivateKey::from_pkcs8_pem(pem).value();
  EXPECT_TRUE(key.public_key().verify(as_bytes("x"), again.sign(as_bytes("x")).value()));
  EXPECT_EQ(EcdsaP256PrivateKey::from_pkcs8_pem("not a key").error().code, ErrorCode::invalid_key);
}

std::string strip_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// `openssl dgst` signs in DER: converted to r||s the signature verifies here;
// handed over unconverted it is refused. And our signatures verify in openssl.
TEST(EcdsaP256, InteroperatesWithOpensslDgst) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  test_support::ScratchDir dir;
  const auto run = [](std::vector<std::string> args) {
    auto r = test_support::run_command(args, test_support::Stderr::into_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r;
  };
  const std::string key_file = (dir.path() / "key.pem").string();
  const std::string pub_file = (dir.path() / "pub.der").string();
  const std::string sig_file = (dir.path() / "sig.der").string();
  const std::string message = "viewer proof-of-possession transcript";
  const std::string msg_file = dir.write("msg", message);
  run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key_file});
  run({"openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER", "-out", pub_file});

  const std::string spki = dir.read("pub.der");
  const auto pub = EcdsaP256PublicKey::from_spki_der(as_bytes(spki)).value();
  for (int i = 0; i < 5; ++i) {
    run({"openssl", "dgst", "-sha256", "-sign", key_file, "-out", sig_file, msg_file});
    const std::string der = dir.read("sig.der");
    const auto raw = ecdsa_p256_der_to_raw(as_bytes(der)).value();
    EXPECT_TRUE(pub.verify(as_bytes(message), raw));
    EXPECT_EQ(pub.verify(as_bytes(message), as_bytes(der)).error().code, ErrorCode::malformed_signature);
  }

  // Our key and signature, checked by the tool.
  const auto ours = EcdsaP256PrivateKey::generate().value();
  const std::string our_key = dir.write("our.pem", ours.to_pkcs8_pem().value());
  const auto raw = ours.sign(as_bytes(message)).value();
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  dir.write("our.sig", der, static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  const auto verified = run(
      {"openssl", "dgst", "-sha256", "-prverify", our_key, "-signature", (dir.path() / "our.sig").string(), msg_file});
  EXPECT_EQ(strip_newline(verified.out), "Verified OK");
}

TEST(EcdsaP256, DerConversionRefusesTrailingBytes) {
  const auto key = EcdsaP256PrivateKey::generate().value();
  const auto raw = key.sign(as_bytes("m")).value();
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  Bytes bytes(der, der + der_len);
  OPENSSL_free(der);
  EXPECT_EQ(ecdsa_p256_der_to_raw(bytes).value(), raw);
  bytes.push_back(0);
  EXPECT_EQ(ecdsa_p256_der_to_raw(bytes).error().code, ErrorCode::malformed_signature);
  EXPECT_FALSE(ecdsa_p256_der_to_raw(Bytes{0x30, 0x00}));
}

}  // namespace
}  // namespace platform::crypto
