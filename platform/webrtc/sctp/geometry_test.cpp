/*
 * Checks message_geometry against hand-worked sizes, its largest and refused inputs, and the bytes
 * the packet encoder really writes. The last matters most, since a geometry that disagreed with
 * the encoder would be wrong about what fits a datagram.
 */
#include "platform/webrtc/sctp/geometry.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {
namespace {

using G = FragmentGeometry;

TEST(SctpGeometryTest, FragmentsAndPaddedChunkBytes) {
  constexpr std::size_t P = kMaxFragmentPayload;
  struct Case {
    std::size_t bytes;
    std::size_t payload;
    std::vector<G> want;
  };
  // The cases cover padding (4 bytes fill a 20-byte chunk, 5 need 24), the step from one full
  // fragment to two, and payload sizes that are not a multiple of four.
  const Case cases[] = {
      {1, P, {{1, 20}}},
      {4, P, {{4, 20}}},
      {5, P, {{5, 24}}},
      {P, P, {{P, P + 16}}},
      {P + 1, P, {{P, P + 16}, {1, 20}}},
      {10, 4, {{4, 20}, {4, 20}, {2, 20}}},
      {7, 3, {{3, 20}, {3, 20}, {1, 20}}},
  };
  for (const auto& c : cases) {
    auto g = message_geometry(c.bytes, c.payload);
    ASSERT_TRUE(g) << c.bytes << ": " << g.error().message;
    EXPECT_EQ(*g, c.want) << c.bytes << " bytes in fragments of " << c.payload;
  }
}

TEST(SctpGeometryTest, TheLargestAtomicMessage) {
  auto g = message_geometry(kMaxAtomicMessage);
  ASSERT_TRUE(g) << g.error().message;
  ASSERT_EQ(g->size(), (kMaxAtomicMessage + kMaxFragmentPayload - 1) / kMaxFragmentPayload);
  for (std::size_t i = 0; i + 1 < g->size(); ++i)
    EXPECT_EQ((*g)[i], (G{kMaxFragmentPayload, kMaxFragmentPayload + 16}));
  // 131,072 bytes make 115 full fragments and a last one of 892, whose chunk takes 908 bytes.
  std::uint64_t last = kMaxAtomicMessage % kMaxFragmentPayload;
  EXPECT_EQ(g->back(), (G{last, (last + 19) & ~std::uint64_t{3}}));
  EXPECT_EQ(std::accumulate(g->begin(), g->end(), std::uint64_t{0},
                            [](std::uint64_t s, const G& f) { return s + f.user_bytes; }),
            kMaxAtomicMessage);
}

TEST(SctpGeometryTest, SizesOutsideTheRangeAreRefused) {
  // Each pair breaks one rule: an empty message, one byte over the largest size, and a zero
  // payload with a valid size.
  for (auto [bytes, payload] :
       {std::pair{std::size_t{0}, kMaxFragmentPayload}, std::pair{kMaxAtomicMessage + 1, kMaxFragmentPayload},
        std::pair{std::size_t{10}, std::size_t{0}}}) {
    auto g = message_geometry(bytes, payload);
    ASSERT_FALSE(g) << bytes << " " << payload;
    EXPECT_EQ(g.error().code, ErrorCode::invalid_input);
  }
}

TEST(SctpGeometryTest, AFullFragmentFitsOneDatagramAndItsChunkBytesAreTheWire) {
  // The chunk bytes a geometry promises are what the encoder writes, and a
  // packet of one full fragment stays inside the DTLS record's budget.
  for (std::size_t user : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, kMaxFragmentPayload}) {
    // Sizes 1 to 4 go through each amount of padding, from three bytes down to none.
    DataChunk d{.tsn = 1, .beginning = true, .ending = true, .user_data = Bytes(user, 0x5A)};
    Packet p{.header = {.verification_tag = 1}, .chunks = {d}};
    auto g = message_geometry(user);
    ASSERT_TRUE(g);
    EXPECT_EQ(encoded_size(d), g->front().chunk_bytes) << user;
    EXPECT_EQ(encode_packet(p).value().size(), kCommonHeaderSize + g->front().chunk_bytes) << user;
  }
  Packet full{.header = {.verification_tag = 1},
              .chunks = {DataChunk{.tsn = 1, .user_data = Bytes(kMaxFragmentPayload)}}};
  // 12 + 16 + 1,132 is 1,160 bytes, inside the limit of 1,163.
  EXPECT_LE(encode_packet(full).value().size(), kMaxPacketSize);
  // Four more user bytes make 1,164, one over, so the payload limit cannot grow by another
  // four-byte step.
  Packet over{.header = {.verification_tag = 1},
              .chunks = {DataChunk{.tsn = 1, .user_data = Bytes(kMaxFragmentPayload + 4)}}};
  EXPECT_GT(encode_packet(over).value().size(), kMaxPacketSize);
}

}  // namespace
}  // namespace platform::webrtc::sctp
