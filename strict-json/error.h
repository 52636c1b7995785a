// Errors of the strict JSON reader.
//
// An `Error` is one owned heap record: the code, a 1-based line and a byte
// column (line 0 means the error has no position) and, for `Custom` errors,
// the message text. Success paths never allocate one, so a decode that
// succeeds pays nothing for the error type.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace strict_json::error {

enum class ErrorCode : std::uint8_t {
  Custom,
  EndInArray,
  EndInObject,
  EndInString,
  EndInValue,
  ColonExpected,
  CommaOrBracketExpected,
  CommaOrBraceExpected,
  LiteralMismatch,
  ValueExpected,
  BadEscape,
  BadNumber,
  NumberOverflow,
  InvalidUtf8,
  ControlCharacter,
  KeyNotString,
  LoneSurrogate,
  CommaBeforeClose,
  DataAfterValue,
  SurrogateEscapeExpected,
  NestingTooDeep,
};

// What callers log: the category, never the message.
enum class Category : std::uint8_t { Io, Syntax, Data, Eof };

std::string_view category_name(Category category);
// A short fixed description of a code, used in the rendered text.
std::string_view code_text(ErrorCode code);

class Error {
 public:
  // A syntax (or end-of-input) error at a position.
  static Error syntax(ErrorCode code, std::uint64_t line, std::uint64_t column);
  // A `Custom` error. A text ending in " at line <n> column <m>" has that
  // suffix taken off and becomes the position.
  static Error custom(std::string message);

  // Builders of the fixed `Custom` texts (no position). `unexpected` is a
  // value description such as "integer `5`" (see unexpected.h).
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  static Error invalid_length(std::uint64_t count, std::string_view expected);
  // `allowed` lists the accepted names; empty means there are no variants.
  static Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> allowed);
  static Error missing_field(std::string_view name);
  static Error duplicate_field(std::string_view name);

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  ~Error();

  ErrorCode code() const { return record_->code; }
  std::uint64_t line() const { return record_->line; }
  std::uint64_t column() const { return record_->column; }
  bool has_position() const { return record_->line != 0; }
  Category category() const;
  // The message of a `Custom` error; empty for the others.
  std::string_view message() const { return record_->message; }
  // The text form: the message (or the code's description) followed by
  // " at line <n> column <m>" when there is a position.
  std::string to_string() const;

  // Same code and message, new position.
  Error with_position(std::uint64_t line, std::uint64_t column) &&;

 private:
  struct Record {
    ErrorCode code;
    std::uint64_t line;
    std::uint64_t column;
    std::string message;
  };
  explicit Error(std::unique_ptr<Record> record) : record_(std::move(record)) {}
  std::unique_ptr<Record> record_;
};

}  // namespace strict_json::error

namespace strict_json {
using error::Error;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;
}  // namespace strict_json
