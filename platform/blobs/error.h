// The one error type of platform::blobs. Every fallible call here returns
// std::expected<T, Error>; nothing throws.
#pragma once

#include <expected>
#include <string_view>

#include "platform/error/coded_error.h"

namespace platform::blobs {

enum class ErrorCode {
  invalid_input,  // malformed argument: bad hex, a range or size out of bounds
  corrupt,        // bytes that do not hash to what the tree says
  truncated,      // a verified stream that ended early
  too_large,      // a claimed size beyond the caller's limit
  not_found,      // no such blob or tag
  io,             // the file system or the database failed
  closed,         // the store or downloader was closed
  network,        // a peer could not be reached, or its connection or stream failed
};

// Its code and a whole sentence, safe to show
using Error = error::CodedError<ErrorCode>;

template <typename T>
using Result = std::expected<T, Error>;

using error::fail;

// Stable name of an error code, for logs.
std::string_view to_string(ErrorCode code);

}  // namespace platform::blobs
