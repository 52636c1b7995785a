/*
 * Holds the out-of-line half of the accumulator: the move from buffer to stream, the digest over
 * whichever of the two holds the bytes, and the UTF-8 encoding of one character.
 */
#include "velid-webdata/fingerprint/internal/acc.h"

namespace velid_webdata_fingerprint::internal {

void Acc::put_slow(const void* bytes, std::size_t n) {
  if (!spilled_) {
    XXH3_INITSTATE(&stream_);
    XXH3_64bits_reset(&stream_);
    // The buffered bytes enter the stream before the new ones, which keeps the order of appending;
    // after this the buffer is no longer read.
    XXH3_64bits_update(&stream_, buffer_.data(), used_);
    spilled_ = true;
  }
  XXH3_64bits_update(&stream_, bytes, n);
}

std::uint64_t Acc::digest() const {
  return spilled_ ? XXH3_64bits_digest(&stream_) : XXH3_64bits(buffer_.data(), used_);
}

void Acc::write_char(char32_t c) {
  std::array<std::uint8_t, 4> out{};
  std::size_t n = 0;
  if (c < 0x80) {
    out[n++] = static_cast<std::uint8_t>(c);
  } else if (c < 0x800) {
    // For U+00E9 this gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  } else {
    out[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  }
  put(out.data(), n);
}

}  // namespace velid_webdata_fingerprint::internal
