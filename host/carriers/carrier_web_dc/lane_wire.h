// What a media lane over a data channel puts on the wire, as pure rules: the
// lane frame kinds, the chunk geometry of a unit (plain or repair-versioned),
// the multistream envelope in front of every unit, the INIT's wire size the
// capacity book reads, an enhancement unit's lifetime, and the two switches
// that fix a lane's reliability when it opens.
//
//   auto wire = units_wire_bytes(false, {{0, init}, {1, key}});   // none: "invalid negotiated chunk geometry"
//   auto unit = envelope(sid, epoch, seq, frame);                 // FC 00 sid epoch seq frame
//   packet_lifetime_ms(env::read("TAVRIC_RTC_PLT_MS").text());    // 1000 unless a valid u16
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavric_host::carrier_web_dc::lane {

enum class FrameKind : std::uint8_t { Init = 0, Key = 1, Delta = 2, Mask = 3, Rkey = 4, Probe = 5 };

// KEY, DELTA and RKEY carry media.
constexpr bool is_media_kind(std::uint8_t kind) noexcept { return kind == 1 || kind == 2 || kind == 4; }
constexpr bool is_key_kind(std::uint8_t kind) noexcept { return kind == 1 || kind == 4; }

inline constexpr std::uint64_t kFrameHeader = 5;
inline constexpr std::uint64_t kChunkPayload = 16376;
inline constexpr std::uint64_t kChunkHeader = 8;
inline constexpr std::uint64_t kRepairChunkPayload = 16348;
inline constexpr std::uint64_t kRepairChunkHeader = 36;
inline constexpr std::uint64_t kRepairUnitHeader = 28;
inline constexpr std::uint64_t kEnvelopeBytes = 14;
inline constexpr std::uint8_t kEnvelopeMagic = 0xFC;
inline constexpr std::uint64_t kLargeUnit = 65536;
inline constexpr std::uint16_t kDefaultPacketLifetimeMs = 1000;

// Whether `buffer` is exactly one lane frame: [kind][u32 length][payload].
bool frame_aligned(std::span<const std::uint8_t> buffer) noexcept;

// The chunk count of one unit; none without a valid chunking (a
// repair-versioned unit shorter than its header or not "L4R2", 65,536
// chunks or more).
std::optional<std::uint16_t> unit_chunks(bool repair_version, std::span<const std::uint8_t> unit) noexcept;

struct WireBytes {
  std::uint64_t total = 0;
  std::uint64_t last_unit = 0;
  bool operator==(const WireBytes&) const = default;
};
using Units = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;
// The wire bytes of every chunk of every unit, and of the last unit's; none
// when any unit has no valid chunking.
std::optional<WireBytes> units_wire_bytes(bool repair_version, const Units& units) noexcept;

// `unit` behind the 14-byte multistream envelope.
std::vector<std::uint8_t> envelope(std::uint32_t sid, std::uint32_t epoch, std::uint32_t seq,
                                   std::span<const std::uint8_t> unit);

// What an INIT frame of `frame_bytes` costs on the wire: its chunks' bytes.
std::uint64_t init_wire_size(std::uint64_t frame_bytes, bool enveloped, bool repair_version) noexcept;

// The lifetime of one unit of `unit_bytes` on an enhancement lane whose
// channel gives `packet_lifetime_ms`, at the published enhancement rate in
// bit/s (0: none published): long enough to leave at that rate, never past
// a second unless the channel's own lifetime is longer.
std::uint32_t enhancement_unit_lifetime(std::uint32_t packet_lifetime_ms, std::uint64_t rate_bps,
                                        std::uint64_t unit_bytes) noexcept;

// The source owner an INIT frame names: its JSON (after the 5-byte frame
// header) "sourceOwner" as a non-negative integer within u64, or as a text
// of decimal digits with an optional "+" within u64; none for anything else
// or JSON that does not parse. A buffer shorter than a frame header is a
// programming error (fatal).
std::optional<std::uint64_t> init_source_owner(std::span<const std::uint8_t> init_frame);

// What an INIT frame's JSON says of the coded picture: "codec" (a string),
// "codedWidth" and "codedHeight" (integers below 2^32). None when the JSON
// is invalid or any of the three is missing or out of range. A frame
// shorter than its header is a programming error (fatal).
struct InitGeometry {
  std::string codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<InitGeometry> init_geometry(std::span<const std::uint8_t> init_frame);

// TAVRIC_RTC_PLT_MS: an unsigned 16-bit decimal with an optional "+"; the
// default for anything else.
std::uint16_t packet_lifetime_ms(std::optional<std::string_view> text) noexcept;
// TAVRIC_RTC_PARTIAL: partially reliable unless exactly "0".
bool partial_reliability(std::optional<std::string_view> text) noexcept;

}  // namespace tavric_host::carrier_web_dc::lane
