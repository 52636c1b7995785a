// The accumulator of one node's token stream. Streams of up to 160 bytes, the
// most nodes write, stay in a buffer on the stack and are hashed in one pass;
// a longer stream spills into an XXH3 streaming state held by value, so no
// node allocates. Either way the digest is XXH3-64 (seed 0, default secret) of
// every byte appended: the spill point is invisible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace velid_webdata_fingerprint::internal {

class Acc {
 public:
  static constexpr std::size_t kBuffer = 160;

  void put(const void* bytes, std::size_t n) {
    if (!spilled_ && used_ + n <= kBuffer) {
      if (n != 0) std::memcpy(buffer_.data() + used_, bytes, n);
      used_ += n;
      return;
    }
    put_slow(bytes, n);
  }
  void put_byte(std::uint8_t b) { put(&b, 1); }
  // The overflow path: starts the stream with what is buffered on first use.
  void put_slow(const void* bytes, std::size_t n);
  std::uint64_t digest() const;
  bool spilled() const { return spilled_; }

  // The text sink: a text's UTF-8 bytes, one character's UTF-8 encoding.
  void write_str(std::string_view s) { put(s.data(), s.size()); }
  void write_char(char32_t c);

  // The value word of the node (see `Nb::child`).
  std::uint64_t word = 0;

 private:
  bool spilled_ = false;
  std::size_t used_ = 0;
  // Left uninitialised: an accumulator is made for every node, and clearing
  // the buffer and the 576-byte stream state each time cost more than hashing
  // the node. Only the first used_ bytes are read; the stream is reset on
  // spilling.
  std::array<std::uint8_t, kBuffer> buffer_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  XXH3_state_t stream_;                       // NOLINT(cppcoreguidelines-pro-type-member-init)
};

}  // namespace velid_webdata_fingerprint::internal
