/*
 * Takes one viewer session through its start, its refusals and its supervised run. What the
 * session holds (route entry, media claim, running count, display hold) lives in locals of the
 * session coroutine, so each return gives back just what was taken by then, the latest first.
 * Control and media are joined by two watch channels running in opposite directions, and the
 * supervisor gets both halves and yields the session's result.
 */
#include "host/sessions/media_session/media_session_start.h"

#include <utility>

#include "host/sessions/media_exclusivity/media_mode.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::media_session {

namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
constexpr std::string_view kTarget = "tavric_host::media_session";

// The session counted among the host's running media sessions while held.
class ActiveCount {
 public:
  explicit ActiveCount(std::shared_ptr<std::atomic<std::int64_t>> active) : active_(std::move(active)) {
    // Relaxed order is enough for an exact count, but it orders no other memory, so the number
    // must not be used to signal that other data is ready.
    active_->fetch_add(1, std::memory_order_relaxed);
  }
  // A copy would subtract a second time for a session that was added once.
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;
  ~ActiveCount() { active_->fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> active_;
};

// Where the route table tracks the session; none: untracked.
std::optional<local_control::Route> tracked_route(const MediaSessionStart& start) {
  // A session with a remote binding is the edge's, whatever its request
  // address said.
  if (start.authorization && start.authorization->is_remote()) return local_control::Route::edge;
  // Reached only without a remote binding: a start marked lan whose authorization is remote has
  // already been answered as edge.
  switch (start.route) {
    case SessionRoute::lan: return local_control::Route::lan;
    case SessionRoute::remote: return local_control::Route::edge;
    case SessionRoute::untracked: return std::nullopt;
  }
  return std::nullopt;
}

// The media body, once the session may capture at all.
rt::Task<Result> media_body(std::shared_ptr<ReferenceSessionBody> body, MediaBodyStart start) {
  // Checked before the body is asked for its media, so a refusal never reaches the carrier's media
  // code and becomes the session's error.
  auto mode = media_exclusivity::media_mode(start.zero_copy_allowed, start.native, start.supervised);
  if (!mode) co_return ss::fail(std::move(mode.error()));
  auto running = body->media(std::move(start));
  co_return co_await std::move(running);
}

// Stands in for a host-stop signal when the services have none: it doesn't complete, so it can't
// end a session.
rt::Task<void> never() { co_await rt::pending(); }

// Takes both arguments by value, because the spawned task can outlive the caller's objects. A
// session closed quietly returns success and logs nothing.
rt::Task<void> run_and_log(MediaSessionStart start, SessionServices services) {
  auto running = run_b3_session(std::move(start), std::move(services));
  Result result = co_await std::move(running);
  if (!result) TAVRIC_INFO(kTarget, "session ended: " + result.error().text);
}

}  // namespace

// Reads the environment on each call, so a changed variable affects sessions started later.
bool supervised_session(const MediaSessionStart& start) {
  return media_exclusivity::multistream_session(start.capture, start.zero_copy, start.native,
                                                platform::env::read("TAVRIC_MULTISTREAM"));
}

rt::JoinHandle<void> MediaSessionStart::spawn(MediaSessionStart start, SessionServices services) {
  return rt::spawn(run_and_log(std::move(start), std::move(services)));
}

// Returns success for a session stopped before it began, an error for a refused claim, and
// otherwise what the supervisor reports.
rt::Task<Result> run_b3_session(MediaSessionStart start, SessionServices services) {
  // Held to the end: dropped last, it takes the session out of the table.
  const std::optional<local_control::RouteSession> route_session =
      services.routes
          ? services.routes->track_session(tracked_route(start), [shutdown = start.shutdown] { shutdown.signal(); })
          : std::nullopt;
  // Fetched before the stop check, which needs it to close the carrier; it may be null there.
  const std::shared_ptr<session_supervisor::SupervisedCarrier> carrier = start.body->carrier();
  // Stopped before its media began (its route is off, or it was revoked):
  // closed quietly.
  if (start.shutdown.is_signalled()) {
    if (carrier) carrier->close();
    co_return Result{};
  }
  // Comes after the stop check, so a stopped session takes no claim, and before the count, the
  // display hold and the control task, so a refused one starts none of them. The claim lasts until
  // this coroutine ends.
  auto claim = services.exclusivity->claim(start.native ? media_exclusivity::MediaKind::Native
                                                        : media_exclusivity::MediaKind::DataChannel);
  if (!claim) co_return ss::fail(claim.error().message());
  const ActiveCount active(services.active);
  const std::shared_ptr<void> display = services.hold_display();

  // Starts with subscription 0 at revision 0, so the media side has a usable set to read before
  // control publishes one. The applied revision starts at 0 to match.
  auto [desired_tx, desired_rx] = rt::watch::channel(ss::DesiredSubs{.sids = {0}, .revision = 0});
  auto [applied_tx, applied_rx] = rt::watch::channel<std::uint64_t>(0);
  // Worked out once and handed to both halves; two separate reads of the environment could
  // disagree.
  const bool supervised = supervised_session(start);
  ss::LaneReaper reaper;

  // Control gets the sending end of the desired subscriptions and the receiving end of the applied
  // revision; media gets the opposite ends.
  auto control = start.body->spawn_control(ControlTaskStart{.input = start.input,
                                                            .authorization = start.authorization,
                                                            .desired_subs = std::move(desired_tx),
                                                            .applied_gen = std::move(applied_rx),
                                                            .supervised = supervised,
                                                            .shutdown = start.shutdown});
  auto media = media_body(
      start.body, MediaBodyStart{.desired_subs = std::move(desired_rx),
                                 .applied_gen = std::move(applied_tx),
                                 .reaper = reaper,
                                 .zero_copy_allowed = start.capture && start.zero_copy,
                                 .supervised = supervised,
                                 .native = start.native,
                                 .audio_allowed = !start.authorization || start.authorization->may_receive_audio()});
  auto supervising = session_supervisor::supervise_session(
      session_supervisor::SessionParts{.carrier = carrier,
                                       .shutdown = start.shutdown,
                                       .reaper = reaper,
                                       .media = std::move(media),
                                       .control = std::move(control),
                                       .host_stopped = services.host_stopped ? services.host_stopped() : never()});
  Result result = co_await std::move(supervising);
  co_return result;
}

}  // namespace tavric_host::media_session
