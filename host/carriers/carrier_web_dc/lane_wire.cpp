/*
 * Builds and measures the bytes a media lane sends, and parses the text and JSON that describe it.
 * Chunk validity and unit sizes come from dc_repair, with a flag choosing between two of its
 * versions, while the INIT cost is computed here from the header's constants alone. The functions
 * share no mutable state, so no call order is needed between them. Unusable JSON gives an empty
 * optional and unusable lifetime text gives the default, but an INIT buffer shorter than its frame
 * header panics.
 */
#include "host/carriers/carrier_web_dc/lane_wire.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "host/viewer_feedback/dc_repair/unit_format.h"
#include "platform/runtime/panic.h"

namespace tavric_host::carrier_web_dc::lane {
namespace {

// Big-endian read with no bounds check: the caller must make sure that at + 4 does not exceed
// b.size().
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return (std::uint32_t{b[at]} << 24U) | (std::uint32_t{b[at + 1]} << 16U) | (std::uint32_t{b[at + 2]} << 8U) |
         std::uint32_t{b[at + 3]};
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The shift must be signed, because the loop ends when it drops from 0 to -8.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

dc_repair::Version version_of(bool repair_version) noexcept {
  return repair_version ? dc_repair::Version::L4R2 : dc_repair::Version::L4R1;
}

}  // namespace

bool frame_aligned(std::span<const std::uint8_t> buffer) noexcept {
  if (buffer.size() < kFrameHeader) return false;
  // The size check above keeps this subtraction from wrapping and covers the four length bytes at
  // offsets 1 to 4. An 8-byte buffer matches only a stored length of 3.
  return buffer.size() - kFrameHeader == read_u32(buffer, 1);
}

std::optional<std::uint16_t> unit_chunks(bool repair_version, std::span<const std::uint8_t> unit) noexcept {
  return dc_repair::chunk_count(version_of(repair_version), unit);
}

std::optional<WireBytes> units_wire_bytes(bool repair_version, const Units& units) noexcept {
  WireBytes out;
  for (const auto& [seq, bytes] : units) {
    // One unit without a valid chunking voids the whole result, so a partial total is never
    // returned.
    if (!unit_chunks(repair_version, bytes)) return std::nullopt;
    const std::uint64_t wire = dc_repair::wire_bytes(version_of(repair_version), bytes);
    if (__builtin_add_overflow(out.total, wire, &out.total)) return std::nullopt;
    // Overwritten on each pass, so it ends as the size of the final unit and stays 0 for an empty
    // list.
    out.last_unit = wire;
  }
  return out;
}

std::vector<std::uint8_t> envelope(std::uint32_t sid, std::uint32_t epoch, std::uint32_t seq,
                                   std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> out;
  out.reserve(kEnvelopeBytes + unit.size());
  out.push_back(kEnvelopeMagic);
  out.push_back(0);
  put_u32(out, sid);
  put_u32(out, epoch);
  put_u32(out, seq);
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

std::uint64_t init_wire_size(std::uint64_t frame_bytes, bool enveloped, bool repair_version) noexcept {
  const std::uint64_t length = frame_bytes + (enveloped ? kEnvelopeBytes : 0);
  const std::uint64_t payload = repair_version ? kRepairChunkPayload : kChunkPayload;
  const std::uint64_t header = repair_version ? kRepairChunkHeader : kChunkHeader;
  // Rounds the chunk count up and charges one header per chunk. A plain 16377-byte frame needs two
  // chunks, so it costs 16377 + 2 * 8 = 16393.
  return length + (length + payload - 1) / payload * header;
}

std::uint32_t enhancement_unit_lifetime(std::uint32_t packet_lifetime_ms, std::uint64_t rate_bps,
                                        std::uint64_t unit_bytes) noexcept {
  if (rate_bps == 0) return packet_lifetime_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t bits_ms = 0;
  // Bytes times 8 bits times 1000 ms, so that dividing by bit/s yields milliseconds. Overflow
  // saturates, as a wrapped product would give a huge unit a short lifetime.
  if (__builtin_mul_overflow(unit_bytes, std::uint64_t{8000}, &bits_ms))
    bits_ms = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t t = bits_ms / rate_bps + (bits_ms % rate_bps != 0 ? 1 : 0);
  // The send time is clamped before the addition so the 64-bit sum cannot wrap. With 100,000 bytes
  // at 8,000,000 bit/s it is 100 ms, and a 150 ms channel gets 150 + 100 + 50 = 300.
  const std::uint64_t stretched = std::min(kMax, std::uint64_t{packet_lifetime_ms} + std::min(t, kMax) + 50);
  // The one-second cap comes first and the channel's own lifetime second, so a 2000 ms channel
  // keeps 2000. Both operands fit 32 bits, which makes the cast lossless.
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(packet_lifetime_ms, std::min<std::uint64_t>(stretched, 1000)));
}

std::uint16_t packet_lifetime_ms(std::optional<std::string_view> text) noexcept {
  if (!text) return kDefaultPacketLifetimeMs;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultPacketLifetimeMs;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPacketLifetimeMs;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps v at 65535 or less before the next multiplication, so long
    // digit strings cannot wrap the 32-bit value.
    if (v > 65535) return kDefaultPacketLifetimeMs;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint64_t> init_source_owner(std::span<const std::uint8_t> init_frame) {
  if (init_frame.size() < kFrameHeader) platform::runtime::panic("INIT message shorter than its frame header");
  // With exceptions turned off, a parse failure yields a discarded value, which the is_object test
  // rejects along with arrays and scalars. The length stored in the frame header is not consulted.
  const auto json = nlohmann::json::parse(init_frame.begin() + kFrameHeader, init_frame.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto it = json.find("sourceOwner");
  if (it == json.end()) return std::nullopt;
  // Negative, fractional and beyond-u64 numbers are not held as unsigned, so they fall through to
  // the string test and give none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (!it->is_string()) return std::nullopt;
  std::string_view text = it->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<InitGeometry> init_geometry(std::span<const std::uint8_t> init_frame) {
  if (init_frame.size() < kFrameHeader) platform::runtime::panic("INIT message shorter than its frame header");
  const auto json = nlohmann::json::parse(init_frame.begin() + kFrameHeader, init_frame.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto codec = json.find("codec");
  if (codec == json.end() || !codec->is_string()) return std::nullopt;
  const auto dimension = [&json](const char* key) -> std::optional<std::uint32_t> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<std::uint64_t>();
    // Must precede the cast, which would turn 4294967296 into 0.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  const auto width = dimension("codedWidth");
  const auto height = dimension("codedHeight");
  if (!width || !height) return std::nullopt;
  return InitGeometry{codec->get<std::string>(), *width, *height};
}

bool partial_reliability(std::optional<std::string_view> text) noexcept { return !(text && *text == "0"); }

}  // namespace tavric_host::carrier_web_dc::lane
