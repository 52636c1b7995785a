// The one error type of platform::serial. Every fallible call returns
// std::expected<T, Error>; nothing here throws.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace platform::serial {

// In this order; callers may compare kinds but must not depend on the numbers.
enum class ErrorKind {
  type_mismatch,
  buffer_out_of_bounds,
  encode_error,
  invalid_data,
  invalid_reference,
  unknown_enum,
  type_error,
  encoding_error,
  depth_exceeded,
  unsupported,
  not_allowed,
  unknown,
  struct_version_mismatch,
};

struct Error {
  ErrorKind kind;
  std::string message;  // the whole text a caller shows

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// Out of line and cold: every bounds check in the readers' hot paths ends here,
// and building the text inline would keep those paths from being inlined.
[[gnu::cold]] std::unexpected<Error> out_of_bounds(std::size_t pos, std::size_t need, std::size_t size);

}  // namespace platform::serial
