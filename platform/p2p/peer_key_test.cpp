#include "platform/p2p/peer_key.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::p2p {
namespace {

TEST(PeerKey, AcceptsOnlyAnEd25519KeyThatIsACurvePointAndTheDialledOne) {
  const auto id = SecretKey::generate().value().public_id();
  const auto other = SecretKey::generate().value().public_id();
  auto spki = spki_of(id);
  EXPECT_EQ(check_peer_key(spki, std::nullopt).value(), id);
  EXPECT_EQ(check_peer_key(spki, id).value(), id);
  EXPECT_FALSE(check_peer_key(spki, other));
  auto wrong_algorithm = spki;
  wrong_algorithm[8] = 0x71;  // 1.3.101.113: Ed448's arc
  EXPECT_FALSE(check_peer_key(wrong_algorithm, std::nullopt));
  EXPECT_FALSE(check_peer_key(crypto::ByteView(spki).first(43), std::nullopt));
  auto not_a_point = spki;
  std::fill(not_a_point.begin() + 12, not_a_point.end(), 0);
  not_a_point[12] = 2;  // y = 2 has no x
  EXPECT_FALSE(check_peer_key(not_a_point, std::nullopt));
}

}  // namespace
}  // namespace platform::p2p
