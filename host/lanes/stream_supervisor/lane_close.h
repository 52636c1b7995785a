// The bounded close of a secondary lane's writer: shut down (flush and close
// the stream) within 2 s, so a wedged transport cannot hold the forwarder.
// A lane closing because its owner stopped it gets 1 s: the owner waits 2 s
// for the lane to exit after its stop, and a write under way at the stop may
// already have taken its 500 ms grace, so the close must fit in what is left
// with room for a busy machine (else the owner parks a lane that was only
// closing and escalates). A lane's end keeps whether the viewer's own close
// caused it (`lane_failure`, and a close that fails), so its owner tells
// that ordinary end at info.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>

#include "host/lanes/lane_pump/dc_pump.h"
#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/stream_supervisor/error.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {

template <typename W>
concept LaneShutdown = requires(W& w) {
  { w.shutdown() } -> std::same_as<platform::runtime::Task<std::expected<void, lane_pump::dc_pump::LaneIoError>>>;
};

inline constexpr platform::runtime::Duration kLaneCloseBound = std::chrono::seconds(2);
inline constexpr platform::runtime::Duration kStoppedLaneCloseBound = std::chrono::seconds(1);

// A lane's write failure as the lane's error: its text, and the viewer's
// close when the writer says the viewer's side closed.
inline std::unexpected<Error> lane_failure(const lane_pump::dc_pump::LaneIoError& e) {
  return fail(e.text, e.kind == carrier::IoErrorKind::closed_by_peer ? LaneEnd::viewer_closed : LaneEnd::fault);
}

// A close that fails found the viewer's side already gone: the ordinary end
// of a session. A close that does not end within its bound is a wedged
// transport.
template <LaneShutdown W>
platform::runtime::Task<Result> close_secondary_lane(W& writer, platform::runtime::Duration bound = kLaneCloseBound) {
  namespace rt = platform::runtime;
  auto closed = co_await rt::timeout_at(lane_pump::bounded_deadline(rt::now(), bound), writer.shutdown());
  if (!closed) co_return fail("secondary lane close did not complete within its bound (wedged transport)");
  if (!*closed) co_return fail("secondary lane close failed: " + closed->error().text, LaneEnd::viewer_closed);
  co_return Result{};
}

// The close of a lane its owner stopped.
template <LaneShutdown W>
platform::runtime::Task<Result> close_stopped_lane(W& writer) {
  co_return co_await close_secondary_lane(writer, kStoppedLaneCloseBound);
}

}  // namespace tavric_host::stream_supervisor
