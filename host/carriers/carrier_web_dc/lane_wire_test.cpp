/*
 * Pins the lane's wire rules with literal byte counts and tables of accepted and refused input.
 * Chunk sizes are checked two ways, by cutting real chunks through dc_repair and by comparing
 * their sum with units_wire_bytes. The remaining tests call one or two functions directly, mostly
 * at the edges where a result changes from valid to none, default or capped. Tests share only the
 * two small helpers and no state, so they can run in any order.
 */
#include "host/carriers/carrier_web_dc/lane_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_feedback/dc_repair/unit_format.h"

namespace tavric_host::carrier_web_dc::lane {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0xAB) { return std::vector<std::uint8_t>(n, fill); }

// Cuts the unit into its chunks and lists their sizes, header included. An invalid chunking gives
// an empty list, which no valid unit in the table produces, since even an empty plain unit has one
// chunk.
std::vector<std::size_t> chunk_sizes(bool repair_version, const std::vector<std::uint8_t>& unit) {
  std::vector<std::size_t> out;
  const auto count = unit_chunks(repair_version, unit);
  if (!count) return out;
  for (std::uint16_t i = 0; i < *count; ++i)
    out.push_back(
        dc_repair::chunk(repair_version ? dc_repair::Version::L4R2 : dc_repair::Version::L4R1, 3, i, unit)->size());
  return out;
}

TEST(LaneWire, ChunkGeometryTable) {
  struct Case {
    const char* name;
    bool repair_version;
    std::vector<std::uint8_t> unit;
    std::optional<std::vector<std::size_t>> chunks;  // none: invalid negotiated chunk geometry
  };
  // At 100 bytes this unit is longer than the 28-byte repair header, so its magic, not its length,
  // is what gets it refused.
  auto l4r1 = bytes(100);
  l4r1[0] = 'L', l4r1[1] = '4', l4r1[2] = 'R', l4r1[3] = '1';
  // Full chunks come to 16384 bytes in both versions: 16376 + 8 plain and 16348 + 36 repair. One
  // byte over the plain limit adds a second chunk of 1 + 8 = 9 bytes.
  const Case cases[] = {
      {"one full plain chunk", false, bytes(16376), std::vector<std::size_t>{16384}},
      {"one byte over", false, bytes(16377), std::vector<std::size_t>{16384, 9}},
      {"empty plain unit", false, {}, std::vector<std::size_t>{8}},
      {"one full repair chunk", true, dc_repair::stamp(dc_repair::Version::L4R2, bytes(16348), 1, 0, 0),
       std::vector<std::size_t>{16384}},
      {"repair header only", true, dc_repair::stamp(dc_repair::Version::L4R2, {}, 1, 0, 0),
       std::vector<std::size_t>{36}},
      {"27 bytes", true, bytes(27), std::nullopt},
      {"L4R1 magic", true, l4r1, std::nullopt},
  };
  for (const Case& c : cases) {
    const Units units{{0, c.unit}};
    const auto wire = units_wire_bytes(c.repair_version, units);
    if (!c.chunks) {
      EXPECT_FALSE(wire) << c.name;
      continue;
    }
    // Asserted, not just expected, because wire is dereferenced below.
    ASSERT_TRUE(wire) << c.name;
    EXPECT_EQ(chunk_sizes(c.repair_version, c.unit), *c.chunks) << c.name;
    std::uint64_t total = 0;
    for (auto n : *c.chunks) total += n;
    EXPECT_EQ(wire->total, total) << c.name;
  }
  // The last unit's bytes are counted apart from the whole write's.
  const auto two = units_wire_bytes(false, {{0, bytes(100)}, {1, bytes(16377)}});
  // The 100-byte unit costs 108 and the 16377-byte unit 16384 + 9 = 16393, so the total is 16501
  // while last_unit holds 16393 alone.
  EXPECT_EQ(two, (WireBytes{108 + 16384 + 9, 16384 + 9}));
  // No units is a valid input that costs nothing, distinct from the empty optional for a bad
  // chunking.
  EXPECT_EQ(units_wire_bytes(false, {}), (WireBytes{0, 0}));
}

TEST(LaneWire, FrameAlignment) {
  std::vector<std::uint8_t> frame{2, 0, 0, 0, 3, 9, 9, 9};
  EXPECT_TRUE(frame_aligned(frame));
  // Trailing bytes are refused as well as missing ones: the payload is now 4 bytes against a
  // stored length of 3.
  frame.push_back(0);
  EXPECT_FALSE(frame_aligned(frame));
  EXPECT_FALSE(frame_aligned(std::vector<std::uint8_t>{2, 0, 0, 0}));
  // A bare header is a complete frame when its stored length is 0.
  EXPECT_TRUE(frame_aligned(std::vector<std::uint8_t>{0, 0, 0, 0, 0}));
}

TEST(LaneWire, EnvelopeCarriesIdentityAndSequence) {
  const std::vector<std::uint8_t> unit{1, 2, 3};
  // Magic, a zero byte, then sid 7, epoch 3 and seq 9 as big-endian words, followed by the
  // untouched unit.
  const std::vector<std::uint8_t> want{0xFC, 0x00, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 9, 1, 2, 3};
  EXPECT_EQ(envelope(7, 3, 9, unit), want);
  EXPECT_EQ(envelope(0xFFFFFFFF, 0, 0x01020304, {}).size(), kEnvelopeBytes);
}

TEST(LaneWire, InitWireSize) {
  EXPECT_EQ(init_wire_size(100, false, false), 108u);
  // The envelope is counted before chunking: 100 + 14 = 114, plus one 8-byte chunk header.
  EXPECT_EQ(init_wire_size(100, true, false), 122u);
  EXPECT_EQ(init_wire_size(16376, false, false), 16384u);
  EXPECT_EQ(init_wire_size(16377, false, false), 16377u + 16u);
  EXPECT_EQ(init_wire_size(100, false, true), 136u);
}

TEST(LaneWire, EnhancementUnitLifetime) {
  EXPECT_EQ(enhancement_unit_lifetime(150, 8'000'000, 100'000), 300u);
  EXPECT_EQ(enhancement_unit_lifetime(150, 0, 100'000), 150u);
  EXPECT_EQ(enhancement_unit_lifetime(150, 8'000, 100'000), 1000u);   // capped at a second
  EXPECT_EQ(enhancement_unit_lifetime(2000, 8'000, 100'000), 2000u);  // never below the channel's own
  // The product with 8000 overflows 64 bits here, so this case covers the saturating path as well
  // as the cap.
  EXPECT_EQ(enhancement_unit_lifetime(150, 1, UINT64_MAX), 1000u);    // saturates rather than wraps
}

TEST(LaneWire, PacketLifetimeAndPartialSwitches) {
  struct Plt {
    std::optional<std::string> text;
    std::uint16_t ms;
  };
  // Zero and 65535 are the accepted ends of the range. A sign other than one leading plus, a space
  // or an exponent falls back to 1000.
  const Plt plts[] = {{"250", 250}, {"+250", 250},    {"-5", 1000},   {"65536", 1000}, {"1e3", 1000},       {"", 1000},
                      {"0", 0},     {"65535", 65535}, {" 250", 1000}, {"+", 1000},     {std::nullopt, 1000}};
  for (const Plt& c : plts)
    EXPECT_EQ(packet_lifetime_ms(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.ms)
        << c.text.value_or("(unset)");
  struct Partial {
    std::optional<std::string> text;
    bool partial;
  };
  // The match is on the exact text, not its numeric value, so "00" still leaves partial
  // reliability on.
  const Partial partials[] = {{"0", false}, {"00", true}, {"false", true}, {"", true}, {std::nullopt, true}};
  for (const Partial& c : partials)
    EXPECT_EQ(partial_reliability(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt), c.partial)
        << c.text.value_or("(unset)");
}

TEST(LaneWire, InitSourceOwner) {
  const auto init = [](const std::string& json) {
    // The length goes into a single byte, so it is only right for JSON under 256 bytes. The parser
    // under test skips the header without reading it.
    std::vector<std::uint8_t> out{0, 0, 0, 0, static_cast<std::uint8_t>(json.size())};
    out.insert(out.end(), json.begin(), json.end());
    return out;
  };
  struct Case {
    std::string json;
    std::optional<std::uint64_t> owner;
  };
  // Numbers and text share the same upper limit: 18446744073709551615 is accepted in both forms
  // and one more is refused in both.
  const Case cases[] = {
      {R"({"codec":"avc1","sourceOwner":42})", 42},
      {R"({"sourceOwner":"+42"})", 42},
      {R"({"sourceOwner":"42"})", 42},
      {R"({"sourceOwner":18446744073709551615})", 18446744073709551615ULL},
      {R"({"sourceOwner":"18446744073709551615"})", 18446744073709551615ULL},
      {R"({"sourceOwner":"-42"})", std::nullopt},
      {R"({"sourceOwner":-42})", std::nullopt},
      {R"({"sourceOwner":"4x"})", std::nullopt},
      {R"({"sourceOwner":""})", std::nullopt},
      {R"({"sourceOwner":"+"})", std::nullopt},
      {R"({"sourceOwner":"-"})", std::nullopt},
      {R"({"sourceOwner":18446744073709551616})", std::nullopt},
      {R"({"sourceOwner":"18446744073709551616"})", std::nullopt},
      {R"({"sourceOwner":4.5})", std::nullopt},
      {R"({"sourceOwner":null})", std::nullopt},
      {R"({"codec":"avc1"})", std::nullopt},
      {R"({"sourceOwner":42)", std::nullopt},  // not JSON
      {R"([42])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(init_source_owner(init(c.json)), c.owner) << c.json;
  // A header with no JSON behind it is long enough not to panic, and the empty text then fails to
  // parse.
  EXPECT_EQ(init_source_owner(std::vector<std::uint8_t>{0, 0, 0, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace tavric_host::carrier_web_dc::lane
