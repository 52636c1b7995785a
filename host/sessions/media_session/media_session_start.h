// A reference-mode viewer session from its start to its end, on whatever
// carrier it came in: the session task tracks the session under its access
// route, refuses it while media of the other kind runs, holds the host's
// per-session resources, creates the channels its control task and media
// body share (the desired subscriptions, the applied revision, the lane
// reaper), starts both and supervises them until the session ends.
//
//   MediaSessionStart start{.body = body, .shutdown = shutdown, .route = SessionRoute::lan, ...};
//   JoinHandle<void> task = MediaSessionStart::spawn(std::move(start), services);
//   // or, run on the caller's task (a "wt" request):
//   Result r = co_await run_b3_session(std::move(start), services);
//
// The carrier's own halves (the control task over its control stream and
// the media body over its lanes) come from a `ReferenceSessionBody`; this
// module decides what they share and in which order they start and end.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/session_supervisor/session_supervisor.h"
#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/policy/session_shutdown/session_shutdown.h"
#include "host/sessions/media_exclusivity/media_exclusivity.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/web/local_control/routes.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::media_session {

using stream_supervisor::Result;

// The access route a viewer came through: its byte on the wire of the
// session start (0 LAN, 1 the edge, 2 this machine's loopback, untracked).
enum class SessionRoute : std::uint8_t { lan = 0, remote = 1, untracked = 2 };

// What the session's control task is started with.
struct ControlTaskStart {
  std::shared_ptr<control::InputSink> input;
  std::shared_ptr<const control::authority::SessionPermissions> authorization;
  platform::runtime::watch::Sender<stream_supervisor::DesiredSubs> desired_subs;
  platform::runtime::watch::Receiver<std::uint64_t> applied_gen;
  bool supervised = false;
  session_shutdown::SessionShutdown shutdown;
};

// What the session's media body is built with.
struct MediaBodyStart {
  platform::runtime::watch::Receiver<stream_supervisor::DesiredSubs> desired_subs;
  platform::runtime::watch::Sender<std::uint64_t> applied_gen;
  stream_supervisor::LaneReaper reaper;
  // Capture is on and the zero-copy pipeline with it: without both the body
  // refuses to run.
  bool zero_copy_allowed = false;
  bool supervised = false;
  bool native = false;
  // Whether the viewer may hear the host's sound (its audio lane is muted
  // otherwise).
  bool audio_allowed = true;
};

// One carrier's halves of a session.
class ReferenceSessionBody {
 public:
  virtual ~ReferenceSessionBody() = default;
  virtual std::shared_ptr<session_supervisor::SupervisedCarrier> carrier() = 0;
  // Spawns the control task; it ends with success or why control ended.
  virtual platform::runtime::JoinHandle<Result> spawn_control(ControlTaskStart start) = 0;
  // Builds the media body, which the supervisor polls (never spawned). It
  // runs only once the zero-copy check passed.
  virtual platform::runtime::Task<Result> media(MediaBodyStart start) = 0;
};

// The host-wide parts every session start uses.
struct SessionServices {
  std::shared_ptr<media_exclusivity::MediaExclusivity> exclusivity = media_exclusivity::MediaExclusivity::create();
  // Tracks the session under its access route; none: no route table.
  std::shared_ptr<local_control::LocalControl> routes;
  // Running media sessions of the whole host.
  std::shared_ptr<std::atomic<std::int64_t>> active = std::make_shared<std::atomic<std::int64_t>>(0);
  // Holds the viewer display awake and motion reduced while the session
  // runs; what it answers is released when the session ends.
  std::function<std::shared_ptr<void>()> hold_display = [] { return std::shared_ptr<void>(); };
  // Completes when the host stops serving.
  std::function<platform::runtime::Task<void>()> host_stopped;
};

struct MediaSessionStart {
  std::shared_ptr<ReferenceSessionBody> body;
  std::shared_ptr<control::InputSink> input;
  session_shutdown::SessionShutdown shutdown;
  SessionRoute route = SessionRoute::lan;
  // The negotiation bound the native RTP video path.
  bool native = false;
  std::shared_ptr<const control::authority::SessionPermissions> authorization;
  // The host captures its screen, and with the zero-copy pipeline.
  bool capture = true;
  bool zero_copy = true;

  // Spawns the session task; its error (a refusal included) is logged as
  // "session ended: " and its text.
  static platform::runtime::JoinHandle<void> spawn(MediaSessionStart start, SessionServices services);
};

// Whether the session's media runs supervised multi-stream: capture and
// zero-copy on, TAVRIC_MULTISTREAM exactly "1", and no native video.
bool supervised_session(const MediaSessionStart& start);

platform::runtime::Task<Result> run_b3_session(MediaSessionStart start, SessionServices services);

}  // namespace tavric_host::media_session
