// Runs one reference-mode viewer session from the moment its media body and
// control task exist until both are gone: waits for the first of five end
// conditions (no one has priority), tears the session down in a fixed order
// with a 5-second bound on every wait, and folds what it saw into the
// session's one result.
//
//   Result r = co_await supervise_session(SessionParts{carrier, shutdown, reaper,
//                                                      run_media(...), spawn(run_control(...)),
//                                                      lifecycle_stop_wait()});
//
// The supervisor is the media body's only poller: the body makes progress
// during the selection and the media wait only. Dropping the supervisor drops
// the body and lets the control task go without cancelling it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/policy/session_shutdown/session_shutdown.h"
#include "platform/runtime/task.h"

namespace tavric_host::session_supervisor {

using stream_supervisor::Error;
using stream_supervisor::Result;

// The session's carrier as its supervisor sees it.
class SupervisedCarrier {
 public:
  virtual ~SupervisedCarrier() = default;
  // Closes the carrier. A WebRTC carrier spawns its close as a task of its
  // own and does not wait for it; a WebTransport carrier closes directly.
  virtual void close() = 0;
  // Completes once the carrier reports its peer closed; never for a carrier
  // that cannot tell (a WebTransport carrier without a connection).
  virtual platform::runtime::Task<void> peer_closed() = 0;
};

// Why the session ended.
struct SessionEnding {
  enum class Kind : std::uint8_t { Pump, Stopped, PeerClosed, Revoked, Control };
  Kind kind = Kind::Stopped;
  std::optional<Result> pump;                                    // Pump
  std::optional<platform::runtime::JoinResult<Result>> control;  // Control
  // "Pump(Ok(()))", "Stopped", "Control(Err(\"…\"))", "Control(panicked: …)".
  std::string text() const;
};

struct SessionParts {
  std::shared_ptr<SupervisedCarrier> carrier;
  session_shutdown::SessionShutdown shutdown;
  stream_supervisor::LaneReaper reaper;
  platform::runtime::Task<Result> media;
  platform::runtime::JoinHandle<Result> control;
  // Completes when the host stops serving.
  platform::runtime::Task<void> host_stopped;
};

inline constexpr platform::runtime::Duration kTeardownBound = std::chrono::seconds(5);

platform::runtime::Task<Result> supervise_session(SessionParts parts);

// The control task's end, as the session's result: one that had ended before
// the carrier was closed is a failure; one that ended only after is its own
// shutdown.
Result fold_control_end(const stream_supervisor::ChildOutcome<Result>& outcome, bool finished_before_close);

}  // namespace tavric_host::session_supervisor
