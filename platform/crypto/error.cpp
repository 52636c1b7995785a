/*
 * Maps error codes to names spelled like their enumerators.
 */
#include "platform/crypto/error.h"

namespace platform::crypto {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::invalid_encoding: return "invalid_encoding";
    case ErrorCode::invalid_key: return "invalid_key";
    case ErrorCode::malformed_signature: return "malformed_signature";
    case ErrorCode::signature_mismatch: return "signature_mismatch";
    case ErrorCode::random_unavailable: return "random_unavailable";
    case ErrorCode::backend_failure: return "backend_failure";
  }
  // Reached by a value outside the enumeration. The switch has no default, so compilers can warn
  // when a new code is not handled.
  return "unknown";
}

}  // namespace platform::crypto
