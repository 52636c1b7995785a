// The one error type of platform::crypto. Every fallible call in this library
// returns std::expected<T, Error>; nothing here throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::crypto {

enum class ErrorCode {
  invalid_input,        // malformed argument: wrong length, empty name, bad text
  invalid_encoding,     // base64/base58/hex/PEM text that is not canonical
  invalid_key,          // key bytes that do not form a usable key
  malformed_signature,  // signature of the wrong shape (for example DER where r||s is expected)
  signature_mismatch,   // well-formed signature that does not verify
  random_unavailable,   // the operating system's random source failed
  backend_failure,      // OpenSSL reported an unexpected failure
};

struct Error {
  ErrorCode code;
  std::string message;  // a whole sentence, safe to show: it never quotes secret bytes

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// Stable name of an error code, for logs.
std::string_view to_string(ErrorCode code);

}  // namespace platform::crypto
