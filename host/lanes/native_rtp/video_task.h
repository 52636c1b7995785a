// The task of one native video stream: it waits until the stack has bound
// the native track, the peer connection is connected and the session's
// native activation is decided, reports readiness once, and then runs the
// native RTP pump until the stream's stop signal, which has priority.
//
//   VideoTask task{.track = track, .connection = [pc] { return state_of(*pc); }, .stats = stats,
//                  .stop = stop, .ready = std::move(ready_tx), .pump = [&] { return pump->run(); }};
//   auto ended = co_await run_native_video(std::move(task));
//
// Stops are successful ends; a failed or closed connection, an activation
// error, an unarmed fixed-AV1 start-up and a pump error end it with an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/lanes/native_rtp/bound_track.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_root/root.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_rtp {

inline constexpr std::chrono::milliseconds kConnectionPoll{2};
// How long a connection closed before it connected waits for the session's
// stop before it counts as the peer's failure.
inline constexpr std::chrono::milliseconds kClosedStopGrace{2000};

using Outcome = std::expected<void, std::string>;
using ReadySender = platform::runtime::oneshot::Sender<Outcome>;
// The session's NACK inbox: one pump at a time reads it.
using NackInbox = std::shared_ptr<platform::runtime::Mutex<std::monostate>>;

struct VideoTask {
  std::shared_ptr<BoundTrack> track;
  std::function<native_googcc_root::ConnectionState()> connection;
  std::shared_ptr<adaptive::NativeTxStats> stats;
  std::shared_ptr<const std::atomic<bool>> carrier_closed;
  std::shared_ptr<stream_supervisor::StopSignal> stop;
  std::optional<ReadySender> ready;
  // Fixed AV1: the start-up key frame must have been armed.
  bool fixed_av1 = false;
  std::function<bool()> arm_startup_key;
  NackInbox nack_inbox;
  std::function<platform::runtime::Task<Outcome>()> pump;
  std::uint64_t expected_generation = 0;
};

platform::runtime::Task<Outcome> run_native_video(VideoTask task);

}  // namespace tavric_host::native_rtp
