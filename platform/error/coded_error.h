// The shape of a module's one error type: a code from the module's own enum
// and a whole sentence, safe to show. A module names its error
//
//   enum class ErrorCode { invalid_input, io };
//   using Error = error::CodedError<ErrorCode>;
//   template <typename T> using Result = std::expected<T, Error>;
//   using error::fail;
//
// and fails with `return fail(ErrorCode::io, "Could not write the file.");`.
// Each module keeps its own `to_string(ErrorCode)`.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace platform::error {

template <typename Code>
struct CodedError {
  Code code;
  std::string message;  // a whole sentence, safe to show

  friend bool operator==(const CodedError&, const CodedError&) = default;
};

template <typename Code>
std::unexpected<CodedError<Code>> fail(Code code, std::string message) {
  return std::unexpected(CodedError<Code>{code, std::move(message)});
}

}  // namespace platform::error
