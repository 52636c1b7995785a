/*
 * Builds wire frames and restores compressed payloads, with zstd working in both directions. An
 * outgoing payload passes the compression decision, which settles the FLAG_COMPRESSED bit, and
 * then the plain frame writer; for an incoming one the flags byte alone decides whether the
 * streaming inflater runs. The functions share no state, and refusals by size or by zstd come back
 * as error values.
 */
#include "velid-transport-core/framing/framing.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace velid_transport_core::framing {
namespace {

// Any one of these bits permits an empty payload. Together they are 0x62, so FLAG_HEADER alone
// (0x04 & 0x62 = 0) does not.
constexpr std::uint8_t kEmptyAllowed = FLAG_TRAILER | FLAG_CANCEL | FLAG_END_STREAM;
constexpr int kZstdLevel = 3;

struct DStreamFree {
  void operator()(ZSTD_DStream* d) const noexcept { ZSTD_freeDStream(d); }
};

}  // namespace

Result<Bytes> encode_frame(std::span<const std::uint8_t> payload, std::uint8_t flags) {
  if (payload.empty() && (flags & kEmptyAllowed) == 0) {
    return fail("empty payload only allowed with TRAILER, CANCEL or END_STREAM flags");
  }
  if (payload.size() > kMaxPayload) {
    return fail(fmt::format("payload length {} exceeds maximum frame payload {}", payload.size(), kMaxPayload));
  }
  Bytes out(payload.size() + 5);
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  // Shifting puts the lowest byte first whatever the host's byte order: 300 payload bytes give
  // length 301 = 0x012D, written 2D 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  out[4] = flags;
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

Result<std::optional<Bytes>> maybe_compress(std::span<const std::uint8_t> payload, std::size_t threshold) {
  if (payload.size() <= threshold) return std::optional<Bytes>();
  // The bound is zstd's worst case, so the call below cannot run out of room even when the data
  // grows.
  Bytes packed(ZSTD_compressBound(payload.size()));
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), payload.data(), payload.size(), kZstdLevel);
  if (ZSTD_isError(n) != 0U) return fail(fmt::format("zstd compress failed: {}", ZSTD_getErrorName(n)));
  // Equal size counts as no gain, which spares the receiver a pointless inflation.
  if (n >= payload.size()) return std::optional<Bytes>();
  packed.resize(n);
  return std::optional<Bytes>(std::move(packed));
}

Result<Bytes> encode_payload_frame_with_threshold(std::span<const std::uint8_t> payload, std::uint8_t flags,
                                                  std::size_t threshold) {
  auto packed = maybe_compress(payload, threshold);
  if (!packed) return std::unexpected(packed.error());
  if (*packed) return encode_frame(**packed, flags | FLAG_COMPRESSED);
  // The bit must go when the bytes are plain, or payload_of would try to inflate them.
  return encode_frame(payload, static_cast<std::uint8_t>(flags & ~FLAG_COMPRESSED));
}

Result<Bytes> encode_payload_frame(std::span<const std::uint8_t> payload, std::uint8_t flags) {
  return encode_payload_frame_with_threshold(payload, flags, kCompressThreshold);
}

Result<Bytes> decompress_with_limit(std::span<const std::uint8_t> data, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> d(ZSTD_createDStream());
  if (!d) return fail("zstd decoder init failed: out of memory");
  if (const std::size_t r = ZSTD_initDStream(d.get()); ZSTD_isError(r) != 0U) {
    return fail(fmt::format("zstd decoder init failed: {}", ZSTD_getErrorName(r)));
  }
  // The output never grows past limit + 1: one byte more than allowed is
  // enough to know the stream is too large.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  Bytes out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t last = 1;
  constexpr std::size_t kStep = std::size_t{64} * 1024;
  // Output grows by at most 64 KiB a step, so memory follows what is really produced. With limit
  // 100,000 a full first step leaves room for 34,465 bytes.
  while (out.size() < cap) {
    const std::size_t room = std::min(kStep, cap - out.size());
    const std::size_t at = out.size();
    out.resize(at + room);
    ZSTD_outBuffer o{out.data() + at, room, 0};
    last = ZSTD_decompressStream(d.get(), &o, &in);
    out.resize(at + o.pos);
    if (ZSTD_isError(last) != 0U) return fail(fmt::format("zstd decompress failed: {}", ZSTD_getErrorName(last)));
    // Zero from zstd means a frame is complete and flushed. If input remains, the loop goes on and
    // decodes it as a further frame.
    if (last == 0 && in.pos == in.size) break;  // the frame ended and nothing follows
    if (o.pos == 0 && in.pos == in.size) {
      // No progress with all input consumed: the stream was cut short.
      return fail("zstd decompress failed: truncated input");
    }
  }
  // Size is tested first: stopping at the cap can leave `last` non-zero, which would otherwise be
  // reported as truncation.
  if (out.size() > limit) return fail(fmt::format("decompressed payload exceeds limit of {} bytes", limit));
  if (last != 0) return fail("zstd decompress failed: truncated input");
  return out;
}

Result<Bytes> payload_of(Bytes payload, std::uint8_t flags) {
  if ((flags & FLAG_COMPRESSED) == 0) return payload;
  return decompress_with_limit(payload, kMaxLengthField);
}

std::string to_string(const FrameOverLimit& over) {
  return fmt::format("request frame payload of {} bytes exceeds limit of {} bytes", over.payload_length, over.limit);
}

}  // namespace velid_transport_core::framing
