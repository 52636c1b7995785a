// The byte layout of everything a media lane carries to a viewer: the unit
// frame, the damage-mask and capacity-probe payloads, and the multistream
// tombstone datagram. Pure functions over the standard library only, so the
// viewer's parser can be checked against the same byte vectors
// (testdata/lane_vectors.json).
//
// Unit frame: [kind u8][payload length u32 BE][payload]. Every multi-byte
// number on the lane is big-endian.
//
//   auto unit = frame_message(KIND_MASK, *mask_payload(fid, cols, rows, bits));
//   auto seen = read_unit(unit);  // seen->kind == KIND_MASK, seen->size == unit.size()
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace tavric_host::wire {

inline constexpr std::uint8_t KIND_INIT = 0;
inline constexpr std::uint8_t KIND_KEY = 1;
inline constexpr std::uint8_t KIND_DELTA = 2;
inline constexpr std::uint8_t KIND_MASK = 3;
// A long-term-reference refresh that came out as a non-key frame.
inline constexpr std::uint8_t KIND_RKEY = 4;
inline constexpr std::uint8_t KIND_PROBE = 5;

inline constexpr std::size_t kUnitHeaderBytes = 5;
// Frame id (u32) and time stamp (u64) lead every media unit's payload.
inline constexpr std::size_t kMediaHeadBytes = 12;
inline constexpr std::size_t kMaskHeadBytes = 8;
inline constexpr std::size_t kProbeHeadBytes = 14;
inline constexpr std::size_t kProbeMaxBytes = 16384;
inline constexpr std::size_t kWtFrameProbeMaxBytes = 32768;
inline constexpr std::uint8_t kTombstoneCode = 0xFD;
inline constexpr std::size_t kTombstoneHeadBytes = 14;

// The unit frame around `payload`: exactly 5 + payload.size() bytes. A
// payload of 2^32 bytes or more cannot be framed and gives nothing.
std::optional<std::vector<std::uint8_t>> frame_message(std::uint8_t kind, std::span<const std::uint8_t> payload);

// [fid u32][cols u16][rows u16][bitmap]; the bitmap must be exactly
// ceil(cols × rows / 8) bytes (one bit per tile, most significant bit first),
// otherwise nothing is built.
std::optional<std::vector<std::uint8_t>> mask_payload(std::uint32_t fid, std::uint16_t cols, std::uint16_t rows,
                                                      std::span<const std::uint8_t> bitmap);
std::size_t mask_bitmap_bytes(std::uint16_t cols, std::uint16_t rows) noexcept;

// [sid u32][epoch u32][probe id u32][sequence u16] and zero bytes up to
// `total_len`, which must lie in 14..16384 (data-channel and stream lanes)
// or 14..32768 (WebTransport frame-stream capacity units).
std::optional<std::vector<std::uint8_t>> probe_payload(std::uint32_t sid, std::uint32_t epoch, std::uint32_t probe_id,
                                                       std::uint16_t seq, std::size_t total_len);
std::optional<std::vector<std::uint8_t>> wt_frame_probe_payload(std::uint32_t sid, std::uint32_t epoch,
                                                                std::uint32_t probe_id, std::uint16_t seq,
                                                                std::size_t total_len);

// [0xFD][lane u8][sid u32][epoch u32][count u32][count × seq u32]. The
// carrier splits lists longer than it wants to send at once.
std::vector<std::uint8_t> multistream_tombstone(std::uint8_t lane, std::uint32_t sid, std::uint32_t epoch,
                                                std::span<const std::uint32_t> seqs);

// Reading, for the host's own checks and for fuzzing: views into the input.

enum class ReadError : std::uint8_t {
  kTruncated,    // fewer bytes than the header or the stated length
  kUnknownKind,  // a kind byte outside 0..5
  kMalformed,    // a payload whose size does not fit its kind
};

struct UnitView {
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> payload;
  std::size_t size = 0;  // header + payload: where the next unit starts
};

struct MaskView {
  std::uint32_t fid = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::span<const std::uint8_t> bitmap;
};

struct ProbeView {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint32_t probe_id = 0;
  std::uint16_t seq = 0;
  std::size_t size = 0;
};

struct MediaHead {
  std::uint32_t fid = 0;
  std::uint64_t timestamp_us = 0;
};

struct TombstoneView {
  std::uint8_t lane = 0;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::vector<std::uint32_t> seqs;
};

// The first unit at the front of `bytes`; trailing bytes are the next unit's.
std::expected<UnitView, ReadError> read_unit(std::span<const std::uint8_t> bytes);
std::expected<MaskView, ReadError> read_mask(std::span<const std::uint8_t> payload);
std::expected<ProbeView, ReadError> read_probe(std::span<const std::uint8_t> payload);
std::expected<MediaHead, ReadError> read_media_head(std::span<const std::uint8_t> payload);
// The whole datagram; a count that disagrees with its length is malformed.
std::expected<TombstoneView, ReadError> read_multistream_tombstone(std::span<const std::uint8_t> datagram);

}  // namespace tavric_host::wire
