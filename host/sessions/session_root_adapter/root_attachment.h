// What a session root is handed once its viewer's transport is up, and what
// activating the session gives back.
//
// Every member of a `RootAttachment` is deferred work the root starts when it
// decides to, each consumed once: `close` closes the carrier (teardown, or
// when no root takes the transport), `closed` resolves when the carrier's
// transport has closed, `monitor` runs the session's authorisation monitor
// against the children stop signal, and `activate` wires the session and
// returns its children (`RootChildren`).
//
//   RootAttachment a{.close = close_fn, .closed = carrier.closed(), .monitor = factory, .activate = activation};
//   co_await roots.attach(session, std::move(a));
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/lanes/egress_adapter/egress_port.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_root_adapter {

namespace rt = platform::runtime;

// What the authorisation monitor says when it ends.
enum class MonitorEnd : std::uint8_t {
  Quiet = 0,    // ended without a verdict (the children stop came first)
  Revoked = 1,  // the session's authorisation ended it
  Lost = 2,     // the monitor task failed
};

// Tells the viewer why its session ends, on the control channel.
class SessionEndAnnouncer {
 public:
  enum class Announced : std::uint8_t { LaneNeverOpened, OutboxRefused, Announced };
  virtual ~SessionEndAnnouncer() = default;
  // Why the session's media source closed, when it knows.
  virtual std::optional<std::string> close_reason() = 0;
  // Queues the session-end frame, waiting at most `bound` for the control
  // lane to open.
  virtual rt::Task<Announced> announce_session_end_bounded(std::string reason, rt::Duration bound) = 0;
};

// The children an activated session hands its root. The control task and the
// transport tasks already run; media and audio start when the root spawns
// them.
struct RootChildren {
  rt::TaskSet<stream_supervisor::Result> transport;
  rt::JoinHandle<stream_supervisor::Result> control;
  rt::Task<stream_supervisor::Result> media;
  stream_supervisor::LaneReaper reaper;
  std::optional<rt::Task<lane_pump::audio::AudioEnd>> audio;
  std::optional<rt::JoinHandle<bool>> lanes;
  std::shared_ptr<SessionEndAnnouncer> announcer;
};

using MonitorFactory = std::move_only_function<rt::Task<MonitorEnd>(std::shared_ptr<stream_supervisor::StopSignal>)>;
using Activation = std::move_only_function<rt::Task<std::expected<RootChildren, std::string>>(
    egress_adapter::ReservedEgress, std::shared_ptr<stream_supervisor::StopSignal>,
    std::shared_ptr<control_liveness::Retirement>)>;

// The carrier-specific parts an attachment may carry for its activation.
class AttachedTransport {
 public:
  virtual ~AttachedTransport() = default;
};

struct RootAttachment {
  std::move_only_function<rt::Task<void>()> close;
  std::shared_ptr<AttachedTransport> transport;
  // Empty: the carrier never reports its close.
  rt::Task<void> closed;
  // Empty: the session has no monitor; it then ends only through the
  // children stop.
  MonitorFactory monitor;
  Activation activate;
};

}  // namespace tavric_host::session_root_adapter
