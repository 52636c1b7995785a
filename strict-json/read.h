// The input side of the reader: the borrowed bytes, the read index, string
// scanning and the line/column of an index.
#pragma once

#include <cstddef>
#include <cstdint>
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
  Result<StrRef> parse_str(std::string& buf);
  std::string_view text(const StrRef& s, const std::string& buf) const {
    return s.borrowed ? input_.substr(s.offset, s.length) : std::string_view(buf).substr(s.offset, s.length);
  }
  // Skips a string (opening quote consumed) with no UTF-8 check and no
  // surrogate check.
  Status ignore_str();

 private:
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

}  // namespace strict_json::read
