// The reference-mode control authority of one viewer session: decided in
// process, with no host-control actor. `initialize` counts the session
// visible, registers it with the session registry (unless
// TAVRIC_SINGLE_CONTROLLER is "0"), puts the session's input behind its
// control admission, records the registry session in the shutdown handle and
// sends the first frames (sources to a control principal, then the
// workspace); `dispatch` decides "claim", "vis", "stream_vis", "wd",
// "set_source" and the stream requests and hands every other message back
// to the loop;
// `retirement` ends the session's control once, whoever reaches it first.
//
//   ReferenceControl control(std::move(parts));      // from the session's start
//   auto retirement = control.retirement(ready);     // before initialize
//   auto wiring = co_await control.initialize(std::move(inputs));
//   Flow f = control.dispatch(message);              // handled, not_handled or wait
//
// All calls run on the session's control task; `retire` may run anywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/session_shutdown/session_shutdown.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/reference_roles/reference_dispatch.h"
#include "host/viewer_control/control/stream_requests/reference_streams.h"
#include "host/viewer_control/control_authority/authority.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "host/viewer_control/control_authority/session_authorization.h"
#include "host/viewer_control/control_authority/session_guards.h"
#include "host/viewer_control/input/client_message.h"
#include "host/viewer_control/session_registry/session_registry.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control::authority {

inline constexpr std::string_view kRegistryFull = "session registry at capacity — rejecting control session";

// The frames a session's control starts with, built from the host's stream
// registry and catalogue at the moment they are sent.
FrameBuf reference_sources_frame(const stream_mgr::SourceCatalog& catalog);
FrameBuf reference_workspace_frame();

// Puts a session's input sink behind its control admission: input is taken
// while `liveness` is set only when `authority` answers this session's
// epoch, and `on_wait` runs when an enqueue would have to wait. The
// composition supplies it over the host's input injector.
using AdmitInput = std::function<std::shared_ptr<InputSink>(
    std::shared_ptr<InputSink> sink, std::shared_ptr<const std::atomic<bool>> liveness,
    std::function<std::optional<session_registry::ControlAuthority>()> authority, std::function<void()> on_wait)>;

struct ReferenceControlParts {
  // None: a session of this machine's network, with every right.
  std::optional<RemoteBinding> remote;
  // None: no session registers (as with TAVRIC_SINGLE_CONTROLLER "0").
  std::shared_ptr<session_registry::SessionRegistry> registry;
  // The session's shutdown handle: its owner cell records the registry
  // session, its token ends the session.
  std::optional<session_shutdown::SessionShutdown> shutdown;
  std::shared_ptr<InputSink> input;  // none: a session without input
  // The windows a "set_source" onto a window raises and aims input at;
  // none: the window is not raised.
  std::shared_ptr<PointerTargets> windows;
  AdmitInput admit_input;  // none: input is not wrapped
  // The stream side: the ports and the flags the stream requests read.
  // `may_act`, `registry_session`, `own_role_gen` and `supervised` are the
  // authority's own and filled in by `initialize`.
  ReferenceStreamParts streams;
  // The media body's supervised flag, fixed at the session's start.
  bool supervised = false;
  platform::runtime::watch::Sender<stream_supervisor::DesiredSubs> desired_subs;
  platform::runtime::watch::Receiver<std::uint64_t> applied_gen;
  // The host's workspace generation; none: no workspace pushes after the
  // first frame.
  std::shared_ptr<const workspace_gen::WorkspaceGeneration> workspace;
  std::shared_ptr<WebDataSource> webdata;
  std::shared_ptr<VisibleViewers> visible_viewers = std::make_shared<VisibleViewers>();
  std::shared_ptr<GamepadConnections> gamepads;
  // Called when the page becomes visible (stale cut evidence is dropped).
  std::function<void()> became_visible = [] {};
};

// What `initialize` answers: the common wiring, the session's role watch
// (registered sessions only) and its input sink (behind its admission once
// registered).
struct ReferenceWiring : ControlWiring<std::shared_ptr<const SessionPermissions>, std::unique_ptr<WorkspacePush>> {
  std::optional<session_registry::RoleReceiver> role;
  std::shared_ptr<InputSink> input;
  // The lease's lapse, told to the registry (none when not registered): a
  // lapsed controller's control goes to a waiting viewer at once.
  std::function<void(bool lapsed)> on_lapse;
};

class ReferenceControl {
 public:
  using Inputs = ControlInputs<platform::runtime::mpsc::Sender<SessionFrame>>;
  using Wiring = ReferenceWiring;

  explicit ReferenceControl(ReferenceControlParts parts);
  ReferenceControl(const ReferenceControl&) = delete;
  ReferenceControl& operator=(const ReferenceControl&) = delete;
  ~ReferenceControl();

  // Before `initialize` (a later call is a fault): retires the registry
  // control once the viewer's liveness was ready, and always ends the
  // session.
  std::shared_ptr<control_liveness::Retirement> retirement(const SharedFlag& liveness_ready);
  // Once (a second call is a fault). Fails only when the registry is full
  // or gone, giving back everything taken; a closed outbox only loses the
  // first frames.
  platform::runtime::Task<std::expected<Wiring, ControlError>> initialize(Inputs inputs);
  Flow dispatch(input::ClientMessage& message);
  // Caps the session's stream subscription to what the viewer advertised.
  Flow capability_latched(const input::ClientMessage& caps);

  // The registry session id; none when the session did not register.
  std::optional<std::uint64_t> registry_session() const;

 private:
  struct State;
  static platform::runtime::Task<void> send_first_frames(platform::runtime::mpsc::Sender<SessionFrame> outbox,
                                                         std::shared_ptr<const stream_mgr::SourceCatalog> catalog,
                                                         bool control_principal);
  State& state(const char* fault) const;
  Flow set_source(input::ClientMessage::SetSource request);

  std::optional<ReferenceControlParts> parts_;  // taken by `initialize`
  std::unique_ptr<State> state_;
};

}  // namespace tavric_host::control::authority
