// Frames of the RPC wire: a 4-byte little-endian length (payload length + 1,
// the flags byte counted), one flags byte, the payload. Payload frames above
// 4,096 bytes are zstd-compressed when that makes them shorter, and marked
// FLAG_COMPRESSED; every other frame goes as written.
//
//   auto header = framing::encode_frame(header_bytes, framing::FLAG_HEADER);
//   auto body = framing::encode_payload_frame(request, framing::FLAG_END_STREAM);   // maybe 0x41
//   auto real = framing::payload_of(std::move(received), flags);                   // inflated if 0x01
//
// The readers are operations of the receive stream (`CoreRecvStream`); the
// limits they apply are the constants below. No input makes these abort:
// every failure is an error value with one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velid-transport-core/error/error.h"

namespace velid_transport_core::framing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t FLAG_COMPRESSED = 0x01;
inline constexpr std::uint8_t FLAG_TRAILER = 0x02;
inline constexpr std::uint8_t FLAG_HEADER = 0x04;
inline constexpr std::uint8_t FLAG_CANCEL = 0x20;
inline constexpr std::uint8_t FLAG_END_STREAM = 0x40;
inline constexpr std::uint8_t FLAG_TUNNEL = 0x80;

// The largest length field on the wire, and the largest payload a writer makes.
inline constexpr std::uint32_t kMaxLengthField = 16'777'216;
inline constexpr std::size_t kMaxPayload = kMaxLengthField - 1;
// Payload frames strictly longer than this are tried compressed.
inline constexpr std::size_t kCompressThreshold = 4096;
// The cap of a call-opening frame's length field.
inline constexpr std::uint32_t kOpeningFrameCap = 65'536;

// One complete frame; `flags` is written as given.
Result<Bytes> encode_frame(std::span<const std::uint8_t> payload, std::uint8_t flags);
// A payload frame under the default threshold.
Result<Bytes> encode_payload_frame(std::span<const std::uint8_t> payload, std::uint8_t flags);
// Compresses above `threshold` when that shrinks the payload (and sets
// FLAG_COMPRESSED); otherwise writes it plain with FLAG_COMPRESSED cleared.
Result<Bytes> encode_payload_frame_with_threshold(std::span<const std::uint8_t> payload, std::uint8_t flags,
                                                  std::size_t threshold);
// The compressed form when the payload is above `threshold` and compressing
// makes it strictly shorter; none otherwise.
Result<std::optional<Bytes>> maybe_compress(std::span<const std::uint8_t> payload, std::size_t threshold);
// A received frame's real payload: inflated (limit 16,777,216) under
// FLAG_COMPRESSED, otherwise the very bytes given.
Result<Bytes> payload_of(Bytes payload, std::uint8_t flags);
// Inflates one zstd stream, refusing more than `limit` output bytes; never
// produces more than limit + 1.
Result<Bytes> decompress_with_limit(std::span<const std::uint8_t> data, std::size_t limit);

// A request body frame larger than the call allows, skipped on the stream.
struct FrameOverLimit {
  std::uint64_t payload_length = 0;  // the length field - 1
  std::uint64_t limit = 0;           // the applied cap - 1
  friend bool operator==(const FrameOverLimit&, const FrameOverLimit&) = default;
};
// "request frame payload of {} bytes exceeds limit of {} bytes"
std::string to_string(const FrameOverLimit& over);

}  // namespace velid_transport_core::framing
