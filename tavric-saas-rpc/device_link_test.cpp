/*
 * Checks the signed layout, the limits, strict verification and the JSON forms of a device link
 * against fixed keys and two outside references, libsodium called directly and PyNaCl. Most tests
 * start from sample(), a link signed with the fixed seed, then alter a copy and expect
 * verifies_for to turn it down. Ed25519 signatures are deterministic, so the results are the same
 * on every run.
 */
#include "tavric-saas-rpc/device_link.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "platform/crypto/hex.h"
#include "tests/support/command.h"

namespace tavric_saas_rpc::device_link {
namespace {

using platform::crypto::Ed25519PrivateKey;

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Rebuilds the key from the seed on each call, so tests share no key object.
Ed25519PrivateKey test_key() { return *Ed25519PrivateKey::from_seed(*platform::crypto::hex_decode(kSeedHex)); }

DeviceLink sample() {
  return *sign(test_key(), "https://accounts.example", "subject-1", "ann@example.com", 1'700'000'000);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(DeviceLink, SignedBytesLayout) {
  auto link = sample();
  EXPECT_EQ(link.host_public_key, kPublicHex);
  // The explicit length 32 is needed because the literal holds a NUL, where a plain conversion
  // would stop: 29 bytes of domain text, the NUL, the bracket and the opening quotation mark.
  const std::string expected = std::string("Tavric Desktop device link v1\0[\"", 32) + std::string(kPublicHex) +
                               R"(","https://accounts.example","subject-1","ann@example.com",1700000000])";
  EXPECT_EQ(text_of(*signed_bytes(link)), expected);
  // Zero must still appear as a digit, not as an empty place.
  link.linked_at_unix = 0;
  EXPECT_TRUE(text_of(*signed_bytes(link)).ends_with(",0]"));
  link.issuer = "a\"b\nc\xC3\xA9\x7F\x01\\";
  EXPECT_TRUE(text_of(*signed_bytes(link))
                  .find(R"("a\"b\nc)"
                        "\xC3\xA9\x7F"
                        R"(\u0001\\")") != std::string::npos);
}

TEST(DeviceLink, SignsAsLibsodiumAndVerifies) {
  auto link = sample();
  auto bytes = *signed_bytes(link);
  std::array<unsigned char, 64> sk{};
  std::array<unsigned char, 32> pk{};
  auto seed = *platform::crypto::hex_decode(kSeedHex);
  ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
  std::array<unsigned char, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes.data(), bytes.size(), sk.data());
  // Equality can be asked for, not just verification, because the same seed and message give the
  // same Ed25519 signature.
  EXPECT_EQ(link.signature, platform::crypto::hex_encode(sig));
  EXPECT_TRUE(verifies_for(link, kPublicHex));

  // The signature is outside the signed bytes and is only decoded, so its letter case makes no
  // difference.
  auto upper = link;
  upper.signature = platform::crypto::hex_encode_upper(sig);
  EXPECT_TRUE(verifies_for(upper, kPublicHex));
  upper.host_public_key = platform::crypto::hex_encode_upper(pk);
  // Fails at the first step, where the two key texts are compared byte for byte.
  EXPECT_FALSE(verifies_for(upper, kPublicHex));
  // Here the key texts match and decode to the right key, but the signed bytes now hold upper-case
  // letters, so the signature no longer covers them.
  EXPECT_FALSE(verifies_for(upper, upper.host_public_key)) << "the signed bytes hold the lower-case key";
}

TEST(DeviceLink, EveryChangedCharacterFails) {
  const auto link = sample();
  for (auto member : {&DeviceLink::host_public_key, &DeviceLink::issuer, &DeviceLink::subject, &DeviceLink::email,
                      &DeviceLink::signature}) {
    for (std::size_t i = 0; i < (link.*member).size(); ++i) {
      auto changed = link;
      char& c = (changed.*member)[i];
      // Always yields a different character, and one that is still a hexadecimal digit, so in the
      // key and signature the text stays decodable and the refusal does not come from bad hex.
      c = c == '0' ? '1' : '0';
      EXPECT_FALSE(verifies_for(changed, kPublicHex)) << i << " of " << link.*member;
    }
  }
  // The time is a number, so the character loop above does not reach it.
  auto later = link;
  later.linked_at_unix += 1;
  EXPECT_FALSE(verifies_for(later, kPublicHex));
  // The right 64-character key followed by two more digits: a matching prefix must not be enough.
  EXPECT_FALSE(verifies_for(link, std::string(kPublicHex.substr(0, 62)) + "1a" + "00"));
}

TEST(DeviceLink, Limits) {
  const auto key = test_key();
  const std::string f512(512, 'i');
  EXPECT_TRUE(verifies_for(*sign(key, f512, "s", "e", 0), kPublicHex));
  // 513 bytes, one over the field limit.
  EXPECT_FALSE(sign(key, f512 + "i", "s", "e", 0));
  EXPECT_FALSE(sign(key, "i", "s", "", 0));
  EXPECT_FALSE(sign(key, "", "s", "e", 0));
  EXPECT_FALSE(sign(key, "i", "", "e", 0));
  // With 512-byte fields the bytes are 30 + "[" + 66 + "," + 3 × (514 + ",") + "0]" = 1,645; escapes count
  // in the signed bytes, not in the field limit: each U+0001 adds 5 bytes and each quotation mark 1.
  const std::string issuer = std::string(80, '\x01') + std::string(3, '"') + std::string(512 - 83, 'i');
  // 80 control characters add 400 bytes and 3 quotation marks add 3, so 1,645 + 403 gives exactly
  // 2,048.
  auto at_limit = sign(key, issuer, f512, f512, 0);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(signed_bytes(*at_limit)->size(), 2048u);
  EXPECT_TRUE(verifies_for(*at_limit, kPublicHex));
  EXPECT_FALSE(sign(key, issuer, f512, f512, 10)) << "one more digit: 2,049 bytes";
  // 81 control characters add 405 bytes, giving 2,050, although each field has an allowed length
  // of 512.
  EXPECT_FALSE(sign(key, std::string(81, '\x01') + std::string(512 - 81, 'i'), f512, f512, 0));

  // from_json and to_json carry the link over intact; the refusal comes from signed_bytes, which
  // forms nothing for an empty field.
  auto empty_email = *from_json(to_json(sample()));
  empty_email.email.clear();
  EXPECT_FALSE(verifies_for(empty_email, kPublicHex));
}

// The small-order key (the identity point) with R = identity and s = 0
// satisfies the equation for any message; strict verification refuses it.
// So does s + L for a signature that verifies with s.
TEST(DeviceLink, StrictVerification) {
  // The link's own key is passed as the expected one, so the comparison of key texts passes and
  // the decision falls to the later steps.
  auto weak = sample();
  weak.host_public_key = "01" + std::string(62, '0');
  weak.signature = "01" + std::string(126, '0');
  EXPECT_FALSE(verifies_for(weak, weak.host_public_key));

  auto link = sample();
  auto sig = *platform::crypto::hex_decode(link.signature);
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds the order to s, the second half of the signature, byte by byte from the least significant
  // end. For example 0xf0 + 0xed is 0x1dd: 0xdd is stored and 1 is carried into the next byte.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += sig[32 + i] + kOrder[i];
    sig[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  // No carry may be left over, or the 32 bytes would hold a truncated sum instead of s + L and the
  // test would prove nothing.
  ASSERT_EQ(carry, 0u);
  link.signature = platform::crypto::hex_encode(sig);
  EXPECT_FALSE(verifies_for(link, kPublicHex));

  // 64 digits decode to 32 bytes, so this key gets past the length and hex checks.
  auto not_a_point = sample();
  not_a_point.host_public_key = std::string(64, 'f');
  EXPECT_FALSE(verifies_for(not_a_point, not_a_point.host_public_key));
  // 127 digits are refused by length, before any decoding.
  auto short_sig = sample();
  short_sig.signature.pop_back();
  EXPECT_FALSE(verifies_for(short_sig, kPublicHex));
}

TEST(DeviceLink, JsonForm) {
  const auto link = sample();
  const std::string json = to_json(link);
  // Compared as exact text, which fixes the key order and the absence of spaces.
  EXPECT_EQ(json, R"({"host_public_key":")" + std::string(kPublicHex) +
                      R"(","issuer":"https://accounts.example","subject":"subject-1","email":"ann@example.com",)"
                      R"("linked_at_unix":1700000000,"signature":")" +
                      link.signature + R"("})");
  EXPECT_EQ(*from_json(json), link);
  // Every key has moved and an unknown one with an array value is mixed in; the result must still
  // equal the original link.
  const std::string reordered =
      R"({"signature":")" + link.signature + R"(","linked_at_unix":1700000000,"x":[1],)" +
      R"("email":"ann@example.com","subject":"subject-1","issuer":"https://accounts.example",)" +
      R"("host_public_key":")" + std::string(kPublicHex) + R"("})";
  EXPECT_EQ(*from_json(reordered), link);
  const std::string positional = R"([")" + std::string(kPublicHex) +
                                 R"(","https://accounts.example","subject-1","ann@example.com",1700000000,")" +
                                 link.signature + R"("])";
  EXPECT_EQ(*from_json(positional), link);

  struct Case {
    std::string text;
    std::string error;
  };
  // The errors are matched as parts of the message. In the second case several fields are also
  // absent, yet the repeated issuer is what gets reported.
  for (const auto& c : std::vector<Case>{
           {R"({"host_public_key":"a","issuer":"i","subject":"s","linked_at_unix":1,"signature":"x"})",
            "missing field `email`"},
           {R"({"host_public_key":"a","issuer":"i","issuer":"j"})", "duplicate field `issuer`"},
           {R"({"host_public_key":"a","issuer":"i","subject":"s","email":"e","linked_at_unix":-1,"signature":"x"})",
            "invalid value: integer `-1`, expected u64"},
           {R"("link")", "expected struct DeviceLink"},
       }) {
    auto r = from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// Another Ed25519 implementation (PyNaCl over the same message bytes) agrees.
TEST(DeviceLink, VerifiesWithPyNacl) {
  // Probes for the module first, so a machine without it skips the test instead of failing it.
  if (test_support::run_command({"/usr/bin/python3", "-c", "import nacl.signing"}).exit_code != 0) {
    GTEST_SKIP() << "python3-nacl is not installed";
  }
  // The issuer gathers characters that JSON writers may treat differently, so Python's own
  // escaping has to agree byte for byte with signed_bytes.
  auto link = *sign(test_key(), "iss\"\n\xC3\xA9\x01\t\x7F/", "sub", "e@x", 42);
  // Python forms the signed bytes itself from the JSON text.
  const std::string script =
      "import sys, json, nacl.signing\n"
      "d = json.loads(sys.argv[1])\n"
      "s = lambda v: json.dumps(v, ensure_ascii=False)\n"
      "body = ','.join(s(d[k]) for k in ('host_public_key', 'issuer', 'subject', 'email'))\n"
      "msg = b'Tavric Desktop device link v1\\x00[' + body.encode() + b',%d]' % d['linked_at_unix']\n"
      "k = nacl.signing.VerifyKey(bytes.fromhex(d['host_public_key']))\n"
      "k.verify(msg, bytes.fromhex(d['signature']))\n"
      "print('ok')\n";
  auto r = test_support::run_command({"/usr/bin/python3", "-c", script, to_json(link)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // PyNaCl's verify raises an exception on a bad signature, so "ok" is printed only after it has
  // passed.
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
}  // namespace tavric_saas_rpc::device_link
