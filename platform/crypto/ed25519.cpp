/*
 * Makes Ed25519 keys and signatures through OpenSSL and puts byte-level checks in front of
 * OpenSSL's verifier. A private key pairs a shared OpenSSL handle with the 32 public bytes that
 * from_seed derives once; generate goes through from_seed too. Verification runs from cheap checks
 * (lengths, canonical encodings, small-order points, scalar range) to the curve equation, and that
 * order decides which error code a bad input gets. The separate public key check does its own
 * bignum arithmetic, and it accepts the small-order points that verification refuses.
 */
#include "platform/crypto/ed25519.h"

#include <algorithm>

#include "platform/crypto/internal/openssl.h"
#include "platform/crypto/random.h"

namespace platform::crypto {
namespace {

using internal::openssl_error;

// Little-endian encodings.
// The group order L = 2^252 + 27742317777372353535851937790883648493.
constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
// The field prime p = 2^255 - 19.
constexpr std::uint8_t kFieldPrime[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
// y coordinates (mod p) of every point whose order divides 8: 0 (order 4),
// 1 (the identity), p - 1 (order 2), and the two y values of the order-8
// points. Each covers both signs of x.
constexpr std::uint8_t kSmallOrderY[5][32] = {
    {0},
    {1},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// Compares little-endian 256-bit numbers: a < b.
bool less_than(const std::uint8_t* a, const std::uint8_t* b) {
  // Byte 31 is the most significant, so the first difference found from the top decides. The early
  // return makes the running time depend on the values; the callers here pass public keys and
  // signatures, not secrets.
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  // Equal numbers are not less, so y = p and s = L both count as out of range.
  return false;
}

// The y coordinate of an encoded point, without the sign bit of x.
std::array<std::uint8_t, 32> y_of(const std::uint8_t* encoded) {
  std::array<std::uint8_t, 32> y{};
  std::copy(encoded, encoded + 32, y.begin());
  // The top bit of the last byte holds the sign of x. What is left can still be as large as 2^255
  // - 1, which is p + 18, so callers must not assume a reduced y.
  y[31] &= 0x7f;
  return y;
}

// Looks at the range of y and nothing else: a y that is on no curve point passes, and so does x =
// 0 with the negative sign. The temporary array lives until less_than returns, so the pointer into
// it stays valid.
bool is_canonical_point(const std::uint8_t* encoded) { return less_than(y_of(encoded).data(), kFieldPrime); }

// Compares y alone, so both signs of x are caught. The reduction matters for R, which
// ed25519_verify passes in without a canonical check; a public key has already been found below p
// by then.
bool has_small_order(const std::uint8_t* encoded) {
  auto y = y_of(encoded);
  if (!less_than(y.data(), kFieldPrime)) {
    // y is in [p, 2^255): reduce it once, which leaves a value below 19.
    int borrow = 0;
    // In this range the upper 31 bytes equal those of p, so the lowest byte alone leaves a
    // remainder, from 0 to 18. For y = p + 1 it is 0xee - 0xed = 1, which then matches the
    // identity's entry in the table.
    for (int i = 0; i < 32; ++i) {
      const int d = y[i] - kFieldPrime[i] - borrow;
      borrow = d < 0 ? 1 : 0;
      y[i] = static_cast<std::uint8_t>(d + (borrow << 8));
    }
  }
  for (const auto& small : kSmallOrderY) {
    if (std::equal(y.begin(), y.end(), small)) return true;
  }
  return false;
}

// Takes ownership of the key. A null key gives a pointer that tests false, which from_seed relies
// on, and EVP_PKEY_free accepts null.
std::shared_ptr<evp_pkey_st> share(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

}  // namespace

// Does not check that the handle and the public bytes belong together; from_seed, which builds
// both from one seed, guarantees it.
Ed25519PrivateKey::Ed25519PrivateKey(std::shared_ptr<evp_pkey_st> key, const Ed25519PublicKey& public_key)
    : key_(std::move(key)), public_key_(public_key) {}

// Draws 32 random bytes and hands them to from_seed, so generated and loaded keys are built the
// same way. An error from the random source is passed on unchanged.
Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  auto seed = random_array<32>();
  if (!seed) return std::unexpected(seed.error());
  auto key = from_seed(*seed);
  std::fill(seed->begin(), seed->end(), std::uint8_t{0});
  return key;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_seed(ByteView seed) {
  if (seed.size() != 32) return fail(ErrorCode::invalid_key, "An Ed25519 secret key must be exactly 32 bytes.");
  auto key = share(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected(openssl_error(ErrorCode::backend_failure, "The Ed25519 key could not be loaded"));
  Ed25519PublicKey public_key{};
  // len goes in as the buffer's size and comes back as the number of bytes written, so both the
  // return code and the length are checked.
  std::size_t len = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) != 1 || len != public_key.size()) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The Ed25519 public key could not be derived"));
  }
  return Ed25519PrivateKey(std::move(key), public_key);
}

// Reads the seed back out of the OpenSSL key, since the object keeps no copy of its own. The
// caller receives the secret bytes by value and is responsible for them.
Result<Ed25519Seed> Ed25519PrivateKey::seed() const {
  Ed25519Seed seed{};
  std::size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &len) != 1 || len != seed.size()) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The Ed25519 seed could not be read"));
  }
  return seed;
}

Result<Ed25519Signature> Ed25519PrivateKey::sign(ByteView message) const {
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t len = signature.size();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // in with a single call instead of updates. The || chain stops at a null context before it is
  // used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
      len != signature.size()) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The Ed25519 signature could not be made"));
  }
  return signature;
}

Result<void> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32) return fail(ErrorCode::invalid_key, "An Ed25519 public key must be exactly 32 bytes.");
  if (signature.size() != 64) {
    return fail(ErrorCode::malformed_signature, "An Ed25519 signature must be exactly 64 bytes.");
  }
  if (!is_canonical_point(public_key.data())) {
    return fail(ErrorCode::invalid_key, "The Ed25519 public key is not canonically encoded.");
  }
  // With a small-order A, [k]A takes at most eight values whatever the message is, so one
  // signature could fit many messages.
  if (has_small_order(public_key.data())) {
    return fail(ErrorCode::invalid_key, "The Ed25519 public key is a point of small order.");
  }
  // The signature is R in bytes 0 to 31 and s in bytes 32 to 63. Since [s + L]B equals [s]B,
  // accepting s + L would give a second valid signature for the same message.
  if (!less_than(signature.data() + 32, kGroupOrder)) {
    return fail(ErrorCode::malformed_signature, "The Ed25519 signature's scalar is not canonical.");
  }
  if (has_small_order(signature.data())) {
    return fail(ErrorCode::malformed_signature, "The Ed25519 signature's R is a point of small order.");
  }

  internal::PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    return std::unexpected(openssl_error(ErrorCode::invalid_key, "The Ed25519 public key is not a curve point"));
  }
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The Ed25519 verifier could not be set up"));
  }
  // OpenSSL recomputes R from [s]B - [k]A and compares its encoding byte for
  // byte, which is the cofactorless equation and also refuses a
  // non-canonical R.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    // Any result but 1 lands here, including OpenSSL's negative error codes. Clearing the thread's
    // error queue keeps this failure's entries from turning up in a later, unrelated report.
    internal::clear_openssl_errors();
    return fail(ErrorCode::signature_mismatch, "The Ed25519 signature does not verify.");
  }
  return {};
}

Result<void> ed25519_check_public_key(ByteView public_key) {
  if (public_key.size() != 32) return fail(ErrorCode::invalid_key, "An Ed25519 public key must be exactly 32 bytes.");
  if (!is_canonical_point(public_key.data())) {
    return fail(ErrorCode::invalid_key, "The Ed25519 public key is not canonically encoded.");
  }
  // x^2 = (y^2 - 1) / (d y^2 + 1) mod p, with d = -121665 / 121666; the
  // point exists when that is a square (Euler's criterion), and x = 0 has
  // only the positive sign.
  const auto y_bytes = y_of(public_key.data());
  // The sign has to come from the original bytes, because y_of has cleared it in y_bytes.
  const bool x_negative = (public_key[31] & 0x80) != 0;
  internal::BignumPtr p(BN_lebin2bn(kFieldPrime, 32, nullptr));
  internal::BignumPtr y(BN_lebin2bn(y_bytes.data(), 32, nullptr));
  internal::BignumPtr y2(BN_new()), u(BN_new()), v(BN_new()), d(BN_new()), t(BN_new()), x2(BN_new()), e(BN_new());
  std::unique_ptr<BN_CTX, internal::Deleter<BN_CTX_free>> ctx(BN_CTX_new());
  const auto ok = [](int rv) { return rv == 1; };
  // One short-circuit chain: the first failed allocation or calculation ends it before a later
  // step uses the result. u is y^2 - 1, v is d y^2 + 1 and x2 is u / v. t is scratch space until
  // the last step, where it becomes x2^((p - 1) / 2): 1 for a nonzero square, p - 1 for a
  // non-square and 0 for zero. BN_mod_inverse returns a pointer, so it is tested without ok.
  if (!p || !y || !y2 || !u || !v || !d || !t || !x2 || !e || !ctx ||
      // d = -121665 * 121666^-1
      !ok(BN_set_word(t.get(), 121666)) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) ||
      !ok(BN_set_word(t.get(), 121665)) || !ok(BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get())) ||
      !ok(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) ||
      !ok(BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) ||
      !ok(BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get())) ||
      !ok(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) ||
      !ok(BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get())) ||
      // v is never 0: -1/d is not a square mod p.
      !BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) ||
      !ok(BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get())) ||
      !ok(BN_sub(e.get(), p.get(), BN_value_one())) || !ok(BN_rshift1(e.get(), e.get())) ||
      !ok(BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()))) {
    return std::unexpected(openssl_error(ErrorCode::backend_failure, "The Ed25519 public key could not be checked"));
  }
  // Must come before the test for one: with x2 = 0 the power is 0 too, and valid points such as y
  // = 1, where u = 0, would be refused as off the curve.
  if (BN_is_zero(x2.get())) {
    if (x_negative) return fail(ErrorCode::invalid_key, "The Ed25519 public key has a negative zero x.");
    return {};
  }
  if (!BN_is_one(t.get())) return fail(ErrorCode::invalid_key, "The Ed25519 public key is not a curve point.");
  return {};
}

}  // namespace platform::crypto
