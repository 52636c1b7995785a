// The error of platform::sqlite: SQLite's result code and a whole sentence.
// A module that reports in its own error type uses TypedConnection.
#pragma once

#include <expected>

#include "platform/error/coded_error.h"

namespace platform::sqlite {

using Error = error::CodedError<int>;  // code: SQLite's extended result code

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace platform::sqlite
