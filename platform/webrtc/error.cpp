/*
 * Turns an error code into fixed text spelled like its enumerator, through one switch.
 */
#include "platform/webrtc/error.h"

namespace platform::webrtc {

// The views point at string literals, so they stay valid for the whole program.
std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::handshake_failed: return "handshake_failed";
    case ErrorCode::handshake_timeout: return "handshake_timeout";
    case ErrorCode::fingerprint_mismatch: return "fingerprint_mismatch";
    case ErrorCode::not_connected: return "not_connected";
    case ErrorCode::closed: return "closed";
    case ErrorCode::queue_full: return "queue_full";
    case ErrorCode::custody_refused: return "custody_refused";
    case ErrorCode::ice_failed: return "ice_failed";
    case ErrorCode::backend_failure: return "backend_failure";
  }
  // Reached by a value outside the enumerators, such as a cast integer; with no default label,
  // compilers can warn when a new code lacks a case.
  return "unknown";
}

}  // namespace platform::webrtc
