/*
 * Builders append big-endian fields to a byte vector, and readers check sizes before they take
 * fields back out at fixed offsets. A payload builder's result goes through frame_message to
 * become a unit. On the way back, read_unit finds the unit's bounds and its payload goes to the
 * reader for that kind. Tombstones skip this framing and are built and read as whole datagrams.
 * Unit and mask views borrow the input bytes, so the input must outlive them.
 */
#include "host/media/wire/lane_frame.h"

#include <limits>

namespace tavric_host::wire {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The shift is signed so that the loop can end: after 0 it becomes -8. For 0x01020304 the bytes
  // come out as 1, 2, 3, 4.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

// No bounds check here or in get_u32: the caller must already have proved that the bytes from `at`
// onwards exist.
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened to unsigned 32 bits before shifting; otherwise it would promote to int,
  // and a top byte of 0x80 or more would reach the sign bit.
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::optional<std::vector<std::uint8_t>> probe_with_cap(std::uint32_t sid, std::uint32_t epoch, std::uint32_t probe_id,
                                                        std::uint16_t seq, std::size_t total_len, std::size_t cap) {
  // The lower limit also protects the head: with a total_len under 14, the resize below would cut
  // off fields already written.
  if (total_len < kProbeHeadBytes || total_len > cap) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(total_len);
  put_u32(out, sid);
  put_u32(out, epoch);
  put_u32(out, probe_id);
  put_u16(out, seq);
  out.resize(total_len, 0);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> frame_message(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // The length field has 32 bits, so a larger size would be cut by the cast: 2^32 bytes would be
  // announced as 0. The kind is written as given; only read_unit checks its range.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(kUnitHeaderBytes + payload.size());
  out.push_back(kind);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::size_t mask_bitmap_bytes(std::uint16_t cols, std::uint16_t rows) noexcept {
  // Widening one factor first keeps the product out of int, which 65535 × 65535 would overflow.
  // Adding 7 rounds up: 9 × 1 tiles give 16 / 8 = 2 bytes.
  return (std::size_t{cols} * rows + 7) / 8;
}

std::optional<std::vector<std::uint8_t>> mask_payload(std::uint32_t fid, std::uint16_t cols, std::uint16_t rows,
                                                      std::span<const std::uint8_t> bitmap) {
  // Both a short and a long bitmap are refused, since a reader derives the bitmap size from cols
  // and rows alone.
  if (bitmap.size() != mask_bitmap_bytes(cols, rows)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(kMaskHeadBytes + bitmap.size());
  put_u32(out, fid);
  put_u16(out, cols);
  put_u16(out, rows);
  out.insert(out.end(), bitmap.begin(), bitmap.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> probe_payload(std::uint32_t sid, std::uint32_t epoch, std::uint32_t probe_id,
                                                       std::uint16_t seq, std::size_t total_len) {
  return probe_with_cap(sid, epoch, probe_id, seq, total_len, kProbeMaxBytes);
}

std::optional<std::vector<std::uint8_t>> wt_frame_probe_payload(std::uint32_t sid, std::uint32_t epoch,
                                                                std::uint32_t probe_id, std::uint16_t seq,
                                                                std::size_t total_len) {
  return probe_with_cap(sid, epoch, probe_id, seq, total_len, kWtFrameProbeMaxBytes);
}

std::vector<std::uint8_t> multistream_tombstone(std::uint8_t lane, std::uint32_t sid, std::uint32_t epoch,
                                                std::span<const std::uint32_t> seqs) {
  std::vector<std::uint8_t> out;
  out.reserve(kTombstoneHeadBytes + 4 * seqs.size());
  out.push_back(kTombstoneCode);
  out.push_back(lane);
  put_u32(out, sid);
  put_u32(out, epoch);
  // The count sits at offset 10, after code, lane, sid and epoch. Three sequence numbers make 14 +
  // 12 = 26 bytes.
  put_u32(out, static_cast<std::uint32_t>(seqs.size()));
  for (const std::uint32_t seq : seqs) {
    put_u32(out, seq);
  }
  return out;
}

std::expected<UnitView, ReadError> read_unit(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kUnitHeaderBytes) {
    return std::unexpected(ReadError::kTruncated);
  }
  const std::uint8_t kind = bytes[0];
  // The kind is judged before the length, so a unit that is wrong in both reports kUnknownKind.
  if (kind > KIND_PROBE) {
    return std::unexpected(ReadError::kUnknownKind);
  }
  const std::size_t len = get_u32(bytes, 1);
  // Subtracting cannot wrap, because the header size was checked above, while adding 5 to a length
  // near 2^32 could wrap where size_t has 32 bits.
  if (bytes.size() - kUnitHeaderBytes < len) {
    return std::unexpected(ReadError::kTruncated);
  }
  return UnitView{kind, bytes.subspan(kUnitHeaderBytes, len), kUnitHeaderBytes + len};
}

std::expected<MaskView, ReadError> read_mask(std::span<const std::uint8_t> payload) {
  if (payload.size() < kMaskHeadBytes) {
    return std::unexpected(ReadError::kMalformed);
  }
  // The geometry has to be read before the size can be judged; the bitmap stays empty until it has
  // been.
  MaskView view{get_u32(payload, 0), get_u16(payload, 4), get_u16(payload, 6), {}};
  if (payload.size() - kMaskHeadBytes != mask_bitmap_bytes(view.cols, view.rows)) {
    return std::unexpected(ReadError::kMalformed);
  }
  view.bitmap = payload.subspan(kMaskHeadBytes);
  return view;
}

std::expected<ProbeView, ReadError> read_probe(std::span<const std::uint8_t> payload) {
  // The larger of the two caps applies, so probes from both builders are accepted. The filler
  // bytes are not inspected.
  if (payload.size() < kProbeHeadBytes || payload.size() > kWtFrameProbeMaxBytes) {
    return std::unexpected(ReadError::kMalformed);
  }
  return ProbeView{get_u32(payload, 0), get_u32(payload, 4), get_u32(payload, 8), get_u16(payload, 12), payload.size()};
}

std::expected<MediaHead, ReadError> read_media_head(std::span<const std::uint8_t> payload) {
  if (payload.size() < kMediaHeadBytes) {
    return std::unexpected(ReadError::kMalformed);
  }
  // The high half is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
  // undefined.
  const std::uint64_t ts = (std::uint64_t{get_u32(payload, 4)} << 32) | get_u32(payload, 8);
  return MediaHead{get_u32(payload, 0), ts};
}

std::expected<TombstoneView, ReadError> read_multistream_tombstone(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kTombstoneHeadBytes) {
    return std::unexpected(ReadError::kTruncated);
  }
  if (datagram[0] != kTombstoneCode) {
    return std::unexpected(ReadError::kUnknownKind);
  }
  const std::uint32_t count = get_u32(datagram, 10);
  // Checked by division so a huge count cannot overflow the size sum.
  if ((datagram.size() - kTombstoneHeadBytes) % 4 != 0 || (datagram.size() - kTombstoneHeadBytes) / 4 != count) {
    return std::unexpected(ReadError::kMalformed);
  }
  TombstoneView view{datagram[1], get_u32(datagram, 2), get_u32(datagram, 6), {}};
  // Reserving waits until the count matches the bytes received, so a false count never sizes an
  // allocation.
  view.seqs.reserve(count);
  for (std::size_t at = kTombstoneHeadBytes; at < datagram.size(); at += 4) {
    view.seqs.push_back(get_u32(datagram, at));
  }
  return view;
}

}  // namespace tavric_host::wire
