#include "host/viewer_control/control/reference_control/reference_control.h"

#include <atomic>
#include <utility>
#include <vector>

#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/push_workspace.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/panic.h"

namespace tavric_host::control::authority {

namespace {

namespace rt = platform::runtime;
using input::ClientMessage;
constexpr std::string_view kTarget = "tavric_host::control::authority";

SourceRef source_ref(const stream_mgr::SourceSel& sel) {
  return {sel.kind == stream_mgr::SourceSel::Kind::Window ? SourceKind::window : SourceKind::display, sel.id};
}

// The stream manager's pause codes, in the order its producers raise them.
PauseReason pause_reason(std::uint8_t code) {
  switch (code) {
    case 1: return PauseReason::not_visible;
    case 2: return PauseReason::secure_desktop;
    default: return PauseReason::minimized;
  }
}

StreamState row_state(stream_mgr::StreamState::Kind kind) {
  using K = stream_mgr::StreamState::Kind;
  switch (kind) {
    case K::Starting: return StreamState::starting;
    case K::Active: return StreamState::active;
    case K::Failed: return StreamState::failed;
    case K::Paused: return StreamState::paused;
    case K::Stopping: return StreamState::stopping;
  }
  return StreamState::starting;
}

// The session registry as the session's permissions ask it.
class RegistryControllers final : public ControllerRegistry {
 public:
  explicit RegistryControllers(std::shared_ptr<session_registry::SessionRegistry> registry)
      : registry_(std::move(registry)) {}
  bool is_controller(std::uint64_t session_id) const override {
    return registry_ && registry_->is_controller(session_id);
  }

 private:
  std::shared_ptr<session_registry::SessionRegistry> registry_;
};

}  // namespace

FrameBuf reference_sources_frame(const stream_mgr::SourceCatalog& catalog) {
  return serialize_sources(CatalogSnapshot{source_ref(catalog.current_snapshot().primary)});
}

FrameBuf reference_workspace_frame() {
  std::vector<WorkspaceRow> rows;
  for (const stream_mgr::StreamDesc& desc : stream_mgr::snapshot()) {
    rows.push_back({.sid = desc.sid.value(),
                    .gen = desc.confirm_gen,
                    .state = row_state(desc.state.kind),
                    .reason = pause_reason(desc.state.pause_reason),
                    .source = source_ref(desc.source),
                    .label = desc.label});
  }
  return workspace_frame(std::move(rows));
}

// What a session holds once initialised; dropping it deregisters the
// session and gives back its visible count and gamepad connection.
struct ReferenceControl::State {
  std::optional<session_registry::Registration> registration;
  VisGuard vis;
  GpadConnGuard pad;
  std::optional<ReferenceDispatch> dispatch;
  ReferenceStreams* streams = nullptr;  // owned by `dispatch`
  std::function<bool()> multistream_latched;
  // What "set_source" reaches.
  std::function<bool()> may_act;
  StreamRequestPorts ports;
  std::shared_ptr<InputSink> input;
  std::shared_ptr<PointerTargets> windows;
  std::optional<rt::mpsc::Sender<SessionFrame>> outbox;
};

ReferenceControl::ReferenceControl(ReferenceControlParts parts) : parts_(std::move(parts)) {
  if (!parts_->visible_viewers) parts_->visible_viewers = std::make_shared<VisibleViewers>();
}

ReferenceControl::~ReferenceControl() = default;

ReferenceControl::State& ReferenceControl::state(const char* fault) const {
  if (!state_) rt::panic(fault);
  return *state_;
}

std::optional<std::uint64_t> ReferenceControl::registry_session() const {
  if (!state_ || !state_->registration) return std::nullopt;
  return state_->registration->id();
}

std::shared_ptr<control_liveness::Retirement> ReferenceControl::retirement(const SharedFlag& liveness_ready) {
  if (!parts_) rt::panic("before initialize");
  return control_liveness::Retirement::make(
      [ready = liveness_ready, registry = parts_->registry, shutdown = parts_->shutdown] {
        // Only a session whose liveness was ready holds registry control.
        if (ready && ready->load(std::memory_order_acquire) && registry && shutdown) {
          const std::uint64_t session = shutdown->owner().load(std::memory_order_acquire);
          if (session != session_shutdown::kNoOwner) registry->retire_control(session);
        }
        if (shutdown) shutdown->signal();
      });
}

rt::Task<void> ReferenceControl::send_first_frames(rt::mpsc::Sender<SessionFrame> outbox,
                                                   std::shared_ptr<const stream_mgr::SourceCatalog> catalog,
                                                   bool control_principal) {
  // A closed outbox loses the frames; the session's control still starts.
  if (control_principal) {
    FrameBuf sources =
        catalog ? reference_sources_frame(*catalog) : reference_sources_frame(stream_mgr::SourceCatalog{});
    auto sending =
        outbox.send(SessionFrame{SessionFrame::ControlOnly{std::make_shared<const FrameBuf>(std::move(sources))}});
    (void)co_await std::move(sending);
  }
  // Framed when it leaves the queue, not now: the session's pusher may write
  // a newer list first (a row published while this item waits), and a list
  // built before that one must not arrive after it and undo it on the page.
  auto sending = outbox.send(SessionFrame{SessionFrame::Workspace{.frame_current = reference_workspace_frame}});
  (void)co_await std::move(sending);
}

rt::Task<std::expected<ReferenceControl::Wiring, ControlError>> ReferenceControl::initialize(Inputs inputs) {
  if (!parts_) rt::panic("initialize once");
  ReferenceControlParts parts = std::move(*parts_);
  parts_.reset();

  auto authorization = std::make_shared<const SessionAuthorization>(
      parts.remote, std::make_shared<const RegistryControllers>(parts.registry));
  // Counted before anything can fail; the guard gives the count back.
  auto visibility = std::make_shared<VisibilityRecord>();
  parts.visible_viewers->raise();
  VisGuard vis(visibility, parts.visible_viewers);
  const std::uint64_t connection = next_connection_number();

  std::optional<session_registry::Registration> registration;
  if (parts.registry && session_registry::single_controller_enabled()) {
    auto registering = parts.registry->register_session(connection);
    std::optional<session_registry::Registration> registered = co_await std::move(registering);
    // The count goes back with `vis`.
    if (!registered) co_return std::unexpected(ControlError{std::string(kRegistryFull)});
    registration.emplace(std::move(*registered));
  }
  const bool registered = registration.has_value();
  const std::uint64_t session = registered ? registration->id() : 0;

  std::shared_ptr<InputSink> input = parts.input;
  if (registered && input && parts.admit_input) {
    auto on_wait = [registry = parts.registry, session, shutdown = parts.shutdown] {
      registry->retire_control(session);
      if (shutdown) shutdown->signal();
    };
    input = parts.admit_input(
        std::move(input), inputs.liveness_ready,
        [registry = parts.registry, session] { return registry->control_authority(session); }, std::move(on_wait));
  }
  if (parts.shutdown) {
    parts.shutdown->owner().store(registered ? session : session_shutdown::kNoOwner, std::memory_order_release);
  }

  auto state = std::make_unique<State>(State{.registration = std::move(registration),
                                             .vis = std::move(vis),
                                             .pad = GpadConnGuard(connection, parts.gamepads),
                                             .dispatch = std::nullopt,
                                             .multistream_latched = parts.streams.multistream_latched});
  std::optional<session_registry::RoleReceiver> role;
  if (state->registration) role.emplace(state->registration->rx());

  const std::shared_ptr<const stream_mgr::SourceCatalog> catalog = parts.streams.ports.catalog;
  ReferenceStreamParts streams = std::move(parts.streams);
  streams.may_act = [authorization, registered, session] { return authorization->may_act(registered, session); };
  streams.registry_session = registered ? std::optional<std::uint64_t>(session) : std::nullopt;
  streams.supervised = parts.supervised;
  if (role) {
    streams.own_role_gen = [rx = *role] { return std::optional<std::uint64_t>(rx.borrow()->epoch); };
  }
  state->may_act = streams.may_act;
  state->ports = streams.ports;
  auto owned_streams = std::make_unique<ReferenceStreams>(
      std::move(streams), ReferenceStreamChannels{.outbox = inputs.outbox,
                                                  .desired_subs = std::move(parts.desired_subs),
                                                  .applied_gen = std::move(parts.applied_gen)});
  state->streams = owned_streams.get();
  state->input = input;
  state->windows = parts.windows;
  state->outbox.emplace(inputs.outbox);
  const bool control_principal = authorization->is_control_principal();
  ReferenceRoles roles({.registry = registered ? parts.registry : nullptr,
                        .registry_session = registered ? std::optional<std::uint64_t>(session) : std::nullopt,
                        .may_claim_controller = [authorization] { return authorization->is_control_principal(); },
                        .visibility = visibility,
                        .visible_viewers = parts.visible_viewers,
                        .seen_visible = inputs.seen_visible,
                        .became_visible = parts.became_visible});
  state->dispatch.emplace(
      std::move(roles), std::move(owned_streams),
      ReferenceWebData{.source = parts.webdata, .outbox = inputs.outbox, .may_read = [authorization] {
                         return authorization->is_control_principal();
                       }});

  // The pusher watches from before the first workspace frame is queued: a row
  // published while that frame waits in the outbox (the primary's, registered
  // as the first viewer's chain starts) is answered with a fresh frame instead
  // of being lost until the next change.
  std::unique_ptr<WorkspacePush> push;
  if (parts.workspace) push = std::make_unique<ReferencePush>(parts.workspace, reference_workspace_frame);
  auto first = send_first_frames(inputs.outbox, catalog, control_principal);
  co_await std::move(first);
  state_ = std::move(state);

  Wiring wiring;
  wiring.permissions = authorization;
  wiring.push = std::move(push);
  wiring.connection_id = connection;
  wiring.liveness_enabled = registered;
  wiring.role = std::move(role);
  wiring.input = std::move(input);
  if (registered) {
    wiring.on_lapse = [registry = parts.registry, session](bool lapsed) { registry->set_lapsed(session, lapsed); };
  }
  co_return wiring;
}

namespace {

// Points the primary at the source, raises a window and tells the injector
// where input goes now (unless input is routed per stream), then sends the
// new sources and publishes the workspace. A refusal only logs.
rt::Task<ControlResult> change_source(StreamRequestPorts ports, ClientMessage::SetSource request,
                                      std::shared_ptr<InputSink> input, std::shared_ptr<PointerTargets> windows,
                                      rt::mpsc::Sender<SessionFrame> outbox) {
  auto job =
      rt::spawn_blocking([ports, kind = request.kind, id = request.id] { return apply_set_source(ports, kind, id); });
  auto done = co_await job;
  if (!done || !*done) {
    const std::string why = done ? done->error().debug() : std::string("internal");
    TAVRIC_INFO(kTarget, "set_source refused", {"e", why}, {"kind", request.kind}, {"id", request.id});
    co_return ControlResult{};
  }
  const stream_mgr::SourceSel source = **done;
  if (!routed_input_enabled()) {
    if (source.kind == stream_mgr::SourceSel::Kind::Window) {
      const std::optional<WindowTarget> target = windows ? windows->window_target(source.id) : std::nullopt;
      if (target) {
        windows->raise_window(target->owner_pid, source.id);
        const GlobalRect& r = target->bounds;
        if (input) (void)input->send(ClientMessage(ClientMessage::SetTargetRect{r.x, r.y, r.w, r.h}));
      }
    } else if (input) {
      (void)input->send(ClientMessage(ClientMessage::SetDisplay{static_cast<std::uint32_t>(source.id)}));
    }
  }
  FrameBuf sources =
      ports.catalog ? reference_sources_frame(*ports.catalog) : reference_sources_frame(stream_mgr::SourceCatalog{});
  auto sending =
      outbox.send(SessionFrame{SessionFrame::ControlOnly{std::make_shared<const FrameBuf>(std::move(sources))}});
  // A closed outbox loses the frame; the source changed all the same.
  (void)co_await std::move(sending);
  if (ports.workspace) ports.workspace->publish();
  co_return ControlResult{};
}

}  // namespace

Flow ReferenceControl::set_source(ClientMessage::SetSource request) {
  State& s = state("initialized authority");
  // A viewer that may not act changes nothing and hears nothing back.
  if (!s.may_act()) return Flow::handled();
  return Flow::wait(change_source(s.ports, std::move(request), s.input, s.windows, *s.outbox));
}

Flow ReferenceControl::dispatch(ClientMessage& message) {
  if (auto* source = message.get_if<ClientMessage::SetSource>()) return set_source(std::move(*source));
  return state("initialized authority").dispatch->dispatch(message);
}

Flow ReferenceControl::capability_latched(const ClientMessage& caps) {
  State& s = state("initialized authority");
  const auto* c = caps.get_if<ClientMessage::Caps>();
  if (c == nullptr) rt::panic("capability_latched takes a caps message");
  // The wire is on when the viewer asked for it and the carrier latched it.
  const bool wire_on = c->multistream && s.multistream_latched && s.multistream_latched();
  s.streams->capability_latched(wire_on, c->max_streams);
  return Flow::handled();
}

}  // namespace tavric_host::control::authority
