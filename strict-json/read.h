// The input side of the reader: the borrowed bytes, the read index, string
// scanning and the line/column of an index.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "strict-json/error.h"

namespace strict_json::read {

struct Position {
  std::uint64_t line;
  std::uint64_t column;
};

// A string just read: either a view of the input (no escapes) or a slice of
// the caller's buffer (escapes decoded into it).
struct StrRef {
  bool borrowed;
  std::size_t offset;
  std::size_t length;
};

class SliceRead {
 public:
  explicit SliceRead(std::string_view input) : input_(input) {}

  std::string_view input() const { return input_; }
  std::size_t index() const { return index_; }
  bool at_end() const { return index_ >= input_.size(); }
  // The next byte, or -1 at the end.
  int peek() const { return index_ < input_.size() ? static_cast<unsigned char>(input_[index_]) : -1; }
  void discard() { ++index_; }
  // Moves forward to `index`, which a caller has already examined.
  void skip_to(std::size_t index) { index_ = index; }
  int next() { return index_ < input_.size() ? static_cast<unsigned char>(input_[index_++]) : -1; }

  Position position_of_index(std::size_t i) const;
  // After the last consumed byte.
  Position position() const { return position_of_index(index_); }
  // The byte being looked at (at the end, the last byte).
  Position peek_position() const;

  Error error(error::ErrorCode code) const {
    auto p = position();
    return Error::syntax(code, p.line, p.column);
  }
  Error peek_error(error::ErrorCode code) const {
    auto p = peek_position();
    return Error::syntax(code, p.line, p.column);
  }

  // With the opening quotation mark consumed. Decoded escapes are appended to
  // `buf`; a string without escapes stays a view of the input.
  Result<StrRef> parse_str(std::string& buf) {
    // Fast path: plain ASCII up to the closing quotation mark needs neither
    // a copy nor a UTF-8 check. Anything else restarts on the full path.
    const std::size_t start = index_;
    const std::size_t at = scan_plain_ascii(start);
    if (at < input_.size() && input_[at] == '"') {
      index_ = at + 1;
      return StrRef{true, start, at - start};
    }
    return parse_str_full(buf);
  }
  std::string_view text(const StrRef& s, const std::string& buf) const {
    return s.borrowed ? input_.substr(s.offset, s.length) : std::string_view(buf).substr(s.offset, s.length);
  }
  // Skips a string (opening quote consumed) with no UTF-8 check and no
  // surrogate check.
  Status ignore_str();

  // The index of the first quotation mark, backslash, byte below 0x20 or
  // byte above 0x7F from `i`, eight bytes a step; the input's end if none.
  // Where it stops at a quotation mark, the text from `i` is a string
  // without escapes that `parse_str` would give as is.
  std::size_t scan_plain_ascii(std::size_t i) const;

 private:
  Result<StrRef> parse_str_full(std::string& buf);
  // Moves to the next quotation mark, backslash or byte below 0x20.
  void skip_to_escape();
  Status parse_escape(std::string& buf);
  Status parse_unicode_escape(std::string& buf);
  Result<std::uint16_t> decode_hex_escape();

  std::string_view input_;
  std::size_t index_ = 0;
};

// Whether `text` is well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view text);
// The length of the well-formed UTF-8 sequence at the start of `text` (1 for
// ASCII), or 0 when `text` is empty or starts with no character.
std::size_t utf8_length(std::string_view text);

namespace detail {
inline constexpr std::uint64_t repeat(std::uint8_t b) { return 0x0101010101010101ULL * b; }
inline std::uint64_t load_le64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
// High bit set in each byte lane that holds a quotation mark, a backslash or
// a byte below 0x20. Exact for the lowest set lane (borrows only carry
// upwards from a lane that is itself a hit).
inline std::uint64_t stop_mask(std::uint64_t w) {
  return ((w - repeat(0x20)) | ((w ^ repeat(0x22)) - repeat(0x01)) | ((w ^ repeat(0x5C)) - repeat(0x01))) & ~w &
         repeat(0x80);
}
}  // namespace detail

inline std::size_t SliceRead::scan_plain_ascii(std::size_t i) const {
  const std::size_t n = input_.size();
  const char* data = input_.data();
  while (i + 8 <= n) {
    std::uint64_t w = detail::load_le64(data + i);
    std::uint64_t mask = detail::stop_mask(w) | (w & detail::repeat(0x80));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
    i += 8;
  }
  if (i < n && n >= 8) {
    // The last few bytes: the input's final eight, shifted so that byte `i`
    // comes first. The lanes shifted in are zero, a stop byte, so a string
    // running to the end stops at the end.
    std::uint64_t w = detail::load_le64(data + n - 8) >> ((i + 8 - n) * 8);
    std::uint64_t mask = detail::stop_mask(w) | (w & detail::repeat(0x80));
    return std::min(n, i + static_cast<std::size_t>(std::countr_zero(mask)) / 8);
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return n;
}

}  // namespace strict_json::read
