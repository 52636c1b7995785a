#include "host/web/source_discovery/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace tavric_host::source_discovery {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
std::string hex() { return std::string(kHexDigits); }

// Upper-case pairs joined by colons, as browsers write them.
std::string colon_upper(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    for (char c : hex.substr(i, 2)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(BrowserFingerprintTest, TakesTheOneSha256LineAndNormalisesIt) {
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;  // the fingerprint, or the error text
  };
  const std::string other = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  const Case cases[] = {
      {"colon pairs, upper case", "v=0\r\na=fingerprint:sha-256 " + colon_upper(hex()) + "\r\n", hex()},
      {"plain lower-case run", "a=fingerprint:sha-256 " + hex() + "\n", hex()},
      {"two equal lines",
       "a=fingerprint:sha-256 " + hex() + "\r\nm=application 9 x\r\na=fingerprint:sha-256 " + hex() + "\r\n", hex()},
      {"a sha-1 line beside it is ignored", "a=fingerprint:sha-1 AB:CD\r\na=fingerprint:sha-256 " + hex() + "\r\n",
       hex()},
      {"two different lines", "a=fingerprint:sha-256 " + hex() + "\r\na=fingerprint:sha-256 " + other + "\r\n",
       "ambiguous fingerprint"},
      {"same digits spelt differently",
       "a=fingerprint:sha-256 " + hex() + "\r\na=fingerprint:sha-256 " + colon_upper(hex()), "ambiguous fingerprint"},
      {"sha-1 only", "a=fingerprint:sha-1 " + colon_upper(hex().substr(0, 40)) + "\r\n", "missing browser fingerprint"},
      {"upper-case hash name", "a=fingerprint:SHA-256 " + hex() + "\r\n", "missing browser fingerprint"},
      {"two blanks", "a=fingerprint:sha-256  " + hex() + "\r\n", "invalid fingerprint"},
      {"no fingerprint", "v=0\r\n", "missing browser fingerprint"},
      {"63 digits", "a=fingerprint:sha-256 " + hex().substr(1) + "\r\n", "invalid fingerprint"},
      {"65 digits", "a=fingerprint:sha-256 " + hex() + "0\r\n", "invalid fingerprint"},
      {"a g", "a=fingerprint:sha-256 g" + hex().substr(1) + "\r\n", "invalid fingerprint"},
      {"empty value", "a=fingerprint:sha-256 \r\n", "invalid fingerprint"},
  };
  for (const auto& c : cases) {
    auto got = browser_fingerprint(c.sdp);
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.name;
  }
}

TEST(BrowserFingerprintTest, ACertificateHashesToTheFormTheOfferNormalisesTo) {
  const std::string der = "not really DER, only bytes";
  auto fp = certificate_fingerprint(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
  ASSERT_TRUE(fp.has_value());
  auto from_offer = browser_fingerprint("a=fingerprint:sha-256 " + colon_upper(*fp) + "\r\n");
  ASSERT_TRUE(from_offer.has_value());
  EXPECT_EQ(*from_offer, *fp);
}

TEST(DiscoveryChallengeTest, NamesTheNodeTheConnectionAndAFreshNonce) {
  auto a = new_nonce();
  auto b = new_nonce();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(discovery_challenge("node7", hex(), *a), "tavric-sources-v1.node7." + hex() + "." + *a);
}

}  // namespace
}  // namespace tavric_host::source_discovery
