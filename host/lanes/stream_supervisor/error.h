// The error of the session media supervisor: one whole-sentence text, the way
// it is logged and folded into a session's outcome.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavric_host::stream_supervisor {

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// What a forwarder task (and the control child) ends with.
using Result = std::expected<void, Error>;

// The debug form a parked child's summary shows for its value.
inline std::string describe_child_value(const Result& r) {
  return r ? std::string("Ok(())") : "Err(\"" + r.error().text + "\")";
}

}  // namespace tavric_host::stream_supervisor
