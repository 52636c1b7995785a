// The strict JSON reader: one complete JSON text (RFC 8259 and nothing
// beyond it) read from a borrowed byte slice.
//
// `Reader` holds the input, the read index, a scratch buffer and the
// remaining nesting depth (127 arrays and objects may be open at once). It
// either builds the buffered value tree of a value (`read_buffered`) or lets
// a caller walk the text member by member. After an error the reader is not
// used again. A whole-document decode is `from_slice<T>`: a reader, the
// type's `Deserialize<T>::read`, then `finish`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "strict-json/error.h"
#include "strict-json/read.h"
#include "strict-json/value.h"

namespace strict_json::de {

// A number as read: the text is never kept.
struct ParserNumber {
  enum class Kind : std::uint8_t { Float, Unsigned, Signed } kind;
  union {
    double f;
    std::uint64_t u;
    std::int64_t i;
  };
};

class Reader;

struct ArrayCursor {
  bool first = true;
};
struct ObjectCursor {
  bool first = true;
};

class Reader {
 public:
  static constexpr std::uint8_t initial_depth = 128;

  explicit Reader(std::string_view input) : read_(input) {}

  read::SliceRead& input() { return read_; }
  const read::SliceRead& input() const { return read_; }
  std::string& scratch() { return scratch_; }

  // Consumes whitespace; returns the next byte, or -1 at the end.
  int skip_whitespace() {
    for (;;) {
      int c = read_.peek();
      // Compact text has no whitespace: one test for every byte above space.
      if (c > ' ') return c;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        read_.discard();
        continue;
      }
      return c;
    }
  }

  Error error(error::ErrorCode code) const { return read_.error(code); }
  Error peek_error(error::ErrorCode code) const { return read_.peek_error(code); }
  // An error without position gets the current one; others pass unchanged.
  Error fix_position(Error err) const;

  // The nesting check before an array or object: NestingTooDeep at the
  // bracket when the limit is reached. `leave` gives the depth back.
  Status enter();
  void leave() { ++remaining_depth_; }

  // Reads one complete value into `doc` and returns its node index.
  Result<std::size_t> read_buffered(Document& doc);
  // Reads one value into the document and makes it the whole document.
  Result<BufferedValue> read_document(Document& doc);
  // A string value, owned.
  Result<std::string> read_string();
  // Reads one complete value without building it; no nesting limit.
  Status skip_value();
  // After the first letter was consumed.
  Status expect_literal(std::string_view rest);
  // Starting at the number's first digit; a minus sign is consumed first.
  Result<ParserNumber> parse_integer(bool positive);
  Status expect_colon();
  Result<bool> has_next_element(ArrayCursor& cursor);
  Result<bool> has_next_key(ObjectCursor& cursor);
  Status end_seq();
  Status end_map();
  Status finish();
  // Reads the offending value and reports a type error against `expected`.
  Error peek_invalid_type(std::string_view expected);

 private:
  Result<ParserNumber> parse_number(bool positive, std::uint64_t significand);
  Result<ParserNumber> parse_long_integer(bool positive, std::uint64_t significand);
  Result<ParserNumber> parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent);
  Result<ParserNumber> parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
  Result<ParserNumber> parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
  Result<ParserNumber> parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  Result<ParserNumber> to_float(bool positive, std::uint64_t significand, std::int32_t exponent);
  Status ignore_integer();
  Result<std::size_t> read_string_node(Document& doc);

  read::SliceRead read_;
  std::string scratch_;
  std::uint8_t remaining_depth_ = initial_depth;
};

// Hot on every member of every message: kept inline.

inline Status Reader::expect_colon() {
  int c = skip_whitespace();
  if (c == ':') {
    read_.discard();
    return {};
  }
  return std::unexpected(peek_error(c == -1 ? error::ErrorCode::EndInObject : error::ErrorCode::ColonExpected));
}

inline Result<bool> Reader::has_next_element(ArrayCursor& cursor) {
  int c = skip_whitespace();
  if (c == -1) return std::unexpected(peek_error(error::ErrorCode::EndInArray));
  if (c == ']') return false;
  if (cursor.first) {
    cursor.first = false;
    return true;
  }
  if (c != ',') return std::unexpected(peek_error(error::ErrorCode::CommaOrBracketExpected));
  read_.discard();
  c = skip_whitespace();
  if (c == -1) return std::unexpected(peek_error(error::ErrorCode::EndInValue));
  if (c == ']') return std::unexpected(peek_error(error::ErrorCode::CommaBeforeClose));
  return true;
}

inline Result<bool> Reader::has_next_key(ObjectCursor& cursor) {
  int c = skip_whitespace();
  if (c == -1) return std::unexpected(peek_error(error::ErrorCode::EndInObject));
  if (c == '}') return false;
  if (cursor.first) {
    cursor.first = false;
    if (c == '"') return true;
    return std::unexpected(peek_error(error::ErrorCode::KeyNotString));
  }
  if (c != ',') return std::unexpected(peek_error(error::ErrorCode::CommaOrBraceExpected));
  read_.discard();
  c = skip_whitespace();
  if (c == -1) return std::unexpected(peek_error(error::ErrorCode::EndInValue));
  if (c == '"') return true;
  return std::unexpected(peek_error(c == '}' ? error::ErrorCode::CommaBeforeClose : error::ErrorCode::KeyNotString));
}

// The decode of a whole document into T. Specialise `Deserialize` with a
// static `Result<T> read(Reader&)`.
template <class T>
struct Deserialize;

template <class T>
Result<T> from_slice(std::string_view input) {
  Reader reader(input);
  // One named result on every path, so it is built in the caller's slot and
  // never moved.
  Result<T> value = Deserialize<T>::read(reader);
  if (value) {
    if (auto end = reader.finish(); !end) value = std::unexpected(std::move(end.error()));
  }
  return value;
}

// The control-message decode entry: the same shape as `from_slice`.
template <class T>
Result<T> from_trait(std::string_view input) {
  return from_slice<T>(input);
}

}  // namespace strict_json::de
