/*
 * Checks key derivation, signing, strict verification and the public key check against published
 * vectors, hand-built bad encodings and the openssl command-line tool. Fixed seeds are used where
 * exact bytes matter and generated keys where any key should do. Many expectations name the error
 * code, not just the failure, so they also pin the order in which ed25519_verify makes its checks.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "platform/crypto/hex.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace platform::crypto {
namespace {

// value() throws if the text is not valid hex, so a mistyped vector stops the test instead of
// feeding it wrong bytes.
Bytes unhex(std::string_view text) { return hex_decode(text).value(); }

// RFC 8032 section 7.1, tests 1-3.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view secret, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "e"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "d"
       "c027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto key = Ed25519PrivateKey::from_seed(unhex(c.secret)).value();
    EXPECT_EQ(hex_encode(key.public_key()), c.public_key);
    EXPECT_EQ(hex_encode(key.seed().value()), c.secret);
    const Bytes message = unhex(c.message);
    // An exact comparison is possible because Ed25519 signing uses no fresh randomness: the same
    // seed and message give the same 64 bytes.
    EXPECT_EQ(hex_encode(key.sign(message).value()), c.signature);
    // Uses the published key and signature, not the ones computed above, so the verifier is tested
    // independently of the signer.
    EXPECT_TRUE(ed25519_verify(unhex(c.public_key), message, unhex(c.signature)));
  }
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  const auto a = Ed25519PrivateKey::generate().value();
  const auto b = Ed25519PrivateKey::generate().value();
  // Equal keys would mean that generate does not draw a fresh seed on each call.
  EXPECT_NE(a.public_key(), b.public_key());
  const auto sig = a.sign(as_bytes("hello")).value();
  EXPECT_TRUE(ed25519_verify(a.public_key(), as_bytes("hello"), sig));
  EXPECT_EQ(ed25519_verify(a.public_key(), as_bytes("hellO"), sig).error().code, ErrorCode::signature_mismatch);
  // b is a well-formed key, so it passes the length and encoding checks and the refusal comes from
  // the equation itself.
  EXPECT_EQ(ed25519_verify(b.public_key(), as_bytes("hello"), sig).error().code, ErrorCode::signature_mismatch);
  auto flipped = sig;
  // Byte 10 lies in R, so s stays below the group order and the result is a mismatch. A change to
  // the top bits of s could be refused earlier, as malformed.
  flipped[10] ^= 1;
  EXPECT_EQ(ed25519_verify(a.public_key(), as_bytes("hello"), flipped).error().code, ErrorCode::signature_mismatch);
}

TEST(Ed25519, RefusesWrongLengths) {
  EXPECT_EQ(Ed25519PrivateKey::from_seed(Bytes(31)).error().message, "An Ed25519 secret key must be exactly 32 bytes.");
  // Some libraries store a secret key as seed plus public key, 64 bytes in all; from_seed takes
  // the bare seed and must not quietly use the first half.
  EXPECT_EQ(Ed25519PrivateKey::from_seed(Bytes(64)).error().code, ErrorCode::invalid_key);
  const auto key = Ed25519PrivateKey::generate().value();
  const auto sig = key.sign(as_bytes("m")).value();
  // The signature is good for this key and message, so the missing key byte is the one thing that
  // can cause the refusal. The next check shortens the signature instead.
  EXPECT_EQ(ed25519_verify(ByteView(key.public_key()).first(31), as_bytes("m"), sig).error().code,
            ErrorCode::invalid_key);
  EXPECT_EQ(ed25519_verify(key.public_key(), as_bytes("m"), ByteView(sig).first(63)).error().code,
            ErrorCode::malformed_signature);
}

// The strict rules: what a plain cofactorless verifier lets through.
TEST(Ed25519, StrictVerificationRefusesMalleableAndSmallOrderInputs) {
  const auto key =
      Ed25519PrivateKey::from_seed(unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f")).value();
  const Bytes message = {0x72};
  const auto sig = key.sign(message).value();

  // s + L verifies under the group law but is not the canonical scalar.
  const Bytes order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Ed25519Signature malleable = sig;
  int carry = 0;
  // Adds the order to s byte by byte, lowest byte first. A sum such as 0xf0 + 0xed = 0x1dd stores
  // 0xdd and carries 1. Both numbers are below 2^253, so the total fits in the 32 bytes and no
  // carry is left at the end.
  for (int i = 0; i < 32; ++i) {
    const int v = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_EQ(ed25519_verify(key.public_key(), message, malleable).error().code, ErrorCode::malformed_signature);

  // Identity key with identity R and s = 0 satisfies [s]B = R + [k]A for every
  // message: a signature that proves nothing.
  Bytes identity(32, 0);
  // Little-endian y = 1, the encoding of the identity point.
  identity[0] = 1;
  Bytes forged = identity;
  // The 32 added zero bytes are s = 0, which is below the group order, so the scalar check would
  // not stop this signature.
  forged.resize(64, 0);
  // The key is examined before the signature, hence invalid_key although R is of small order too.
  EXPECT_EQ(ed25519_verify(identity, as_bytes("any message"), forged).error().code, ErrorCode::invalid_key);

  // Every encoding of a small-order point, canonical or not, with either x sign, is refused as a key and as R.
  const std::string_view small_order_y[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, a non-canonical 0
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1, a non-canonical 1
  };
  for (auto y : small_order_y) {
    // 0x80 sets the sign bit of x, so the seven y values make fourteen encodings.
    for (std::uint8_t sign : {0x00, 0x80}) {
      Bytes point = unhex(y);
      point[31] |= sign;
      // The last two values fail the canonical check and the others the small-order check; both
      // report invalid_key.
      EXPECT_EQ(ed25519_verify(point, message, sig).error().code, ErrorCode::invalid_key) << y;
      // Replaces R and keeps the good s, so the scalar check passes and R is what gets refused.
      // The encodings p and p + 1 are caught because has_small_order reduces them to 0 and 1
      // before comparing.
      Bytes with_small_r(sig.begin(), sig.end());
      std::copy(point.begin(), point.end(), with_small_r.begin());
      EXPECT_EQ(ed25519_verify(key.public_key(), message, with_small_r).error().code, ErrorCode::malformed_signature)
          << y;
    }
  }

  // A key whose y is p + 2 is a non-canonical encoding of y = 2.
  EXPECT_EQ(ed25519_verify(unhex("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), message, sig)
                .error()
                .code,
            ErrorCode::invalid_key);
}

// Signatures from the openssl tool verify here, and ours verify there.
TEST(Ed25519, InteroperatesWithOpensslTool) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  test_support::ScratchDir dir;
  const auto key = Ed25519PrivateKey::generate().value();
  // PKCS#8 wrapping of an Ed25519 seed (RFC 8410): a fixed 16-byte prefix.
  Bytes der = unhex("302e020100300506032b657004220420");
  const auto seed = key.seed().value();
  // The seed follows the prefix directly, giving a 48-byte file that holds no public key; the tool
  // has to derive it.
  der.insert(der.end(), seed.begin(), seed.end());
  const std::string key_file = dir.write("key.der", der.data(), der.size());
  const std::string message = "message from the tool";
  const std::string msg_file = dir.write("msg", message);
  const std::string sig_file = (dir.path() / "sig").string();

  // With -rawin the tool takes the message itself and not a digest of it, as Ed25519 requires.
  auto r = test_support::run_command({"openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key_file,
                                      "-in", msg_file, "-out", sig_file},
                                     test_support::Stderr::into_out);
  // Stops the test here, because without a successful run there is no signature file to read.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string tool_sig = dir.read("sig");
  EXPECT_TRUE(ed25519_verify(key.public_key(), as_bytes(message), as_bytes(tool_sig)));
  // Ed25519 is deterministic, so both signers give the same bytes.
  EXPECT_EQ(hex_encode(as_bytes(tool_sig)), hex_encode(key.sign(as_bytes(message)).value()));
}

// Whether bytes name a curve point, against values worked out independently
// (Euler's criterion on (y^2 - 1) / (d y^2 + 1)).
TEST(Ed25519, PublicKeyCheckAcceptsOnlyCurvePoints) {
  // Builds a key whose y is a single small number; byte 31 holds nothing but the sign of x.
  const auto with_y = [](std::uint8_t y, bool negative_x) {
    Bytes key(32, 0);
    key[0] = y;
    if (negative_x) key[31] = 0x80;
    return key;
  };
  const struct {
    std::uint8_t y;
    bool negative_x;
    bool valid;
  } cases[] = {
      {2, false, false}, {3, false, true},   {7, false, false}, {8, true, false},
      {9, true, true},   {11, false, false}, {1, false, true},  {1, true, false},  // x = 0: no negative zero
  };
  // With y = 1, x is 0 and the positive sign alone is valid. For y = 9 the negative sign is fine,
  // since x is not zero there. y goes into the failure text as an int because a uint8_t would
  // print as a character.
  for (const auto& c : cases) {
    EXPECT_EQ(ed25519_check_public_key(with_y(c.y, c.negative_x)).has_value(), c.valid)
        << int{c.y} << (c.negative_x ? " -x" : " +x");
  }
  // Generated keys have y values that fill all the bytes, and either sign of x, which the small
  // table above does not cover.
  for (int i = 0; i < 16; ++i) {
    const auto key = Ed25519PrivateKey::generate().value();
    EXPECT_TRUE(ed25519_check_public_key(key.public_key()));
  }
  // y = p + 1 encodes 1 non-canonically.
  EXPECT_FALSE(ed25519_check_public_key(unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // The length must be refused before anything reads byte 31, which does not exist here.
  EXPECT_FALSE(ed25519_check_public_key(Bytes(31, 0)));
}

}  // namespace
}  // namespace platform::crypto
