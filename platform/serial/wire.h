// Byte-level encodings: varints, zigzag, fixed little-endian numbers, texts.
// Every read is bounds-checked against the buffer and fails with the
// out-of-bounds error; nothing reads past the end.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/error.h"

namespace platform::serial {

// Writes into a buffer kept ahead of the written length, so a value costs one
// room check rather than a capacity check per byte; bytes() hands out exactly
// what was written.
class ByteWriter {
 public:
  void u8(uint8_t b) {
    room(1)[0] = b;
    ++len_;
  }
  void var_u32(uint32_t v) { var_u64_plain(v); }
  void var_i32(int32_t v) { var_u32((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)); }
  // Nine bytes at most: from 2^56 on, eight 7-bit groups and a whole last byte.
  void var_i64(int64_t v) {
    uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    if (z < (uint64_t{1} << 56)) {
      var_u64_plain(z);
      return;
    }
    uint8_t* p = room(9);
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<uint8_t>((z & 0x7F) | 0x80);
      z >>= 7;
    }
    p[8] = static_cast<uint8_t>(z);
    len_ += 9;
  }
  // An unsigned value in the form var_u64() reads: nine bytes at most.
  void var_u64(uint64_t v) {
    if (v < (uint64_t{1} << 56)) {
      var_u64_plain(v);
      return;
    }
    uint8_t* p = room(9);
    for (int i = 0; i < 8; ++i) {
      p[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    p[8] = static_cast<uint8_t>(v);
    len_ += 9;
  }
  void f64(double v) { fixed(std::bit_cast<uint64_t>(v), 8); }
  void fixed(uint64_t v, int bytes) {
    const auto n = static_cast<std::size_t>(bytes);
    uint8_t* p = room(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    len_ += n;
  }
  // UTF-8 text with its header; a text of 2^31 bytes or more cannot be given one.
  Result<void> text(std::string_view s) {
    if (s.size() >= (std::size_t{1} << 31)) [[unlikely]]
      return text_too_long(s.size());
    const auto n = s.size();
    uint8_t* p = room(n + 5);
    const std::size_t h = put_var(p, (static_cast<uint64_t>(n) << 2) | 2);
    if (n != 0) std::memcpy(p + h, s.data(), n);
    len_ += h + n;
    return {};
  }
  void raw(std::span<const uint8_t> b) {
    if (b.empty()) return;
    std::memcpy(room(b.size()), b.data(), b.size());
    len_ += b.size();
  }

  // The bytes written so far (the buffer is cut back to them); change them
  // only through the writer.
  std::vector<uint8_t>& bytes() {
    trim();
    return out_;
  }
  const std::vector<uint8_t>& bytes() const {
    trim();
    return out_;
  }

 private:
  static std::unexpected<Error> text_too_long(std::size_t size);
  // Unsigned LEB128 of at most ten bytes into p; returns its length.
  static std::size_t put_var(uint8_t* p, uint64_t v) {
    std::size_t k = 0;
    while (v >= 0x80) {
      p[k++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    p[k++] = static_cast<uint8_t>(v);
    return k;
  }
  void var_u64_plain(uint64_t v) { len_ += put_var(room(10), v); }
  // At least n writable bytes at the written length.
  uint8_t* room(std::size_t n) {
    if (len_ + n > out_.size()) [[unlikely]]
      make_room(n);
    return out_.data() + len_;
  }
  void make_room(std::size_t n);
  void trim() const {
    if (out_.size() > len_) out_.resize(len_);
    len_ = out_.size();  // also after the vector was moved out
  }

  mutable std::vector<uint8_t> out_;
  mutable std::size_t len_ = 0;
};

// Whether no byte of `s` has its high bit set, a word at a time (the last
// word may overlap the one before it). Inline: most texts are short and ASCII.
inline bool all_ascii(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  uint64_t acc = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    uint64_t last = 0;
    std::memcpy(&last, p + n - 8, 8);
    acc |= last;
  } else if (n >= 4) {
    uint32_t a = 0;
    uint32_t b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    acc = a | b;
  } else {
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<uint8_t>(p[i]);
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t size() const { return data_.size(); }
  std::span<const uint8_t> slice(std::size_t from, std::size_t to) const { return data_.subspan(from, to - from); }

  Result<void> need(std::size_t n) const {
    if (n > remaining()) return out_of_bounds(pos_, n, data_.size());
    return {};
  }
  Result<uint8_t> u8() {
    if (pos_ < data_.size()) [[likely]]
      return data_[pos_++];
    return out_of_bounds(pos_, 1, data_.size());
  }
  Result<uint64_t> fixed(int bytes) {
    if (static_cast<std::size_t>(bytes) > remaining()) [[unlikely]]
      return out_of_bounds(pos_, static_cast<std::size_t>(bytes), data_.size());
    if (bytes == 8) {
      const uint64_t v = load_le64(data_.data() + pos_);
      pos_ += 8;
      return v;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += static_cast<std::size_t>(bytes);
    return v;
  }
  // The varints take a straight path when the longest form fits in what is
  // left; anything else (the end of the input, an over-long form) goes the
  // checked way byte by byte from the same place.
  Result<uint32_t> var_u32() {
    if (remaining() >= 5) [[likely]] {
      const uint8_t* p = data_.data() + pos_;
      uint32_t v = 0;
      for (std::size_t i = 0; i < 5; ++i) {
        v |= static_cast<uint32_t>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
          pos_ += i + 1;
          return v;
        }
      }
    }
    return var_u32_checked();
  }
  Result<int32_t> var_i32() {
    auto u = var_u32();
    if (!u) return std::unexpected(u.error());
    return static_cast<int32_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  // Up to nine bytes, the ninth taken whole.
  Result<uint64_t> var_u64() {
    if (remaining() >= 9) [[likely]] {
      // Without a branch per byte: the first byte with its high bit clear
      // ends the value; the 7-bit groups are then packed pairwise.
      const uint8_t* p = data_.data() + pos_;
      const uint64_t w = load_le64(p);
      const uint64_t ends = ~w & 0x8080808080808080ULL;
      if (ends == 0) {
        pos_ += 9;
        return pack_groups(w & 0x7F7F7F7F7F7F7F7FULL) | (static_cast<uint64_t>(p[8]) << 56);
      }
      const auto bits = static_cast<unsigned>(std::countr_zero(ends)) + 1;  // through the last byte's high bit
      pos_ += bits / 8;
      const uint64_t kept = bits == 64 ? w : w & ((uint64_t{1} << bits) - 1);
      return pack_groups(kept & 0x7F7F7F7F7F7F7F7FULL);
    }
    return var_u64_checked();
  }
  Result<int64_t> var_i64() {
    auto u = var_u64();
    if (!u) return std::unexpected(u.error());
    return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  Result<double> f64() {
    auto v = fixed(8);
    if (!v) return std::unexpected(v.error());
    return std::bit_cast<double>(*v);
  }
  // A text in any of the three encodings; UTF-8 is validated when asked.
  Result<std::string> text(bool validate_utf8);
  // The same text read into `out`, reusing its storage: a UTF-8 text is
  // copied once, straight from the input. Same errors and position as text();
  // on an error `out` is left unspecified.
  Result<void> text_into(std::string& out, bool validate_utf8) {
    const std::size_t start = pos_;
    auto h = text_header();
    if (!h) return std::unexpected(h.error());
    if ((*h & 3) == 2 && (*h >> 2) <= remaining()) [[likely]] {
      const auto n = static_cast<std::size_t>(*h >> 2);
      const std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), n);
      pos_ += n;
      if (validate_utf8 && !all_ascii(s) && !valid_utf8(s)) return invalid_utf8();
      // One sized copy: no overlap or growth checks beyond the capacity.
      out.resize_and_overwrite(n, [&s](char* buf, std::size_t) {
        copy_text(buf, s.data(), s.size());
        return s.size();
      });
      return {};
    }
    // Other encodings and every error: the general path from the same place.
    pos_ = start;
    return text_into_general(out, validate_utf8);
  }
  // Advances over a text without keeping it (still checks the header).
  Result<void> skip_text();
  Result<void> skip(std::size_t n) {
    if (auto ok = need(n); !ok) return ok;
    pos_ += n;
    return {};
  }

 private:
  static uint64_t load_le64(const uint8_t* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
  }
  // Eight 7-bit groups, one per byte (high bits clear), into one 56-bit number.
  static uint64_t pack_groups(uint64_t x) {
    x = ((x & 0x7F007F007F007F00ULL) >> 1) | (x & 0x007F007F007F007FULL);
    x = ((x & 0x3FFF00003FFF0000ULL) >> 2) | (x & 0x00003FFF00003FFFULL);
    return ((x & 0x0FFFFFFF00000000ULL) >> 4) | (x & 0x000000000FFFFFFFULL);
  }
  Result<uint32_t> var_u32_checked();
  Result<uint64_t> var_u64_checked();
  Result<uint64_t> text_header() {
    if (remaining() >= 5) [[likely]] {
      const uint8_t* p = data_.data() + pos_;
      uint64_t v = 0;
      for (std::size_t i = 0; i < 5; ++i) {
        v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
          pos_ += i + 1;
          return v;
        }
      }
    }
    return text_header_checked();
  }
  Result<uint64_t> text_header_checked();
  static std::unexpected<Error> invalid_utf8();
  // Most texts are names and short words: those are copied with two
  // overlapping moves inside [0, n) rather than a call; longer ones by memcpy.
  static void copy_text(char* d, const char* p, std::size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a = 0;
      uint64_t b = 0;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a = 0;
      uint32_t b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n != 0) {
      std::memcpy(d, p, n);
    }
  }
  Result<void> text_into_general(std::string& out, bool validate_utf8);
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace platform::serial
