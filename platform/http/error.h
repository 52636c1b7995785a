// The one error type of platform::http. Fallible calls return
// std::expected<T, Error>; nothing crosses the library boundary as an
// exception.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::http {

enum class ErrorCode {
  body_too_large,     // the request body exceeds the reader's limit
  body_incomplete,    // the peer ended or reset the stream before the body was whole
  body_already_read,  // the body of a request can be read once
  invalid_config,     // certificate or key that does not load, empty ALPN, ...
  bind_failed,        // the listening address could not be bound
  io,                 // a socket or TLS failure
};

struct Error {
  ErrorCode code;
  std::string message;  // a whole sentence
  int os_error = 0;     // bind_failed: the system's error number (EADDRINUSE, ...), 0 when none

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// Stable name of an error code, for logs.
std::string_view to_string(ErrorCode code);

}  // namespace platform::http
