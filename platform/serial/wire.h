// Byte-level encodings: varints, zigzag, fixed little-endian numbers, texts.
// Every read is bounds-checked against the buffer and fails with the
// out-of-bounds error; nothing reads past the end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/error.h"

namespace platform::serial {

class ByteWriter {
 public:
  void u8(uint8_t b) { out_.push_back(b); }
  void var_u32(uint32_t v) { var_u64_plain(v); }
  void var_i32(int32_t v) { var_u32((static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31)); }
  void var_i64(int64_t v);
  void f64(double v) { fixed(std::bit_cast<uint64_t>(v), 8); }
  void fixed(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  // UTF-8 text with its header; a text of 2^31 bytes or more cannot be given one.
  Result<void> text(std::string_view s);
  void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  std::vector<uint8_t>& bytes() { return out_; }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  void var_u64_plain(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> out_;
};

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
    if (auto ok = need(1); !ok) return std::unexpected(ok.error());
    return data_[pos_++];
  }
  Result<uint64_t> fixed(int bytes) {
    if (auto ok = need(static_cast<std::size_t>(bytes)); !ok) return std::unexpected(ok.error());
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += static_cast<std::size_t>(bytes);
    return v;
  }
  Result<uint32_t> var_u32();
  Result<int32_t> var_i32() {
    auto u = var_u32();
    if (!u) return std::unexpected(u.error());
    return static_cast<int32_t>((*u >> 1) ^ (~(*u & 1) + 1));
  }
  Result<uint64_t> var_u64();  // up to nine bytes, the ninth taken whole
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
  // Advances over a text without keeping it (still checks the header).
  Result<void> skip_text();
  Result<void> skip(std::size_t n) {
    if (auto ok = need(n); !ok) return ok;
    pos_ += n;
    return {};
  }

 private:
  Result<uint64_t> text_header();
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

bool valid_utf8(std::string_view s);

}  // namespace platform::serial
