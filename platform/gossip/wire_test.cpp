/*
 * Drives the frame code with hand-made bytes, without a network. Valid input must survive encoding
 * and decoding, and each malformed case is a valid body or header changed in one respect, so that
 * a single check has to catch it.
 */
#include "platform/gossip/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::gossip::wire {
namespace {

using crypto::Bytes;

p2p::EndpointId some_id() { return p2p::SecretKey::generate().value().public_id(); }

TEST(GossipWire, NeighboursRoundTripAndAnythingMalformedIsRefused) {
  const std::vector<Shared> shared = {{some_id(), "127.0.0.1:4433"}, {some_id(), ""}};
  const Bytes body = encode_neighbours(shared);
  ASSERT_EQ(decode_neighbours(body), shared);

  Bytes leftover = body;
  leftover.push_back(0);
  Bytes short_one(body.begin(), body.end() - 1);
  Bytes too_many = body;
  too_many[0] = static_cast<std::uint8_t>(kMaxShared + 1);
  Bytes long_address = encode_neighbours({{some_id(), ""}});
  // Byte 0 is the count and 1 to 32 the id, so the address length sits at 33 and 34.
  long_address[33] = 0x02;  // 512 + 1 bytes claimed
  long_address[34] = 0x01;
  // The claimed bytes are really present, so only the address bound can refuse this body.
  long_address.resize(long_address.size() + kMaxAddress + 1, 'a');
  for (const Bytes& bad : {leftover, short_one, too_many, long_address, Bytes{}}) {
    EXPECT_FALSE(decode_neighbours(bad)) << bad.size();
  }
  // More pairs than a joiner is told, or too long an address, are left out when sending.
  std::vector<Shared> many(kMaxShared + 3, Shared{some_id(), "x"});
  // Of 35 entries the first is skipped for its address, and the remaining 34 are cut to 32.
  many[0].address = std::string(kMaxAddress + 1, 'a');
  EXPECT_EQ(decode_neighbours(encode_neighbours(many))->size(), kMaxShared);
}

TEST(GossipWire, FramesAreCutAcrossReadsAndALengthPastTheLimitBreaksTheStream) {
  FrameBuffer buf(40);
  const Bytes a = frame(Kind::message, Bytes(33, 7));
  const Bytes b = frame(Kind::join, Bytes(32, 9));
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // Frames of 38 and 37 bytes pushed five at a time, so one push carries the end of the first and
  // the start of the second.
  for (std::size_t i = 0; i < both.size(); i += 5) {
    buf.push(crypto::ByteView(both).subspan(i, std::min<std::size_t>(5, both.size() - i)));
  }
  EXPECT_EQ(buf.pop(), Bytes(a.begin() + 4, a.end()));
  const auto join = buf.pop();
  ASSERT_TRUE(join);
  std::array<std::uint8_t, 32> topic{};
  topic.fill(9);
  EXPECT_EQ(decode_join(*join), topic);
  EXPECT_FALSE(buf.pop());
  EXPECT_FALSE(buf.broken());

  for (const Bytes& header : {Bytes{0, 0, 0, 41}, Bytes{0, 0, 0, 0}, Bytes{0x40, 0, 0, 0}}) {
    FrameBuffer cut(40);
    cut.push(header);
    EXPECT_FALSE(cut.pop());
    EXPECT_TRUE(cut.broken());
    // Bytes pushed after the break are discarded, not stored.
    cut.push(Bytes(64, 1));
    EXPECT_EQ(cut.buffered(), 0u);
  }
}

TEST(GossipWire, AMessageOverTheLimitOrWithoutItsIdIsRefused) {
  EXPECT_FALSE(decode_message(Bytes(31, 0), 10));
  EXPECT_FALSE(decode_message(Bytes(32 + 11, 0), 10));
  const auto m = decode_message(Bytes(32 + 10, 3), 10);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->content.size(), 10u);
}

}  // namespace
}  // namespace platform::gossip::wire
