// The actor-mode control authority: what a viewer session's control messages
// become when the host-control actor decides. Stream requests
// ("stream_add", "stream_remove", "stream_swap", "stream_focus",
// "stream_sub", "primary_capture") become session commands whose reply route
// is queued on the control outbox, where the push writer waits for the
// actor's reply and writes it as "stream_ack"; "claim", "vis", "stream_vis"
// and "set_source" become intents; input becomes pointer batches for the
// actor's input owner; "window_resize" is answered with "window_resize_ack",
// at most one attempt per 200 ms; "wd" starts the session's one web-data
// read. Anything else goes back to the message loop.
//
//   ActorControl actor(ActorControlParts{.session = handle, .may_act = ..., .input = owner});
//   auto retirement = actor.retirement(flag);        // before initialize
//   auto wiring = co_await actor.initialize(inputs); // workspace subscription, catalogue
//   Flow f = actor.dispatch(message);                // handled, not_handled, wait or end
//
// Also here: the frame builders the actor's answers use (`framed_json`,
// `stream_ack`, `actor_reply_frame`, `window_resize_ack`,
// `actor_catalog_frame`, `actor_workspace_frame`, the web-data replies).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-control/handles/session_handle.h"
#include "host-control/outcome/decision.h"
#include "host-control/outcome/outcome.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/control/push_frames.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/authority.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "host/viewer_control/control_authority/session_guards.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control::authority {

inline constexpr std::chrono::milliseconds kResizeInterval{200};
// The controller's input that comes before its route admits it (control is
// granted before any stream is aimable, and the route that aims the primary
// follows) waits this long for the route, checked every kAdmitPoll, instead
// of being lost; the control stream is read on after it. Once a wait runs
// out, input that finds the route shut is dropped at once until it opens.
inline constexpr std::chrono::milliseconds kAdmitWait{2000};
inline constexpr std::chrono::milliseconds kAdmitPoll{5};

// The control channel framing of a JSON text: 4-byte big-endian length, text.
FrameBuf framed_json(std::string_view json);
// {"t":"stream_ack","op":…,"ok":…,"sids":[…],"reason":…}, framed.
FrameBuf stream_ack(std::string_view op, bool ok, std::span<const std::uint32_t> sids, std::string_view reason);
// The actor's reply to a request queued under `operation`, as "stream_ack".
std::expected<FrameBuf, std::string> actor_reply_frame(std::string_view operation,
                                                       const tavric_host_control::outcome::Reply& reply);

// How the input owner ended a window resize.
struct ResizeApplied {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
struct ResizeRefused {
  std::string reason;
};
struct ResizeNotApplied {};
using ResizeOutcome = std::variant<ResizeApplied, ResizeRefused, ResizeNotApplied>;

FrameBuf window_resize_ack(const input::ClientMessage::WindowResize& request, const ResizeOutcome& outcome);

// What the actor committed as the session's catalogue: the current primary
// source, or none when the session has no enumeration authority.
struct CatalogAudience {
  std::optional<SourceRef> current;
};

// The "sources" frame of an audience; "catalog has no enumeration authority"
// without one.
std::expected<FrameBuf, ControlError> actor_catalog_frame(const CatalogAudience& audience);

// The workspace as the host-control actor publishes it on its host watch:
// rows in stream order, each with a one-byte state code.
using WorkspaceSnapshot = tavric_host_control::outcome::publication::Workspace;
// The row a viewer sees for an actor row: state codes 0-3 are paused (capture
// paused, minimized, not visible, secure desktop), 4 starting, 5 active,
// 7 failed, 8 stopping. None for a code the actor does not publish.
std::optional<WorkspaceRow> viewer_workspace_row(const tavric_host_control::outcome::publication::WorkspaceRow& row);
// {"t":"workspace","streams":[...]}: the rows in the snapshot's order; none
// or no rows give an empty list.
FrameBuf actor_workspace_frame(const std::optional<WorkspaceSnapshot>& snapshot);

// Web-data replies: {"body":…,"id":…,"status":…,"t":"wd_reply"}, framed.
inline constexpr std::size_t kWebDataFrameLimit = 32768;
inline constexpr std::chrono::seconds kWebDataTimeout{5};
FrameBuf webdata_reply_frame(std::uint32_t id, std::uint16_t status, std::string_view body);
// The same, replaced by a 413 "reply too large" when the frame would pass
// 32768 bytes.
FrameBuf webdata_bounded_reply(std::uint32_t id, std::uint16_t status, std::string_view body);

struct WebDataAnswer {
  std::uint16_t status = 200;
  std::string body;
};

// The catalogue query behind "wd".
class WebDataSource {
 public:
  virtual ~WebDataSource() = default;
  // An error is its plain text.
  virtual platform::runtime::Task<std::expected<WebDataAnswer, std::string>> read_catalog(std::string target) = 0;
};

// Runs one web-data read (5 s at most) and queues its reply; a closed outbox
// drops the reply. Must run on the task runtime.
platform::runtime::JoinHandle<void> spawn_webdata_read(std::uint32_t id, std::string target,
                                                       std::shared_ptr<WebDataSource> source,
                                                       platform::runtime::mpsc::Sender<SessionFrame> outbox);

// The session's feedback book as the actor authority touches it.
class ActorFeedback {
 public:
  virtual ~ActorFeedback() = default;
  virtual void note_visibility(bool visible) = 0;
  virtual void resume_actor_video() = 0;
  virtual void discard_frozen_cut_evidence() = 0;
  // The epoch of the stream's live lane.
  virtual std::optional<std::uint32_t> current_epoch(std::uint32_t sid) = 0;
  // The video-permission hook's answer; none when no hook is attached.
  virtual std::optional<bool> video_permitted(std::uint32_t sid, std::uint32_t epoch) = 0;
  virtual void resume_actor_stream(std::uint32_t sid, bool resume, std::uint32_t generation) = 0;
};

// What the session asks of the actor beyond its session handle.
class ActorCatalog {
 public:
  virtual ~ActorCatalog() = default;
  // Submits the catalogue request and answers the committed audience; none
  // when the actor refused it.
  virtual platform::runtime::Task<std::optional<CatalogAudience>> list_catalog() = 0;
};

// The actor's input owner as the authority reaches it.
class ActorInputOwner {
 public:
  virtual ~ActorInputOwner() = default;
  // Hands over one batch; resolves once the owner took or refused it.
  virtual platform::runtime::Task<bool> submit_wait_received(std::vector<input::ClientMessage> batch,
                                                             platform::runtime::Instant received_at,
                                                             std::uint32_t target_sid, bool click) = 0;
  // Hands over a batch whose apply outcome comes on `reply`; false when the
  // owner does not accept it.
  virtual platform::runtime::Task<bool> submit_wait(std::vector<input::ClientMessage> batch,
                                                    platform::runtime::oneshot::Sender<ResizeOutcome> reply,
                                                    std::uint32_t target_sid, bool click) = 0;
};

struct ActorControlParts {
  std::shared_ptr<tavric_host_control::handles::SessionHandle> session;
  // The session's `may_act` permission.
  std::function<bool()> may_act = [] { return false; };
  std::shared_ptr<ActorInputOwner> input;  // none: input is dropped
  // Whether the workspace shows stream `sid` of generation `gen` as a display
  // (displays cannot be resized).
  std::function<bool(std::uint32_t sid, std::uint32_t gen)> is_display_row = [](std::uint32_t, std::uint32_t) {
    return false;
  };
  // `may_enumerate_catalog` while the session's ingress fence is open: gates
  // the catalogue and web data.
  std::function<bool()> is_control_principal = [] { return false; };
  // The carrier's multistream wire as the loop's handlers latched it for
  // the latest "caps".
  std::function<bool()> wire_latched = [] { return false; };
  std::shared_ptr<ActorFeedback> feedback;  // none: visibility is only committed
  std::shared_ptr<ActorCatalog> catalog;    // none: no catalogue is sent
  std::shared_ptr<WebDataSource> webdata;   // none: reads answer 500
  // The actor's workspace snapshot; none: no workspace frames.
  std::optional<platform::runtime::watch::Receiver<std::optional<WorkspaceSnapshot>>> workspace;
  // The session's permissions as the control task and push writer read them.
  std::shared_ptr<const SessionPermissions> permissions;
  // Supplied by the session root (it reports the session's end to the
  // actor); none: a retirement that releases nothing.
  std::shared_ptr<control_liveness::Retirement> retirement;
  std::uint64_t connection_id = 0;
  std::shared_ptr<GamepadConnections> gamepads;
  // The host's count of visible viewers, which the session is counted in
  // while its page is visible; none: a count of the session's own.
  std::shared_ptr<VisibleViewers> visible_viewers;
};

// What `initialize` answers: the common wiring and the lease's lapse hook. A
// controller whose lease ran out is told to the actor as hidden until a pong
// renews it, so control goes to a waiting viewer at once, as it does from a
// hidden controller; the session stays in its grace.
struct ActorWiring : ControlWiring<std::shared_ptr<const SessionPermissions>, std::unique_ptr<WorkspacePush>> {
  std::function<void(bool lapsed)> on_lapse;
};

// The session's visibility as the actor is told it: the page's own, hidden
// while the lease has lapsed. One submission runs at a time and submits again
// until the actor has the latest, so the actor hears the changes in order.
struct ToldVisibility {
  std::mutex mutex;
  bool page_visible = true;
  bool lapsed = false;
  bool submitting = false;
  std::optional<bool> told;
};

class ActorControl {
 public:
  using Inputs = ControlInputs<platform::runtime::mpsc::Sender<SessionFrame>>;
  using Wiring = ActorWiring;

  explicit ActorControl(ActorControlParts parts)
      : parts_(std::move(parts)), carries_retirement_(parts_.retirement != nullptr) {
    if (!parts_.visible_viewers) parts_.visible_viewers = std::make_shared<VisibleViewers>();
  }

  // The control liveness lease applies to a session whose root gave the
  // authority a retirement to run (its expiry ends the session).
  bool lease_in_use() const noexcept { return carries_retirement_; }

  // The retirement the authority was built with (the flag is not used).
  std::shared_ptr<control_liveness::Retirement> retirement(const SharedFlag& liveness_ready);
  // Counts the session visible, queues the workspace subscription, keeps the
  // inputs and sends a control principal the catalogue. A closed outbox or a
  // catalogue error fails it.
  platform::runtime::Task<std::expected<Wiring, ControlError>> initialize(Inputs inputs);
  // Only the outbox, for tests of dispatch alone.
  void bind_outbox(platform::runtime::mpsc::Sender<SessionFrame> outbox) { outbox_.emplace(std::move(outbox)); }

  Flow dispatch(input::ClientMessage& message);
  // Commits the viewer's latched capabilities; a refusal ends the loop with
  // "capability commit: " and the refusal.
  Flow capability_latched(const input::ClientMessage& caps);

  // Sends the session the current catalogue, when it may see it.
  platform::runtime::Task<ControlResult> catalog();
  platform::runtime::Task<ControlResult> webdata(std::uint32_t id, std::string method, std::string target);

  // The session's visibility as the visible-viewer count sees it.
  const std::shared_ptr<VisibilityRecord>& visibility_record() const noexcept { return vis_record_; }

  // Queues the route of a request under `operation`; the push writer waits
  // for the reply.
  platform::runtime::Task<ControlResult> reply(
      std::string operation,
      std::expected<tavric_host_control::handles::WireReplyRoute, tavric_host_control::handles::RefusedCommand> route);

 private:
  Flow request(std::string op, tavric_host_control::command::SessionCommand command);
  Flow forward_input(input::ClientMessage& message);
  // The session holds control but its input route does not admit it yet.
  bool awaits_route() const;
  platform::runtime::Task<ControlResult> submit_once_admitted(PointerBatch batch);
  Flow window_resize(const input::ClientMessage::WindowResize& request);
  platform::runtime::Task<ControlResult> queue_frame(FrameBuf frame);
  platform::runtime::Task<ControlResult> queue_item(SessionFrame item);
  platform::runtime::Task<ControlResult> visibility(bool visible);
  platform::runtime::Task<ControlResult> stream_visibility(input::ClientMessage::StreamVisible message);
  platform::runtime::Task<ControlResult> set_source(input::ClientMessage::SetSource message);

  ActorControlParts parts_;
  bool carries_retirement_ = false;
  std::optional<platform::runtime::mpsc::Sender<SessionFrame>> outbox_;
  std::optional<platform::runtime::Instant> last_resize_;
  bool admit_wait_spent_ = false;
  std::shared_ptr<VisibilityRecord> vis_record_ = std::make_shared<VisibilityRecord>();
  std::shared_ptr<ToldVisibility> told_ = std::make_shared<ToldVisibility>();
  SharedFlag seen_visible_;
  std::optional<VisGuard> vis_guard_;
  std::optional<GpadConnGuard> gpad_guard_;
  std::optional<platform::runtime::JoinHandle<void>> webdata_task_;
};

static_assert(ControlAuthority<ActorControl>);

}  // namespace tavric_host::control::authority
