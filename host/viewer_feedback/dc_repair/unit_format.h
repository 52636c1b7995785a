// How a data-channel lane that supports chunk repair stamps its media units
// and cuts them into chunks. Every unit starts with a 28-byte repair header
// (magic, lane incarnation, wire generation, freshness deadline; big-endian);
// `L4R2` repeats that header in every chunk so a single chunk names its lane,
// `L4R1` carries it once. The chunk geometry also fixes what a repair costs
// and how abandoned chunks are recognised after a carrier outage.
//
//   auto unit = stamp(Version::L4R2, payload, lane_inc, wire_generation, deadline_us);
//   for (std::uint16_t i = 0; i < *chunk_count(Version::L4R2, unit); ++i)
//     send(*chunk(Version::L4R2, seq, i, unit));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavric_host::dc_repair {

enum class Version : bool { L4R1 = false, L4R2 = true };

inline constexpr std::size_t kUnitHeaderBytes = 28;
inline constexpr std::size_t kChunkHeaderBytes = 8;
inline constexpr std::size_t kLargestChunk = 16'384;
inline constexpr std::uint32_t kMagicL4R1 = 0x4C345231;  // "L4R1"
inline constexpr std::uint32_t kMagicL4R2 = 0x4C345232;  // "L4R2"

// The repair header at the start of a stamped unit.
struct UnitHeader {
  std::uint32_t magic = 0;
  std::uint64_t lane_inc = 0;
  std::uint64_t wire_generation = 0;
  std::uint64_t deadline_us = 0;  // 0: stamped without a deadline
  bool operator==(const UnitHeader&) const = default;
};

// The header of a unit (or of the copy an `L4R2` chunk carries at byte 8);
// none when fewer than 28 bytes are given.
std::optional<UnitHeader> read_unit_header(std::span<const std::uint8_t> bytes) noexcept;

std::vector<std::uint8_t> stamp(Version version, std::span<const std::uint8_t> payload, std::uint64_t lane_inc,
                                std::uint64_t wire_generation, std::uint64_t deadline_us);

// The number of chunks `unit` is cut into; none when it has no valid
// chunking (65,536 chunks or more; for `L4R2` shorter than its header or not
// starting with "L4R2").
std::optional<std::uint16_t> chunk_count(Version version, std::span<const std::uint8_t> unit) noexcept;

// The wire size of chunk `index` (its prefix and piece); none where `chunk`
// would give none.
std::optional<std::size_t> chunk_bytes(Version version, std::span<const std::uint8_t> unit,
                                       std::uint16_t index) noexcept;

// The wire bytes of all of a unit's chunks; 0 without a valid chunking.
std::uint64_t wire_bytes(Version version, std::span<const std::uint8_t> unit) noexcept;

// Chunk `index` of `unit`, sent with the unit's sequence number as `id`.
std::optional<std::vector<std::uint8_t>> chunk(Version version, std::uint32_t id, std::uint16_t index,
                                               std::span<const std::uint8_t> unit);

}  // namespace tavric_host::dc_repair
