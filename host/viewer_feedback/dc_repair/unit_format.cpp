/*
 * Stamps payloads with a unit header and cuts the stamped units into numbered chunks for the wire.
 * `geometry` works out the body, piece size, per-chunk prefix and chunk count for a version, and
 * the size queries and `chunk` all build on it, so the bytes predicted for a chunk match the bytes
 * produced. A unit that `geometry` rejects yields no chunks and a wire size of 0.
 */
#include "host/viewer_feedback/dc_repair/unit_format.h"

#include <algorithm>

namespace tavric_host::dc_repair {
namespace {

// Both sizes make a full chunk 16,384 bytes: 8 of chunk header plus 16,376, or 8 plus the 28-byte
// unit header plus 16,348.
constexpr std::size_t kPieceL4R1 = 16'376;
constexpr std::size_t kPieceL4R2 = 16'348;

// `body` views the caller's unit and owns nothing, so the unit must outlive it.
struct Geometry {
  std::span<const std::uint8_t> body;
  std::size_t piece = 0;
  std::size_t prefix = 0;
  std::uint16_t count = 0;
};

// Reads big-endian without a bounds check; the caller must ensure `at + width` lies within
// `bytes`.
std::uint64_t read_be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8U) | bytes[at + i];
  return v;
}

void write_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8U * (i - 1))));
}

std::optional<Geometry> geometry(Version version, std::span<const std::uint8_t> unit) noexcept {
  Geometry g;
  if (version == Version::L4R2) {
    // An L4R2 unit must open with its own header, because that header is taken off the body and
    // repeated in every chunk.
    const auto header = read_unit_header(unit);
    if (!header || header->magic != kMagicL4R2) return std::nullopt;
    g.body = unit.subspan(kUnitHeaderBytes);
    g.piece = kPieceL4R2;
    g.prefix = kChunkHeaderBytes + kUnitHeaderBytes;
  } else {
    // Here the whole unit is the body, so a stamped header travels once, at the start of chunk 0.
    g.body = unit;
    g.piece = kPieceL4R1;
    g.prefix = kChunkHeaderBytes;
  }
  // Rounds up, so a body of 16,349 bytes in L4R2 takes two chunks; an empty body still takes one.
  const std::size_t count = std::max<std::size_t>(1, (g.body.size() + g.piece - 1) / g.piece);
  // The count is sent in 16 bits, so 65,535 chunks is the most a unit may have.
  if (count >= 65'536) return std::nullopt;
  g.count = static_cast<std::uint16_t>(count);
  return g;
}

std::size_t piece_length(const Geometry& g, std::uint16_t index) noexcept {
  const std::size_t start = std::size_t{index} * g.piece;
  return start >= g.body.size() ? 0 : std::min(g.piece, g.body.size() - start);
}

}  // namespace

std::optional<UnitHeader> read_unit_header(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kUnitHeaderBytes) return std::nullopt;
  return UnitHeader{.magic = static_cast<std::uint32_t>(read_be(bytes, 0, 4)),
                    .lane_inc = read_be(bytes, 4, 8),
                    .wire_generation = read_be(bytes, 12, 8),
                    .deadline_us = read_be(bytes, 20, 8)};
}

std::vector<std::uint8_t> stamp(Version version, std::span<const std::uint8_t> payload, std::uint64_t lane_inc,
                                std::uint64_t wire_generation, std::uint64_t deadline_us) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + kUnitHeaderBytes);
  write_be(out, version == Version::L4R2 ? kMagicL4R2 : kMagicL4R1, 4);
  write_be(out, lane_inc, 8);
  write_be(out, wire_generation, 8);
  write_be(out, deadline_us, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::uint16_t> chunk_count(Version version, std::span<const std::uint8_t> unit) noexcept {
  const auto g = geometry(version, unit);
  if (!g) return std::nullopt;
  return g->count;
}

std::optional<std::size_t> chunk_bytes(Version version, std::span<const std::uint8_t> unit,
                                       std::uint16_t index) noexcept {
  const auto g = geometry(version, unit);
  if (!g || index >= g->count) return std::nullopt;
  return g->prefix + piece_length(*g, index);
}

// For an L4R2 body of 20,000 bytes this gives 2 × 36 + 20,000 = 20,072, the sum of chunks of
// 16,384 and 3,688 bytes.
std::uint64_t wire_bytes(Version version, std::span<const std::uint8_t> unit) noexcept {
  const auto g = geometry(version, unit);
  if (!g) return 0;
  // Every chunk but the last carries a whole piece.
  return std::uint64_t{g->count} * g->prefix + g->body.size();
}

std::optional<std::vector<std::uint8_t>> chunk(Version version, std::uint32_t id, std::uint16_t index,
                                               std::span<const std::uint8_t> unit) {
  const auto g = geometry(version, unit);
  if (!g || index >= g->count) return std::nullopt;
  const std::size_t piece = piece_length(*g, index);
  std::vector<std::uint8_t> out;
  out.reserve(g->prefix + piece);
  write_be(out, id, 4);
  write_be(out, index, 2);
  write_be(out, g->count, 2);
  // Repeating the unit header lets each L4R2 chunk be matched to its lane and wire generation
  // without the others.
  if (version == Version::L4R2) out.insert(out.end(), unit.begin(), unit.begin() + kUnitHeaderBytes);
  // The index is widened before multiplying so the offset is computed in `size_t`. For an empty
  // body the range is empty and the chunk is only its prefix.
  const auto from = g->body.begin() + static_cast<std::ptrdiff_t>(std::size_t{index} * g->piece);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(piece));
  return out;
}

}  // namespace tavric_host::dc_repair
