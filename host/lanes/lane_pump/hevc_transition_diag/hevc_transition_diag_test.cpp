/*
 * Checks the transition trace from its switch down to the finished log rows, along with the
 * payload, layout and wire helpers it draws on and the budgeted dump of first units. Small
 * hand-made NAL units are joined by annex_b() into access units or wrapped by packet() into RTP
 * packets, so the expected text can be worked out from the bytes. Tests of pure functions compare
 * values directly; those on the Recorded fixture read the global log through a capture.
 */
#include "host/lanes/lane_pump/hevc_transition_diag/hevc_transition_diag.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/hevc_transition_diag/first_units.h"
#include "host/lanes/lane_pump/hevc_transition_diag/shapes.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::lane_pump::hevc_transition_diag {
namespace {

using platform::webrtc::rtp::Packet;
using B = std::vector<std::uint8_t>;

// NOLINTBEGIN(cert-err58-cpp): test vectors; a failed allocation here ends the test binary, as it should.
const B kVps{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff};
// The first byte holds the type shifted left by one: 0x42 is 33 (SPS), 0x44 is 34 (PPS), 0x28 is
// 20 and 0x02 is 1. In the slices, the top bit of the third byte is the first-slice flag, set in
// 0xaf and clear in 0x2f.
const B kSps{0x42, 0x01, 0x01, 0x01, 0x60, 0x00};
const B kPps{0x44, 0x01, 0xc1, 0x72};
const B kIdrFirst{0x28, 0x01, 0xaf, 0x11, 0x22};  // IDR_N_LP, first slice of the picture
const B kTrailNext{0x02, 0x01, 0x2f, 0x33};       // TRAIL_R, not the first slice
// A header with nothing after it, so there is no first-slice flag to read.
const B kTwoByteSlice{0x02, 0x01};
// NOLINTEND(cert-err58-cpp)

B annex_b(const std::vector<B>& nals) {
  B out;
  for (const B& nal : nals) {
    // The four-byte start code only separates units; the lengths expected in the tests leave it
    // out.
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

Packet packet(B payload, std::uint16_t seq = 0, bool marker = false, std::uint32_t ts = 9000) {
  Packet p;
  p.header.sequence_number = seq;
  p.header.marker = marker;
  p.header.timestamp = ts;
  p.payload = std::make_shared<const B>(std::move(payload));
  return p;
}

TEST(HevcTransitionSwitch, OnlyExactlyOneTurnsTheTraceOn) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {"1", true}, {"true", false}, {"0", false}, {"", false}, {" 1", false}, {"\xff", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    // Hands the value straight to the parser, so the process environment is not touched.
    EXPECT_EQ(trace_switch_value(platform::env::Value::of(value)), on);
  }
  const platform::env::Switch<bool>::ScopedOverride off(kHevcTransitionTraceSwitch, false);
  EXPECT_FALSE(HevcTransitionDiag::for_pump(native_payload::NativeCodec::Hevc, 1, 7).has_value());
  // Nested inside the first override: the newer one is in force, and they unwind in reverse order.
  const platform::env::Switch<bool>::ScopedOverride on(kHevcTransitionTraceSwitch, true);
  EXPECT_TRUE(HevcTransitionDiag::for_pump(native_payload::NativeCodec::Hevc, 1, 7).has_value());
  EXPECT_FALSE(HevcTransitionDiag::for_pump(native_payload::NativeCodec::H264, 1, 7).has_value());
}

TEST(HevcTransitionDiag, TracesEachKeyWithTheThreeDeltasAfterItAndAtMostSixteenKeys) {
  HevcTransitionDiag diag(1, 7);
  // A key and 5 deltas: the key and the first 3 deltas.
  std::vector<bool> traced;
  for (const bool key : {true, false, false, false, false, false}) traced.push_back(diag.select(key));
  EXPECT_EQ(traced, (std::vector<bool>{true, true, true, true, false, false}));
  // A key cuts the deltas of the one before it short.
  EXPECT_TRUE(diag.select(false) == false);
  // Second key, with a budget of 3 deltas. One is spent below, then the third key starts a new
  // window, which makes key_window 3.
  EXPECT_TRUE(diag.select(true));
  EXPECT_TRUE(diag.select(false));
  EXPECT_TRUE(diag.select(true));
  EXPECT_EQ(diag.key_window(), 3);
  for (int key = 4; key <= 16; ++key) EXPECT_TRUE(diag.select(true)) << key;
  EXPECT_EQ(diag.key_window(), 16);
  // The 17th key is not traced, nor a delta after it.
  EXPECT_FALSE(diag.select(true));
  // Key 16 had just granted 3 deltas, so this false shows that the refused key took them away.
  EXPECT_FALSE(diag.select(false));
  EXPECT_EQ(diag.key_window(), 16);
}

TEST(HevcPayloadShape, NamesEachPacketKindAsAPacketCarriesIt) {
  // 0x62 is type 49, a fragment. Its third byte packs start bit, end bit and inner type: 0x94 is
  // start with 20, 0x54 is end with 20, 0xa0 is start with 32. The first-slice flag is read only
  // from a start fragment of a slice, so the end fragment reports none although its next byte is
  // 0x80. 0x60 is type 48, an aggregate of units that each follow a two-byte big-endian size.
  const std::vector<std::pair<B, std::string>> cases{
      {{0x62}, "short"},
      {{}, "short"},
      {{0x62, 0x01, 0x94, 0x80, 0x00}, "FU20:S1:E0:firstSome(true)"},
      {{0x62, 0x01, 0x94, 0x00, 0x00}, "FU20:S1:E0:firstSome(false)"},
      {{0x62, 0x01, 0x94}, "FU20:S1:E0:firstNone"},  // a 3-byte start fragment
      {{0x62, 0x01, 0x54, 0x80}, "FU20:S0:E1:firstNone"},
      {{0x62, 0x01, 0xa0, 0x80}, "FU32:S1:E0:firstNone"},  // a parameter set is no slice
      // The second size runs past the end: only the first unit is listed.
      {{0x60, 0x01, 0x00, 0x04, 0x40, 0x01, 0xaa, 0xbb, 0x00, 0x09, 0x42, 0x01}, "AP[(32, 4)]"},
      {{0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00, 0x03, 0x42, 0x01, 0x01}, "AP[(32, 2), (33, 3)]"},
      {{0x60, 0x01, 0x00, 0x01, 0x40}, "AP[]"},  // a size below 2 ends the walk
      {{0x02, 0x01, 0x80}, "NAL1:firstSome(true)"},
      {{0x02, 0x01, 0x00}, "NAL1:firstSome(false)"},
      {{0x02, 0x01}, "NAL1:firstNone"},
      {{0x40, 0x01, 0x8c}, "NAL32:firstNone"},
  };
  for (const auto& [payload, shape] : cases) {
    SCOPED_TRACE(shape);
    EXPECT_EQ(payload_shape(payload), shape);
  }
}

TEST(HevcWireWords, OneWordAPacketOfAtLeastTwoBytes) {
  const std::vector<Packet> packets{
      packet({0x42, 0x01, 0x01, 0x01, 0x60}), packet({0x42, 0x01, 0x01, 0xab}, 1, true),
      packet({0x62, 0x01, 0x94, 0x80}, 2),    packet({0x62, 0x01, 0x54, 0x00}, 3, true),
      packet({0x62, 0x01, 0x01, 0x00}, 4),    packet({0x40, 0x01, 0x0c}, 5),
      packet({0x02, 0x01, 0x80}, 6, true),    packet({0x02}, 7),
  };
  // Eight packets give seven words, as the last has a single byte. An M or m1 shows the RTP
  // marker, and b3 is the payload byte at index 3. Fragment words carry the inner type but not the
  // start bit: 0x94 and 0x54 both read FU20.
  EXPECT_EQ(wire_words(packets),
            (std::vector<std::string>{"SPS(m0,b3=0x01)", "SPS(m1,b3=0xab)", "FU20", "FU20M", "FU01", "t32", "t1M"}));
}

TEST(HevcUnitLayout, ListsTheUnitsSlicesAndParameterSetsWithAnIndependentHash) {
  const B unit = annex_b({kVps, kSps, kPps, kIdrFirst, kTrailNext, kTwoByteSlice});
  const UnitLayout layout = unit_layout(unit);
  EXPECT_EQ(layout.nal_count, 6U);
  // Each entry is length, type and first-slice state: 1 for the first slice, 0 for a later one, 2
  // where there is no flag, as in parameter sets and the two-byte slice.
  EXPECT_EQ(layout.nals, (std::vector<NalEntry>{{6, 32, 2}, {6, 33, 2}, {4, 34, 2}, {5, 20, 1}, {4, 1, 0}, {2, 1, 2}}));
  EXPECT_EQ(layout.slice_count, 3U);
  // One character a slice, in order; the question mark is the two-byte slice.
  EXPECT_EQ(layout.slice_flags, "10?");
  ASSERT_EQ(layout.params.size(), 3U);
  EXPECT_EQ(layout.params[1], (ParamSet{.hex = "420101016000", .length = 6, .nal_type = 33, .truncated = false}));
  // SipHash-1-3, keys 0, over (type, length as 8 host-order bytes, bytes) of
  // each parameter set, as Python's siphash13 computes it with a zero seed.
  EXPECT_EQ(layout.param_hash, 0xdb9edcb0612085c3ULL);
  // Fifteen bytes are one full 8-byte word and a 7-byte tail, so both paths of the hash are run.
  B fifteen(15);
  for (std::size_t i = 0; i < fifteen.size(); ++i) fifteen[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash13(fifteen), 0xf30eb725bb91c9eaULL);
}

TEST(HevcUnitLayout, CapsWhatOneRowCarries) {
  std::vector<B> nals(130, kTrailNext);
  B long_sps(200, 0x5a);
  // The fill byte 0x5a would read as type 45, so the header is overwritten to make this an SPS.
  long_sps[0] = 0x42;
  long_sps[1] = 0x01;
  // Put last, past the end of the capped entry list. That it still shows up in params proves that
  // the walk goes on after the list is full.
  nals.push_back(long_sps);
  const UnitLayout layout = unit_layout(annex_b(nals));
  EXPECT_EQ(layout.nal_count, 131U);
  EXPECT_EQ(layout.nals.size(), kMaxLayoutEntries);
  EXPECT_TRUE(layout.layout_truncated);
  EXPECT_EQ(layout.slice_count, 130U);
  EXPECT_EQ(layout.slice_flags, std::string(kMaxSliceFlags, '0'));
  EXPECT_TRUE(layout.slice_flags_truncated);
  ASSERT_EQ(layout.params.size(), 1U);
  // Two hex digits a byte. Only the hex is cut; the length below still reports all 200 bytes.
  EXPECT_EQ(layout.params[0].hex.size(), 2 * kMaxParamHexBytes);
  EXPECT_EQ(layout.params[0].length, 200U);
  EXPECT_TRUE(layout.params[0].truncated);
}

TEST(HevcWireShape, TakesTheFirstFourTheLastTwoAndSixteenMoreFragmentStarts) {
  std::vector<Packet> packets;
  // Even packets carry 0x81, a start fragment of type 1, and odd ones 0x01, a middle fragment. The
  // marker is set on the last packet alone.
  for (std::uint16_t i = 0; i < 40; ++i) {
    // Every other packet starts a fragmented slice.
    packets.push_back(packet(i % 2 == 0 ? B{0x62, 0x01, 0x81, 0x80} : B{0x62, 0x01, 0x01, 0x00},
                             static_cast<std::uint16_t>(100 + i), i == 39));
  }
  const WireShape shape = wire_shape(packets);
  // All 20 starts are counted, though only the first 16 may add to the list.
  EXPECT_EQ(shape.fu_starts, 20U);
  std::vector<std::size_t> indices;
  indices.reserve(shape.packets.size());
  for (const auto& p : shape.packets) indices.push_back(p.index);
  // 0-3, then the FU starts 0, 2, ..., 30 (the first 16), then 38 and 39.
  std::vector<std::size_t> expected{0, 1, 2, 3};
  // Starts 0 and 2 are already among the first four, so the 16 picks add just the 14 packets from
  // 4 to 30.
  for (std::size_t i = 4; i <= 30; i += 2) expected.push_back(i);
  expected.insert(expected.end(), {38, 39});
  EXPECT_EQ(indices, expected);
  EXPECT_EQ(
      shape.packets.back(),
      (ShapedPacket{
          .index = 39, .seq = 139, .rtp_ts = 9000, .marker = true, .payload_len = 4, .shape = "FU1:S0:E0:firstNone"}));
  EXPECT_TRUE(wire_shape({}).packets.empty());
}

class Recorded : public ::testing::Test {
 protected:
  // The global log recorded at info while the test lives.
  platform::log::testing::ScopedCapture capture_;
  // Bound to the receiver inside capture_, which must stay declared above so that it is
  // constructed first.
  const std::shared_ptr<platform::log::testing::RecordingReceiver>& log_ = capture_.receiver();
};

TEST_F(Recorded, APacketizedRowCarriesTheLayoutButNoSliceBytes) {
  const B unit = annex_b({kVps, kSps, kPps, kIdrFirst});
  // An aggregate holding the six-byte VPS, then the slice as a single packet. SPS and PPS are left
  // out on purpose of the packets: nal_count=4 must come from the unit's data and packet_count=2
  // from this list.
  const std::vector<Packet> packets{packet({0x60, 0x01, 0x00, 0x06, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff}, 10),
                                    packet(kIdrFirst, 11, true)};
  HevcTransitionDiag diag(5, 77);
  // Needed before packetized(), as the row's key_window=1 is the counter that select() moves.
  ASSERT_TRUE(diag.select(true));
  diag.packetized({.src_gen = 3, .fid = 9, .kind = 1, .capture_us = 123, .data = unit}, packets, 2'000'000);
  diag.completed({.src_gen = 3, .fid = 9, .kind = 1, .capture_us = 123, .data = unit}, 9000, 2, 1, true);
  const auto events = log_->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].target, "tavric_host::pump_b3::hevc_transition_diag");
  const std::string& row = events[0].payload;
  EXPECT_TRUE(row.starts_with("HEVC transition AU packetized")) << row;
  // 420101016000 is the SPS in hex: parameter sets are printed in full, unlike slices.
  for (const std::string part : {"pid=77", "pump=5", "key_window=1", "src_gen=3", "fid=9", "target_bps=2000000",
                                 "first_seq=10", "last_seq=11", "packet_count=2", "nal_count=4", "slice_count=1",
                                 "fu_starts=0", "AP[(32, 6)]", "NAL20:firstSome(true)", "420101016000"}) {
    EXPECT_NE(row.find(part), std::string::npos) << part << " in " << row;
  }
  // The slice's own bytes (after its header and first byte) are never written out.
  EXPECT_EQ(row.find("1122"), std::string::npos) << row;
  EXPECT_TRUE(events[1].payload.starts_with("HEVC transition AU send result")) << events[1].payload;
  for (const std::string part : {"planned=2", "written=1", "withheld=true", "rtp_ts=9000"}) {
    EXPECT_NE(events[1].payload.find(part), std::string::npos) << part;
  }
}

TEST_F(Recorded, TheFirstUnitsOfTheProcessAreLaidOutOnceAcrossPumps) {
  logging::LineBudget layouts;  // the process's, for this test
  logging::LineBudget wires;
  const B key = annex_b({kVps, kSps, kPps, kIdrFirst});
  const std::vector<Packet> packets{packet(kSps, 1), packet({0x62, 0x01, 0x94, 0x80}, 2, true)};
  // Two pumps share the budgets: 7 units, of which the first 6 are dumped.
  for (int unit = 0; unit < 7; ++unit) {
    // Only unit 0 is passed as a key, so the three parameter set rows come from it alone, although
    // all seven units hold the same bytes.
    dump_hevc_layout(unit == 0, key, layouts);
    log_wire_line(packets, wires);
  }
  std::size_t layout_rows = 0;
  std::size_t param_rows = 0;
  std::size_t wire_rows = 0;
  for (const auto& e : log_->events()) {
    layout_rows += e.payload.starts_with("OI-024 MF-HEVC AU NAL layout") ? 1 : 0;
    param_rows += e.payload.starts_with("OI-024 param set") ? 1 : 0;
    wire_rows += e.payload.starts_with("OI-024 WIRE packets") ? 1 : 0;
  }
  EXPECT_EQ(layout_rows, 6U);
  EXPECT_EQ(param_rows, 3U) << "only the key's VPS, SPS and PPS";
  EXPECT_EQ(wire_rows, 4U);
  const auto events = log_->events();
  // The layout row comes first and the parameter sets follow in unit order, so event 1 is the VPS.
  EXPECT_NE(events[0].payload.find("[(32, 6), (33, 6), (34, 4), (20, 5)]"), std::string::npos) << events[0].payload;
  EXPECT_NE(events[1].payload.find("hex=\"40010c01ffff\""), std::string::npos) << events[1].payload;
  const auto wire = std::find_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.payload.starts_with("OI-024 WIRE packets"); });
  // Stops the test here if no row was found, since the next line dereferences the iterator.
  ASSERT_NE(wire, events.end());
  EXPECT_NE(wire->payload.find("[SPS(m0,b3=0x01), FU20M]"), std::string::npos) << wire->payload;
}

}  // namespace
}  // namespace tavric_host::lane_pump::hevc_transition_diag
