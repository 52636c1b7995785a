#include "platform/p2p/endpoint_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <unordered_set>

#include "platform/crypto/hex.h"

namespace platform::p2p {
namespace {

// RFC 8032, test 1: the seed and its public key.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SecretKey, DerivesItsIdAndExportsItsBytes) {
  const auto seed = crypto::hex_decode(kSeedHex).value();
  const auto key = SecretKey::from_bytes(seed).value();
  EXPECT_EQ(key.public_id().to_string(), kPublicHex);
  const auto exported = key.export_secret_key();
  EXPECT_EQ(crypto::Bytes(exported.begin(), exported.end()), seed);
  // The export is a copy: a key made from it is the same endpoint.
  EXPECT_EQ(SecretKey::from_bytes(exported).value().public_id(), key.public_id());

  for (const std::size_t n : {0, 31, 33, 64}) {
    const auto bad = SecretKey::from_bytes(crypto::Bytes(n, 1));
    ASSERT_FALSE(bad) << n;
    EXPECT_EQ(bad.error().message, "secret_key must be exactly 32 bytes");
    EXPECT_EQ(bad.error().kind, ErrorKind::invalid_argument);
  }
  const auto a = SecretKey::generate().value();
  const auto b = SecretKey::generate().value();
  EXPECT_NE(a.public_id(), b.public_id());
}

TEST(EndpointId, EveryTextFormReadsBackToTheSameId) {
  const auto id = EndpointId::parse(kPublicHex).value();
  const std::string b32 = id.to_base32();
  EXPECT_EQ(b32.size(), 52u);
  EXPECT_EQ(b32, "25njqamcweflpvkl73j4szahhihoc4xt3ktcgjnpaingr5yhkena");
  for (const std::string& text : {std::string(kPublicHex), b32, upper(b32)}) {
    const auto back = EndpointId::parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    EXPECT_EQ(*back, id) << text;
  }
  EXPECT_EQ(id.short_form(), "d75a980182");
  EXPECT_EQ(std::hash<EndpointId>{}(id), std::hash<EndpointId>{}(EndpointId::parse(b32).value()));
}

TEST(EndpointId, RefusesTextsThatNameNoEndpoint) {
  const auto id = EndpointId::parse(kPublicHex).value();
  std::string not_a_point(64, '0');
  not_a_point[1] = '2';  // y = 2 has no x on the curve
  const std::string cases[] = {
      upper(std::string(kPublicHex)),               // 64 characters are lower-case hex only
      std::string(kPublicHex.substr(0, 63)) + "g",  // not hex
      std::string(
          kPublicHex.substr(0, 62)),       // 62 characters: read as base-32, where '0', '1', '8' and '9' are no digits
      id.to_base32().substr(0, 51),        // a byte short
      id.to_base32() + "aaaaaaaa",         // 37 bytes
      id.to_base32().substr(0, 51) + "r",  // leftover bits set
      not_a_point,                         // well-formed, not a key
      "",
  };
  for (const auto& text : cases) {
    const auto r = EndpointId::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_id) << text;
    EXPECT_TRUE(r.error().message.starts_with("invalid endpoint id: ")) << r.error().message;
  }
  EXPECT_FALSE(EndpointId::from_bytes(crypto::Bytes(31, 9)));
}

}  // namespace
}  // namespace platform::p2p
