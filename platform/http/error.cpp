/*
 * Gives each error code a fixed name spelled like its enumerator; a value outside the enum falls
 * past the switch and yields "unknown".
 */
#include "platform/http/error.h"

namespace platform::http {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::body_too_large: return "body_too_large";
    case ErrorCode::body_incomplete: return "body_incomplete";
    case ErrorCode::body_already_read: return "body_already_read";
    case ErrorCode::invalid_config: return "invalid_config";
    case ErrorCode::bind_failed: return "bind_failed";
    case ErrorCode::io: return "io";
  }
  return "unknown";
}

}  // namespace platform::http
