/*
 * Gives each error code its fixed text, as a view of a string literal that stays valid throughout
 * the program.
 */
#include "platform/blobs/error.h"

namespace platform::blobs {

std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::invalid_input: return "invalid_input";
    case ErrorCode::corrupt: return "corrupt";
    case ErrorCode::truncated: return "truncated";
    case ErrorCode::too_large: return "too_large";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::io: return "io";
    case ErrorCode::closed: return "closed";
    case ErrorCode::network: return "network";
  }
  // Reached only by a value outside the cases above.
  return "unknown";
}

}  // namespace platform::blobs
