#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "host/lanes/lane_pump/native_payload/hevc_payloader.h"
#include "host/lanes/lane_pump/native_payload/media_clock.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_payload/pricing.h"
#include "platform/webrtc/rtp/sequencer.h"

namespace tavric_host::lane_pump::native_payload {
namespace {

// A NAL unit of `type` and `len` bytes (header included), body bytes 0x11,
// layer and temporal id 1.
Bytes nal(unsigned type, std::size_t len, std::uint8_t fill = 0x11) {
  Bytes n(len, fill);
  n[0] = static_cast<std::uint8_t>(type << 1);
  if (len > 1) n[1] = 0x01;
  return n;
}

Bytes annex_b(const std::vector<Bytes>& units, bool four_byte = true) {
  Bytes out;
  for (const auto& u : units) {
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

unsigned type_of(const Bytes& p) { return (p[0] >> 1) & 0x3F; }

TEST(HevcPayloader, AggregatesParameterSetsAheadOfTheSlice) {
  const auto slice = nal(kHevcIdrNLp, 500);
  const auto out =
      TavricHevcPayloader::payloads(1188, annex_b({nal(kHevcVps, 30), nal(kHevcSps, 40), nal(kHevcPps, 8), slice}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(type_of(out[0]), kHevcAp);
  EXPECT_EQ(out[0].size(), 86u);
  // Lengths 30, 40, 8 in order, each ahead of its unit.
  EXPECT_EQ((out[0][2] << 8) | out[0][3], 30);
  EXPECT_EQ((out[0][4 + 30] << 8) | out[0][5 + 30], 40);
  EXPECT_EQ((out[0][6 + 70] << 8) | out[0][7 + 70], 8);
  EXPECT_EQ(out[1], slice);
}

TEST(HevcPayloader, LonePpsAndOversizeGroupsGoAlone) {
  auto out = TavricHevcPayloader::payloads(1188, annex_b({nal(kHevcPps, 8), nal(1, 100)}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], nal(kHevcPps, 8));

  // An aggregate of 2 + 602 + 702 > 1188: each alone, the SPS whole past the limit.
  out = TavricHevcPayloader::payloads(1188, annex_b({nal(kHevcVps, 600), nal(kHevcSps, 1300), nal(1, 100)}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), 600u);
  EXPECT_EQ(out[1].size(), 1300u);
  EXPECT_EQ(type_of(out[2]), 1u);
}

TEST(HevcPayloader, FragmentsIdrWRadlAsIdrNLp) {
  const auto out = TavricHevcPayloader::payloads(1188, annex_b({nal(kHevcIdrWRadl, 5000)}));
  ASSERT_EQ(out.size(), 5u);
  const std::size_t pieces[] = {1185, 1185, 1185, 1185, 258};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(type_of(out[i]), kHevcFu);
    EXPECT_EQ(out[i][1], 0x01);
    EXPECT_EQ(out[i][2] & 0x3F, kHevcIdrNLp);
    EXPECT_EQ((out[i][2] & 0x80) != 0, i == 0);
    EXPECT_EQ((out[i][2] & 0x40) != 0, i == 4);
    EXPECT_EQ(out[i].size(), 3 + pieces[i]);
  }
  // A single IDR_W_RADL that fits is retyped too, forbidden and layer bits kept.
  auto small = nal(kHevcIdrWRadl, 50);
  small[0] |= 0x01;
  const auto one = TavricHevcPayloader::payloads(1188, annex_b({small}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0][0], (kHevcIdrNLp << 1) | 0x01);
}

TEST(HevcPayloader, TierBitClearedOnlyPastTheProfileByte) {
  auto vps = nal(kHevcVps, 7, 0xFF), sps = nal(kHevcSps, 4, 0xFF);
  auto tiny_vps = nal(kHevcVps, 6, 0xFF), tiny_sps = nal(kHevcSps, 3, 0xFF);
  const auto out = TavricHevcPayloader::payloads(0, annex_b({vps, sps, tiny_vps, tiny_sps}));
  ASSERT_EQ(out.size(), 4u);  // limit 0: no aggregation
  EXPECT_EQ(out[0][6], 0xDF);
  EXPECT_EQ(out[1][3], 0xDF);
  EXPECT_EQ(out[2], tiny_vps);
  EXPECT_EQ(out[3], tiny_sps);
}

TEST(HevcPayloader, StartCodesDelimitersAndMalformedInput) {
  const auto slice = nal(1, 20);
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> want;
  } cases[] = {
      {"aud dropped", annex_b({nal(kHevcAud, 3), slice}), {slice}},
      {"3-byte start codes keep every byte", annex_b({slice, slice}, false), {slice, slice}},
      {"no start code", slice, {}},
      {"short unit skipped", annex_b({Bytes{0x02}, slice}), {slice}},
      {"too short", Bytes{0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavricHevcPayloader::payloads(1188, c.in), c.want);
  }
  // Below a limit of 4 an oversized slice is dropped; parameter sets stay.
  EXPECT_EQ(TavricHevcPayloader::payloads(3, annex_b({nal(kHevcPps, 8), slice})), std::vector<Bytes>{nal(kHevcPps, 8)});
}

TEST(FiniteIpBound, FollowsThePayloadsAndRefusesWhatItCannotPrice) {
  const PacketOverhead overhead{.media_header = 20, .rtx_header = 99, .third = 16, .fourth = 28};
  const auto unit = annex_b({nal(kHevcVps, 30), nal(kHevcSps, 40), nal(kHevcPps, 8), nal(kHevcIdrWRadl, 5000)});
  // One 86-byte AP and five fragments of 5,000 − 2 bytes each with 3 of header.
  EXPECT_EQ(finite_ip_bound({.mtu = 1200, .codec = NativeCodec::Hevc}, unit, overhead), 86 + (4998 + 5 * 3) + 6 * 64u);
  EXPECT_EQ(finite_ip_bound({.mtu = 11, .codec = NativeCodec::Hevc}, unit, overhead), std::nullopt);
  // MTU 12: limit 0, the slice dropped, the parameter sets each alone.
  EXPECT_EQ(finite_ip_bound({.mtu = 12, .codec = NativeCodec::Hevc}, unit, overhead), 30 + 40 + 8 + 3 * 64u);
  EXPECT_EQ(finite_ip_bound({.mtu = 12, .codec = NativeCodec::Hevc}, annex_b({nal(1, 20)}), {}), 0u);
  EXPECT_EQ(finite_ip_bound({.mtu = 1200, .codec = NativeCodec::Hevc}, unit, {.media_header = UINT64_MAX, .third = 1}),
            std::nullopt);

  // H.264: SPS 10, PPS 4, IDR 100 → one STAP-A (1 + 12 + 6) and the slice,
  // plus the parameter sets again (14 + 2 × (O + 5)) and one full packet.
  Bytes h264 = {0, 0, 0, 1, 0x67};
  h264.resize(h264.size() + 9, 0x42);
  h264.insert(h264.end(), {0, 0, 0, 1, 0x68, 1, 2, 3});
  h264.insert(h264.end(), {0, 0, 0, 1, 0x65});
  h264.resize(h264.size() + 99, 0x33);
  const std::uint64_t o = 64;
  EXPECT_EQ(finite_ip_bound({.mtu = 1200, .codec = NativeCodec::H264}, h264, overhead),
            (19 + o) + (100 + o) + 14 + 2 * (o + 5) + (1188 + o));
}

// The ledger's price list answers as the pump's packetizer would, for each
// codec by its number, and prices nothing for a number it does not know.
TEST(PacketizationPricing, PricesByCodecNumberAsThePumpPacketizes) {
  const PacketOverhead overhead{.media_header = 20, .third = 16, .fourth = 28};
  const PacketizationPricing pricing(overhead);
  const auto hevc = annex_b({nal(kHevcVps, 30), nal(kHevcSps, 40), nal(kHevcPps, 8), nal(kHevcIdrWRadl, 5000)});
  Bytes h264 = {0, 0, 0, 1, 0x65};
  h264.resize(h264.size() + 3000, 0x33);
  const Bytes av1 = {0x12, 0x00, 0x32, 0x04, 1, 2, 3, 4};  // a temporal delimiter and a 4-byte frame OBU
  struct Case {
    std::uint8_t kind;
    std::size_t mtu;
    const Bytes* unit;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {0, 1200, &h264, finite_ip_bound({.mtu = 1200, .codec = NativeCodec::H264}, h264, overhead)},
      {1, 1156, &hevc, finite_ip_bound({.mtu = 1156, .codec = NativeCodec::Hevc}, hevc, overhead)},
      {2, 1200, &av1, finite_ip_bound({.mtu = 1200, .codec = NativeCodec::Av1}, av1, overhead)},
      {1, 11, &hevc, std::nullopt},
      {3, 1200, &h264, std::nullopt},
      {255, 1200, &h264, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pricing.finite_ip_bound(c.mtu, c.kind, *c.unit), c.want) << "codec " << int{c.kind} << " mtu " << c.mtu;
  }
  EXPECT_TRUE(pricing.finite_ip_bound(1200, 0, h264).has_value());
  EXPECT_TRUE(pricing.finite_ip_bound(1156, 1, hevc).has_value());
  EXPECT_TRUE(pricing.finite_ip_bound(1200, 2, av1).has_value());
}

TEST(Packetizing, RefusesAUnitWithAPayloadOverTheLimit) {
  auto pk =
      make_packetizer({.mtu = 1200, .codec = NativeCodec::Hevc}, platform::webrtc::rtp::Sequencer::starting_at(100), 0)
          .value();
  auto packets = pk.packetizer->packetize(annex_b({nal(kHevcIdrWRadl, 5000)}), 0).value();
  ASSERT_EQ(packets.size(), 5u);
  EXPECT_TRUE(packets.back().header.marker);
  EXPECT_EQ(packets.front().header.payload_type, kNativePayloadType);
  EXPECT_EQ(packets.front().header.sequence_number, 100);
  EXPECT_EQ(*pk.refused, 0u);
  ASSERT_TRUE(stamp_native_playout_delay(packets, 5));
  EXPECT_EQ(packets[2].header.get_extension(5)->size(), 3u);

  // A parameter set too long to aggregate: nothing goes, the refusal is seen,
  // and no sequence number is spent.
  packets = pk.packetizer->packetize(annex_b({nal(kHevcSps, 1300), nal(1, 20)}), 0).value();
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(std::exchange(*pk.refused, 0), 1300u);
  packets = pk.packetizer->packetize(annex_b({nal(1, 20)}), 0).value();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].header.sequence_number, 105);

  const auto costs = packet_costs(packets, {.media_header = 20, .third = 16, .fourth = 28}).value();
  EXPECT_EQ(costs.costs, (std::vector<std::uint64_t>{84}));
  EXPECT_EQ(costs.total, 84u);
  EXPECT_EQ(packet_costs(packets, {.media_header = UINT64_MAX - 10}).error().message, "source frame cost overflow");
}

TEST(MediaClock, CountsTicksFromTheFirstUnit) {
  using namespace std::chrono;
  const MediaClock::Instant t0{seconds(100)};
  MediaClock clock;
  EXPECT_EQ(clock.advance(std::nullopt).error(), ClockRefusal::NoCaptureTime);
  EXPECT_EQ(clock.advance(t0), 0u);
  // Within the first tick (11.1 µs): same timestamp.
  EXPECT_EQ(clock.advance(t0 + microseconds(11)).error(), ClockRefusal::SameTick);
  EXPECT_EQ(clock.advance(t0 + milliseconds(1)), 90u);
  EXPECT_EQ(clock.advance(t0 + microseconds(500)).error(), ClockRefusal::Backwards);
  EXPECT_EQ(clock.advance(t0 - seconds(1)).error(), ClockRefusal::Backwards);
  // Ticks are counted from the base, not summed from rounded steps.
  EXPECT_EQ(clock.advance(t0 + nanoseconds(1'016'667)), 1u);  // 91.5 ticks → 91
  EXPECT_EQ(clock.ticks(), 91u);
  // Past 2^32 ticks the delta wraps as a 32-bit sample count.
  EXPECT_EQ(clock.advance(t0 + seconds(47'722)), static_cast<std::uint32_t>(47'722ull * 90000 - 91));
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_payload
