// The one error type of platform::docs. Every fallible call here returns
// std::expected<T, Error>; nothing throws.
#pragma once

#include <expected>
#include <string_view>

#include "platform/error/coded_error.h"

namespace platform::docs {

enum class ErrorCode {
  invalid_input,   // malformed argument or wire bytes: bad hex, wrong length, truncated entry
  read_only,       // a write to a namespace held with read access only
  unknown_author,  // an author whose secret this store does not hold
  refused,         // a remote entry that fails its signatures, namespace or clock check
  clock,           // the clock could not issue a timestamp
  io,              // the file system or the database failed
  closed,          // the store or the document handle was closed
};

// Its code and a whole sentence, safe to show: it never quotes secret bytes
using Error = error::CodedError<ErrorCode>;

template <typename T>
using Result = std::expected<T, Error>;

using error::fail;

// Stable name of an error code, for logs.
std::string_view to_string(ErrorCode code);

}  // namespace platform::docs
