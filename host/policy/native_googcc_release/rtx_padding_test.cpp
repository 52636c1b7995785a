/*
 * Checks the class table, the padding source and the RTX sequence counter by direct calls, without
 * a session running. The source tests share a fixture that owns the session statistics and the
 * generation and timestamp cells, so a test can retire the source by changing one of them.
 * Expected sequence numbers follow from the id 1 given to the statistics.
 */
#include "host/policy/native_googcc_release/rtx_padding.h"

#include <gtest/gtest.h>

#include <vector>

#include "host/policy/native_googcc_release/packet_class.h"

namespace tavric_host::native_googcc_release {
namespace {

using native_rtp_feedback::PhysicalClass;

// The defaults make a valid request, so each refusal case spoils one property.
tavric_googcc::Emission padding(std::int64_t bytes, std::int64_t packet_id = -1, std::uint64_t type = 2) {
  tavric_googcc::Emission e;
  e.type = type;
  e.packet_id = packet_id;
  e.rtp_padding_bytes = bytes;
  return e;
}

struct PaddingFixture {
  // The strong reference to the session; the source has just a weak one, so resetting this ends
  // the session for it.
  std::shared_ptr<SessionStatistics> stats = std::make_shared<SessionStatistics>(
      std::make_shared<adaptive::NativeTxStats>(), std::make_shared<native_padding_policy::Slot>(), 1);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<std::atomic<std::uint32_t>> timestamp = std::make_shared<std::atomic<std::uint32_t>>(90'000);
  PaddingSource source = rtx_padding(stats, RtxBinding{nullptr, 0x1234'5678, 97}, generation, 1, timestamp);
};

TEST(PacketClassTable, EveryEmissionTypeHasOneClass) {
  struct Case {
    std::uint64_t type;
    std::size_t payload;
    std::optional<PhysicalClass> want;
  };
  const std::vector<Case> cases = {
      {0, 1'000, PhysicalClass::Original}, {1, 2, PhysicalClass::Filler},  {1, 3, PhysicalClass::Rtx},
      {1, 0, PhysicalClass::Rtx},          {2, 0, PhysicalClass::Filler},  {3, 200, PhysicalClass::Fec},
      {4, 900, PhysicalClass::Filler},     {5, 160, PhysicalClass::Audio}, {6, 10, std::nullopt},
  };
  // The payload size decides for type 1: 2 bytes is Filler, while 0 and 3 are Rtx. Type 6 has no
  // class and gives an empty result.
  for (const Case& c : cases) EXPECT_EQ(physical_class(c.type, c.payload), c.want) << c.type << "/" << c.payload;
}

TEST(RtxPadding, BuildsAPaddingOnlyRtxPacketOfTheRequestedSize) {
  PaddingFixture f;
  // 255 is the largest request allowed, as RTP stores the padding length in one byte.
  Result<WirePacket> wire = (*f.source)(padding(255));
  ASSERT_TRUE(wire) << wire.error().message;
  EXPECT_EQ(wire->packet.header.ssrc, 0x1234'5678U);
  EXPECT_EQ(wire->packet.header.payload_type, 97);
  EXPECT_EQ(wire->packet.header.timestamp, 90'000U);
  EXPECT_FALSE(wire->packet.header.marker);
  EXPECT_FALSE(wire->work.has_value());
  EXPECT_FALSE(wire->release_check);
  EXPECT_EQ(wire->expected_generation, 1U);
  auto bytes = wire->packet.marshal();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 12U + 255U);
  EXPECT_EQ((*bytes)[0], 0xA0);  // version 2, padding, no extension, no CSRC
  // The padding is 254 zero bytes and then its own length, which counts that last byte too.
  for (std::size_t i = 12; i < 12 + 254; ++i) ASSERT_EQ((*bytes)[i], 0) << i;
  EXPECT_EQ(bytes->back(), 255);
}

TEST(RtxPadding, RefusesWhatIsNotAValidPaddingRequest) {
  struct Case {
    tavric_googcc::Emission emission;
    const char* error;
  };
  const std::vector<Case> cases = {
      {padding(0), "invalid requested RTP padding"},
      {padding(256), "invalid requested RTP padding"},
      {padding(-1), "invalid requested RTP padding"},
      {padding(100, 7), "padding provider received application packet"},
      {padding(100, 0), "padding provider received application packet"},
      {padding(100, -1, 1), "padding provider received application packet"},
  };
  // One fixture serves all six cases, so a refusal that used up a number would move the sequence
  // checked at the end past 40'504.
  PaddingFixture f;
  for (const Case& c : cases) {
    Result<WirePacket> wire = (*f.source)(c.emission);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().message, c.error);
  }
  // Refusals take no sequence number.
  EXPECT_EQ((*f.source)(padding(1))->packet.header.sequence_number, 40'504);
}

TEST(RtxPadding, ARetiredGenerationOrAGoneSessionRetiresTheProvider) {
  PaddingFixture f;
  f.generation->store(2);
  EXPECT_EQ((*f.source)(padding(10)).error().message, "padding binding retired");
  // The cell is read on every call, so restoring the value revives the source; the retirement is
  // not remembered.
  f.generation->store(1);
  EXPECT_TRUE((*f.source)(padding(10)));
  f.stats.reset();
  EXPECT_EQ((*f.source)(padding(10)).error().message, "padding binding retired");
}

// The first number is the id times 40'503, modulo 65'536, plus one: id 1 gives 40'504 and id 0
// gives 1.
TEST(RtxSequence, StartsFromTheProcessIdAndWraps) {
  RtxSequence one(1);
  EXPECT_EQ(one.next(), 40'504);
  RtxSequence zero(0);
  EXPECT_EQ(zero.next(), 1);
  // 40,503 × 3 mod 65,536 = 55,973: the 65,535th step after it wraps to 0.
  RtxSequence three(3);
  std::uint16_t last = three.next();
  EXPECT_EQ(last, 55'974);
  while (last != 65'535) last = three.next();
  // The counter wraps as 16 bits do, and 0 is handed out like any other number.
  EXPECT_EQ(three.next(), 0);
  EXPECT_EQ(three.next(), 1);
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
