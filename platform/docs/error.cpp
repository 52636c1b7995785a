/*
 * Maps each error code to its enumerator's own spelling through a switch, with "unknown" as the
 * result for a value outside the listed cases.
 */
#include "platform/docs/error.h"

namespace platform::docs {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::read_only: return "read_only";
    case ErrorCode::unknown_author: return "unknown_author";
    case ErrorCode::refused: return "refused";
    case ErrorCode::clock: return "clock";
    case ErrorCode::io: return "io";
    case ErrorCode::closed: return "closed";
  }
  return "unknown";
}

}  // namespace platform::docs
