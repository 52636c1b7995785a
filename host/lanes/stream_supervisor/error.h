// The error of the session media supervisor: one whole-sentence text, the way
// it is logged and folded into a session's outcome, and how the lane it ends
// came to its end, so the level its end is told at follows the session's
// state, never the text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace tavric_host::stream_supervisor {

// `viewer_closed`: the viewer's own close ended the lane (it closed the
// channel, or the association or session under it ended, or the lane's close
// found its side already gone) — the ordinary end of a session. `fault`:
// anything else.
enum class LaneEnd : std::uint8_t { fault, viewer_closed };

struct Error {
  std::string text;
  LaneEnd end = LaneEnd::fault;
  bool operator==(const Error&) const = default;
};

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
inline std::unexpected<Error> fail(std::string text, LaneEnd end) {
  return std::unexpected(Error{std::move(text), end});
}

// What a forwarder task (and the control child) ends with.
using Result = std::expected<void, Error>;

// The debug form a parked child's summary shows for its value.
inline std::string describe_child_value(const Result& r) {
  return r ? std::string("Ok(())") : "Err(\"" + r.error().text + "\")";
}

}  // namespace tavric_host::stream_supervisor
