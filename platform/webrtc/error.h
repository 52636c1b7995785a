// The one error type of platform::webrtc (ICE, DTLS). Every fallible call
// returns std::expected<T, Error>; nothing here throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::webrtc {

enum class ErrorCode {
  invalid_input,         // a malformed argument or peer message (candidate line, STUN, DTLS record)
  handshake_failed,      // the DTLS peer refused us or we refused it
  handshake_timeout,     // the DTLS handshake did not finish before its deadline
  fingerprint_mismatch,  // the peer's certificate is not the one its description announced
  not_connected,         // a write or query before the handshake completed
  closed,                // the transport or agent is closed
  queue_full,            // the bounded writer queue had no free slot
  custody_refused,       // the write-custody hook refused the datagrams
  ice_failed,            // the ICE agent failed or could not be set up
  backend_failure,       // OpenSSL or libnice reported an unexpected failure
};

struct Error {
  ErrorCode code;
  std::string message;  // a whole sentence

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// Stable name of an error code, for logs.
std::string_view to_string(ErrorCode code);

}  // namespace platform::webrtc
