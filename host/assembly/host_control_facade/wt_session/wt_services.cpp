#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_input.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "host/assembly/host_control_facade/wt_session/chroma_lane_pump.h"
#include "host/assembly/host_control_facade/wt_session/internal/bulk_lane.h"
#include "host/assembly/host_control_facade/wt_session/internal/viewer_caps.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_chain_facts.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_control.h"
#include "host/assembly/host_control_facade/wt_session/session_files_voice.h"
#include "host/capture/capture_mac/chain.h"
#include "host/carriers/carrier_web_dc/pacer.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/chains/chain_adapter/au_source/chains_au_source.h"
#include "host/desktop/file_transfer/os.h"
#include "host/lanes/egress_adapter/coordinator.h"
#include "host/lanes/forwarder/lane_loop_body.h"
#include "host/lanes/forwarder/secondary_forwarder.h"
#include "host/lanes/forwarder/started_inputs.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/media/carrier/media_carrier.h"
#include "host/policy/tier_select/forced_keys.h"
#include "host/sessions/actor_session/activation.h"
#include "host/sessions/session_root_adapter/feedback_announcer.h"
#include "host/viewer_control/control/actor_adapters/hub_feedback.h"
#include "host/viewer_control/control/actor_authority.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/first_frames.h"
#include "host/viewer_control/control/owners/native_presentation.h"
#include "host/viewer_control/control/owners/repair_outbox.h"
#include "host/viewer_control/control/push_end.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/actor_permissions.h"
#include "host/viewer_control/dictation/voice.h"
#include "host/viewer_feedback/link_tick/link_estimator.h"
#include "host/viewer_feedback/link_tick/session_book.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "platform/runtime/watch.h"

namespace tavric_host::host_control_facade::wt_session::internal {

namespace {

namespace fw = forwarder;
namespace authority = control::authority;
namespace publication = tavric_host_control::outcome::publication;
constexpr std::string_view kServicesTarget = "tavric_host::host_control_facade::wt_session";

// How often the monitor of an authorised session renews its grant.
constexpr std::chrono::seconds kRenewal{10};
// The monitor's answer when the session stopped without a verdict.
constexpr std::uint8_t kMonitorStopped = 255;

// A forwarded input is the viewer's activity: a capacity probe may then
// find demand for a higher rung.
std::function<void()> note_input_activity(std::weak_ptr<feedback::SessionFeedback> book) {
  return [book = std::move(book)] {
    if (auto hub = book.lock()) hub->lane_hooks().note_activity(media_core::frame::wallclock_us());
  };
}

// Mixed-chroma units are booked as the capacity of the carrier of kind `Kind`.
template <fw::CarrierKind Kind>
using ChromaLanePump = wt_session::ChromaLanePump<Kind == fw::CarrierKind::DataChannel
                                                      ? lane_pump::chroma_lane::MixedCarrier::DataChannel
                                                      : lane_pump::chroma_lane::MixedCarrier::WebTransport>;

// The stream's base lane on a carrier of kind `Kind`. A data-channel lane
// asks for chunk repair when the forwarder set gave it the set-up of its
// capture chain; the carrier binds it only for a viewer that negotiated it.
// Stream 0's data-channel lane runs beside its recovery service (`make_service`).
template <fw::CarrierKind Kind, carrier::MediaCarrier C>
rt::Task<ss::Result> forward_on(std::shared_ptr<const C> carrier, ss::ForwarderStart start,
                                std::shared_ptr<feedback::SessionFeedback> book, ss::DcRecoveryFactory make_service,
                                std::shared_ptr<capture_mac::chain::ChainRegistry> chains) {
  fw::SecondaryInputs<C> in = fw::started_inputs<Kind>(std::move(carrier), std::move(start), book);
  // Each full key the lane hands takes the reason the chains noted when it
  // was forced, which the session's tier selection weighs keys by.
  const fw::LaneLoopBody<typename C::UniWriter> body{
      .ports = {},
      .make_service = Kind == fw::CarrierKind::DataChannel ? std::move(make_service) : nullptr,
      .key_reason = tier_select::key_reason_taker(chains ? chains->forced_key_ring() : nullptr)};
  const ChromaLanePump<Kind> pump{std::move(chains)};
  auto forwarding = fw::run_secondary_forwarder_with_gate<Kind>(std::move(in), body, pump);
  co_return co_await std::move(forwarding);
}

// The chroma decision waits for the viewer's caps as the lanes do, until
// the session's stop: a viewer that never connected would otherwise hold
// the session's media (and the host's drain) for the wait's whole bound.
class ViewerCapsWait final : public ss::CapsHandshake {
 public:
  ViewerCapsWait(std::shared_ptr<const control::ViewerMediaState> viewer, std::shared_ptr<ss::StopSignal> stop)
      : viewer_(std::move(viewer)), stop_(std::move(stop)) {}
  rt::Task<ss::Result> wait_for_caps() override {
    auto decided = co_await viewer_caps_decided(viewer_->handshake, stop_);
    if (!decided) co_return ss::fail(decided.error());
    co_return ss::Result{};
  }

 private:
  std::shared_ptr<const control::ViewerMediaState> viewer_;
  std::shared_ptr<ss::StopSignal> stop_;
};

// The session carrier's multistream wire, latched by the chroma decision.
class CarrierWire final : public ss::WireNegotiation {
 public:
  explicit CarrierWire(SessionCarrier carrier) : carrier_(std::move(carrier)) {}
  bool latch_multistream() override { return wire_negotiation(carrier_).latch(); }

 private:
  SessionCarrier carrier_;
};

// The session's handles as its permissions read them: open while the
// actor's ingress fence is, controller while the role adapter says so.
class OpenSession final : public authority::ActorSessionHandles {
 public:
  OpenSession(std::shared_ptr<handles::SessionIngressFence> fence, std::optional<role_adapter::RoleReceiver> role)
      : fence_(std::move(fence)), role_(std::move(role)) {}
  bool is_controller() const override { return role_ && role_->borrow()->role == role_adapter::Role::controller; }
  bool is_open() const override { return fence_ && fence_->state() == handles::IngressState::Open; }

 private:
  std::shared_ptr<handles::SessionIngressFence> fence_;
  mutable std::optional<role_adapter::RoleReceiver> role_;
};

// The owner on the local network: a control principal, not remote.
class OwnerPush final : public control::PushPermissions {
 public:
  bool is_control_principal() const override { return true; }
  bool is_remote() const override { return false; }
  bool console_only() const override { return false; }
};

// A remote viewer: as its session's permissions answer.
class RemotePush final : public control::PushPermissions {
 public:
  explicit RemotePush(std::shared_ptr<const authority::ActorPermissions> permissions)
      : permissions_(std::move(permissions)) {}
  bool is_control_principal() const override { return permissions_->is_control_principal(); }
  bool is_remote() const override { return true; }
  bool console_only() const override { return permissions_->console_only(); }

 private:
  std::shared_ptr<const authority::ActorPermissions> permissions_;
};

class OwnerMonitor final : public sra::SessionMonitor {
 public:
  explicit OwnerMonitor(actor_session::SessionMonitor monitor) : monitor_(std::move(monitor)) {}
  rt::Task<bool> run(std::shared_ptr<ss::StopSignal> stop) override {
    if (!monitor_) {
      co_await stop->wait();
      co_return false;
    }
    actor_session::SessionMonitor monitor = std::move(*monitor_);
    monitor_.reset();
    const std::uint8_t ended = co_await actor_session::SessionMonitor::run(std::move(monitor), kRenewal, stop);
    co_return ended != kMonitorStopped;
  }

 private:
  std::optional<actor_session::SessionMonitor> monitor_;
};

// Holds the activated session for the root's role-forwarding child; the
// root aborts it at teardown, which drops the session.
rt::Task<bool> hold(actor_session::ActorSession session) {
  (void)session;
  co_await rt::sleep_forever();
  co_return true;
}

}  // namespace

HostContext with_capture_chains(HostContext host) {
  if (!host.capture_chains) host.capture_chains = capture_mac::chain::ChainRegistry::make();
  return host;
}

session_data::SessionData start_session_data(const HostContext& host, const SessionInputs& in) {
  session_data::Surfaces surfaces;
  if (in.desktop) surfaces = {in.desktop->cursor, in.desktop->clipboard, in.desktop->text_focus};
  // The session's recovery asks the host's encoder plan whether a cut's key
  // has settled.
  auto recovery_facts =
      std::make_shared<feedback::RecoveryFacts>(host.native_policy, host.chain_tables, host.encoder_plan);
  // Audio starts on: the viewer's own audio settings and the grant's
  // hearing decide later, as before any lane.
  const session_data::SessionDataInputs inputs{.audio_permitted = true,
                                               .with_surfaces = in.desktop != nullptr,
                                               .surfaces = &surfaces,
                                               .hub = {.ladders = in.ladders,
                                                       .last_link_report_us = host.last_link_report_us,
                                                       .last_audio_write_us = host.last_audio_write_us,
                                                       .game_mode = host.game_mode,
                                                       .recovery_facts = std::move(recovery_facts),
                                                       .decoded = host.decoded,
                                                       .hevc = host.hevc,
                                                       .chroma_offers = host.chroma_offers,
                                                       .fact_sinks = host.fact_sinks},
                                               .ladder = {.rung_kbps = in.base_bps / 1000,
                                                          .top_kbps = in.base_bps / 1000,
                                                          .fps_cap = in.fps,
                                                          .codec = control::LadderCodec::h264},
                                               .software_producer = in.software_producer && in.software_producer(0),
                                               .is_container = {}};
  if (const auto* dc = std::get_if<DcCarrier>(&in.carrier)) return session_data::with_surfaces(**dc, inputs);
  return session_data::with_surfaces(std::get<cw::WebWtCarrier>(in.carrier), inputs);
}

WtForwarders::WtForwarders(const SessionCarrier& carrier, std::shared_ptr<feedback::SessionFeedback> book,
                           std::shared_ptr<const control::ViewerMediaState> viewer,
                           std::shared_ptr<std::atomic<std::uint64_t>> next_physical_lane,
                           std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains)
    : book_(std::move(book)),
      viewer_(std::move(viewer)),
      next_physical_lane_(next_physical_lane ? std::move(next_physical_lane)
                                             : std::make_shared<std::atomic<std::uint64_t>>(1)),
      capture_chains_(capture_chains ? std::move(capture_chains) : capture_mac::chain::ChainRegistry::make()) {
  if (const auto* dc = std::get_if<DcCarrier>(&carrier)) {
    dc_ = *dc;
  } else {
    wt_ = std::make_shared<const cw::WebWtCarrier>(std::get<cw::WebWtCarrier>(carrier));
  }
}

rt::Task<ss::Result> WtForwarders::start(ss::ForwarderStart start) {
  if (!start.subscription) co_return ss::fail("stream " + std::to_string(start.ident.sid) + " has no access units");
  // The lane's wire is latched as it opens (over WebTransport the multistream
  // framing, over data channels the chunk wire and repair): not before the
  // viewer said which it takes. A viewer joining a running chain would
  // otherwise open its lane on the chain's ready key before its "caps" came.
  if (viewer_) {
    auto decided = co_await viewer_caps_decided(viewer_->handshake, start.stop);
    if (!decided) {
      if (start.opened) (void)std::exchange(start.opened, std::nullopt)->send(std::unexpected(decided.error()));
      co_return ss::fail(decided.error());
    }
    if (start.stop && start.stop->is_set()) co_return ss::Result{};
  }
  if (dc_) {
    auto forwarding = forward_on<fw::CarrierKind::DataChannel>(
        dc_, std::move(start), book_, ss::dc_recovery_factory(next_physical_lane_), capture_chains_);
    co_return co_await std::move(forwarding);
  }
  auto forwarding = forward_on<fw::CarrierKind::WebTransport>(wt_, std::move(start), book_, nullptr, capture_chains_);
  co_return co_await std::move(forwarding);
}

egress_adapter::EgressAttachment WtServices::egress_attachment(std::shared_ptr<ss::StopSignal> stop) {
  stop_ = stop;
  return {std::make_shared<WtForwarders>(in_.carrier, book_, viewer_, host_.next_physical_lane, host_.capture_chains),
          std::make_shared<chain_adapter::au_source::ChainsAuSource>(*host_.chains), std::move(stop), book_,
          host_.chains->directory()};
}

std::optional<rt::JoinHandle<bool>> WtServices::take_lanes(handles::ActivatedSession& session) {
  if (lanes_taken_) return std::nullopt;
  lanes_taken_ = true;
  // The control task keeps the commit itself (with the input guard); the
  // activated session needs only its handle, fence and lanes.
  handles::ActivatedSession seen{session.handle, session.fence, std::nullopt, session.lanes};
  actor_session::ActorSession activated = actor_session::ActorSession::from_commit(
      actor_session::SessionParts{*host_.role_adapter, nullptr, in_.identity, in_.display, in_.active},
      std::move(seen));
  role_ = activated.role();
  lanes_ = activated.lanes();
  return rt::spawn(hold(std::move(activated)));
}

void WtServices::complete_egress(egress_adapter::EgressCoordinator& coordinator) {
  coordinator.with_chroma({.live = chroma_live_,
                           .permit = chroma_permit_,
                           .caps = std::make_shared<ViewerCapsWait>(viewer_, stop_),
                           .wire = std::make_shared<CarrierWire>(in_.carrier)});
  if (!in_.native_video) return;
  coordinator.with_native_video(in_.native_video, std::make_shared<std::atomic<bool>>(false), host_.game_mode.get());
}

sra::SessionServices::QualityInputs WtServices::quality_inputs() {
  // Asked after activation, which keeps the session's projections.
  if (!lanes_) rt::panic("a session's quality inputs are asked after its activation");
  return {actor_quality::Projections{lanes_->feedback, lanes_->quality, lanes_->subscriptions, lanes_->role},
          std::make_shared<HubAllocatorSlot>(book_), policy_installed_};
}

std::optional<sra::SessionServices::Estimator> WtServices::estimator(actor_quality::Budget budget) {
  const std::uint32_t top = budget.base_bps != 0 ? budget.base_bps : in_.base_bps;
  if (top == 0) return std::nullopt;
  // Under the native path's own congestion controller the estimator is the
  // native policy runner.
  std::optional<link_tick::SelectedNative> native;
  if (in_.native_activation) native = link_tick::SelectedNative{in_.native_activation, budget.chroma_bps};
  // The tick's book is the hub's recovery consumer: the lanes' recovery
  // requests reach it with what the chains answer about them.
  // Its key evidence is what the host's capture chains prove of their keys.
  // The runner takes no requests, so its book is none: the lanes arm their
  // keys themselves rather than queue them for no one.
  auto facts = native ? nullptr
                      : std::make_shared<WtChainFacts>(host_.chains, in_.software_producer, in_.recovery_budget,
                                                       host_.capture_chains->budget_lookup(), host_.capture_chains);
  // The primary's cut before a key is rate-only on the host's encoder plan.
  link_tick::TierSources sources{.av1_ring = host_.av1_ring,
                                 .tables = host_.chain_tables,
                                 .hints = host_.hints,
                                 .encoder_plan = host_.encoder_plan};
  auto book = std::make_shared<link_tick::SessionTickBook>(book_, in_.fps, top, host_.key_saver_rates, std::move(facts),
                                                           std::move(sources), in_.ladder_table);
  // The tick's "dc pacer" row: the host's pacer gauges, as the session's carrier's pacer publishes into them.
  if (const auto* dc = std::get_if<DcCarrier>(&in_.carrier)) {
    book->read_dc_pacer([pacer = (*dc)->pacer()]() -> std::optional<link_tick::PacerReading> {
      const auto f = carrier_web_dc::published_figures(pacer->gauges());
      if (!f) return std::nullopt;
      return link_tick::PacerReading{f->rate_kbps, f->slept_ms, f->bucket_bytes, f->paced_kb, f->published_us};
    });
  }
  link_tick::LinkEstimator est = link_tick::LinkEstimator::create(
      std::move(book), {.chroma_permit = chroma_permit_, .chroma_live = chroma_live_}, top, std::move(native));
  // Every applied reconcile may change the lane set: it kicks the estimator
  // to republish at once.
  return Estimator{std::move(est.task), std::move(est.kick)};
}

namespace {

// A native session offers its presentation receipts first; the protocol's
// own messages then queue on the session's outbox. Without the capability
// frame the protocol retires, and the session goes on without receipts.
template <class Started>
void offer_native_presentation(const std::shared_ptr<native_present::NativePresentation>& ledger, Started& s,
                               control::ControlBranches& branches) {
  if (!ledger) return;
  auto cap = control::native_present_cap_frame(ledger->protocol()->capability());
  if (!cap) {
    TAVRIC_WARN(kServicesTarget, "native presentation capability not sent", {"error", cap.error().text});
    ledger->protocol()->retire();
    return;
  }
  s.first_frames.push_back({control::SessionFrame::Frame{std::make_shared<const control::FrameBuf>(std::move(*cap))}});
  branches.presentation = control::owners::presentation_branch(ledger->protocol(), s.outbox);
}

// How the session answers the viewer's "logout", signalling the writer on
// `writer`. The owner on the local network signs out with nothing to
// revoke: the writer acknowledges at once, and the page closes the session
// on it. A remote viewer's grant is not revoked here, so its logout is not
// acknowledged.
SessionLogout session_logout(rt::oneshot::Sender<std::monostate> writer, bool remote, std::uint64_t cid) {
  return {.slot = std::make_shared<std::optional<rt::oneshot::Sender<std::monostate>>>(std::move(writer)),
          .binding = remote ? std::optional(control::LogoutBinding{.connection_id = cid}) : std::nullopt};
}

}  // namespace

std::shared_ptr<sra::SessionEndAnnouncer> WtServices::announcer() {
  return std::make_shared<sra::FeedbackAnnouncer>(book_);
}

rt::Task<authority::ControlResult> WtServices::run_control(handles::ActivatedSession session,
                                                           std::shared_ptr<control_liveness::Retirement> retirement) {
  auto open = std::make_shared<const OpenSession>(session.fence, role_);
  // The session's input goes to the input owner under its guard; its
  // permission to act follows the owner's installed route.
  std::shared_ptr<SessionInput> input;
  if (host_.input && session.input) {
    input = std::make_shared<SessionInput>(*host_.input,
                                           std::make_shared<const handles::InputApplyGuard>(std::move(*session.input)),
                                           note_input_activity(book_));
  }
  // The owner on the local network holds every permission the actor gives;
  // a remote viewer what its grant allows of the actor's decision.
  auto permissions = std::make_shared<const authority::ActorPermissions>(input, open, in_.remote, in_.permissions);
  std::shared_ptr<const control::PushPermissions> push =
      in_.remote ? std::shared_ptr<const control::PushPermissions>(std::make_shared<const RemotePush>(permissions))
                 : std::make_shared<const OwnerPush>();
  authority::ActorControl actor(authority::ActorControlParts{
      .session = session.handle,
      .may_act = [permissions] { return permissions->may_act(false, 0); },
      .input = input,
      .is_control_principal = [permissions] { return permissions->is_control_principal(); },
      .wire_latched = [carrier = in_.carrier] { return multistream_latched(carrier).value_or(false); },
      .feedback = std::make_shared<control::actor_adapters::HubFeedback>(book_),
      .webdata = in_.webdata,
      .workspace = host_.watches ? std::optional(host_.watches->workspace) : std::nullopt,
      .permissions = permissions,
      .retirement = std::move(retirement),
      .connection_id = in_.connection,
      .visible_viewers = host_.visible_viewers});

  const control::RoleValue initial = role_ ? role_value(*role_->borrow()) : control::RoleValue{};
  auto role_channel = rt::watch::channel<control::RoleValue>(initial);
  // Later roles reach the writer for as long as the control task runs.
  rt::AbortOnDrop<void> roles;
  if (role_) roles = rt::AbortOnDrop<void>(rt::spawn(forward_roles(*role_, std::move(role_channel.first))));
  auto logout_channel = rt::oneshot::channel<std::monostate>();
  const std::uint64_t cid = in_.connection;
  auto owners = std::make_shared<WtControlOwners>(in_.carrier, book_, cid, in_.keyframes, audio_, viewer_, in_.devices,
                                                  chroma_live_, host_.capture_chains);
  const std::shared_ptr<native_present::NativePresentation> ledger = in_.native_presentation;
  if (ledger) owners->install_native(std::make_shared<control::owners::LedgerPresentation>(ledger));
  auto [dictation_tx, dictation_rx] = rt::mpsc::channel<dictation::Command>(dictation::kCommandQueue);
  std::shared_ptr<control::MessageHandlers> handlers =
      wt_handlers(owners, permissions, std::move(dictation_tx),
                  session_logout(std::move(logout_channel.first), in_.remote.has_value(), cid));
  std::optional<rt::mpsc::Receiver<dictation::Command>> dictation_commands(std::move(dictation_rx));
  auto start = [&](auto& s) {
    control::ControlBranches branches;
    // The session's own receivers of the host's desktop watches, taken when
    // the carrier was attached; the writer sends clipboard text and text
    // focus only to a control principal.
    // Tells the control task whether the writer stopped on a failed write.
    auto push_end = std::make_shared<control::PushEnd>();
    branches.push_end = push_end;
    branches.push = control::push_over_lane(
        std::move(s.writer),
        control::PushInputs{.cursor = std::exchange(data_.cursor, std::nullopt),
                            .clipboard = std::exchange(data_.clipboard, std::nullopt),
                            .text_focus = std::exchange(data_.text_focus, std::nullopt),
                            .outbox = std::move(*s.outbox_rx),
                            .ladder = data_.ladder_rx,
                            .role = std::move(role_channel.second),
                            .permissions = push,
                            .logout = std::move(logout_channel.second),
                            .workspace = std::move(s.wiring.push),
                            .webdata_refusal = [](const control::FrameBuf& f) { return webdata::refusal_for_frame(f); },
                            .end = push_end});
    offer_native_presentation(ledger, s, branches);
    branches.handlers = handlers;
    branches.permissions = permissions;
    branches.cid = cid;
    // The camera's codecs first, then the second stream: the bulk lane's camera, file and image rows.
    if (in_.devices) {
      for (control::SessionFrame& f : camera_first_frames(*in_.devices, permissions->is_control_principal())) {
        s.first_frames.push_back(std::move(f));
      }
    }
    // Dictation while the input route admits text and the viewer may hear the
    // Mac; an utterance ends when control moves on or the clipboard changes.
    // Shared files go to the viewer while it is a control principal.
    std::shared_ptr<clipboard::Clipboard> clipboard = in_.desktop != nullptr ? in_.desktop->clipboard : nullptr;
    std::visit(
        [&](auto carrier) {
          add_files_and_voice(
              branches, std::move(carrier),
              FilesAndVoice{.permissions = permissions,
                            .devices = in_.devices,
                            .clipboard = clipboard,
                            .files = std::make_shared<file_transfer::os::Native>(),
                            .shares = in_.shares,
                            .commands = std::move(*dictation_commands),
                            .outbox = s.outbox,
                            .may_dictate =
                                [input, permissions] {
                                  return input && input->admits_text() && permissions->may_receive_audio();
                                },
                            .generation = [this] { return role_ ? role_value(*role_->borrow()).generation : 0; },
                            .clipboard_length = [clipboard] { return clipboard ? clipboard->last().size() : 0; }});
        },
        in_.carrier);
    return branches;
  };
  control::ControlTaskInputs inputs;
  inputs.feedback = book_;
  inputs.session_id = cid;
  inputs.seen_visible = owners->seen_visible;
  // The feedback book's repair notices go out on the session's outbox.
  inputs.install_repair_outbox =
      control::owners::repair_outbox_installer(std::shared_ptr<feedback::CarrierBindings>(book_, &book_->carriers()));
  // The viewer's datagrams carry the same feedback as the control lane.
  // and its microphone packets go to the session's microphone.
  inputs.unreliable = unreliable_sink(owners);
  inputs.mic_generation = owners->mic_generation;
  if (const auto* dc = std::get_if<DcCarrier>(&in_.carrier)) {
    auto running = control::run_control_with_authority<control::SessionFrame>(**dc, actor, std::move(inputs), start);
    co_return co_await std::move(running);
  }
  auto running = control::run_control_with_authority<control::SessionFrame>(std::get<cw::WebWtCarrier>(in_.carrier),
                                                                            actor, std::move(inputs), start);
  co_return co_await std::move(running);
}

rt::Task<std::expected<sra::Admitted, std::string>> OwnerAdmission::direct_with_startup(
    std::optional<tavric_host_control::command::SessionStartup> startup) {
  auto admitted = co_await actor_session::Admitted::direct_with_startup(owner_, startup, admissions_, roles_);
  if (!admitted) co_return std::unexpected(refusal_text(admitted.error()));
  co_return root_admitted(std::move(*admitted));
}

std::expected<sra::Admitted, std::string> root_admitted(actor_session::Admitted admitted) {
  const std::optional<ids::SessionId> session = admitted.monitor.session();
  const std::optional<ids::SessionTaskLease> lease = admitted.monitor.task_lease();
  if (!session || !lease) return std::unexpected(std::string("the admitted session has no revocation handle"));
  auto monitor = std::make_shared<OwnerMonitor>(std::move(admitted.monitor));
  return sra::Admitted{*session, std::move(monitor), std::move(admitted.reply), std::move(admitted.activation)};
}

std::string refusal_text(const handles::AdmissionRefusal& refusal) {
  return std::holds_alternative<handles::NotDelivered>(refusal) ? "NotDelivered" : "RefusedAtRuntime";
}

namespace {

namespace audio = lane_pump::audio;

// A data-channel session's audio child: the native Opus track fed until the
// stop (tested first, so it wins a tie). Without a track the child is not
// served; this path never opens a lane for audio.
rt::Task<audio::AudioEnd> run_dc_session_audio(DcCarrier carrier, audio_source::AudioBus& bus,
                                               std::shared_ptr<audio::AudioCtrl> ctrl,
                                               std::shared_ptr<ss::StopSignal> stop) {
  if (stop && stop->is_set()) co_return audio::AudioEnd::source_closed();
  auto track = carrier->audio_track();
  if (!track) co_return audio::AudioEnd::not_served();
  auto feed = audio::run_audio_track(std::move(*track), bus, std::move(ctrl), lane_pump::lane_gate::LaneFailure());
  if (!stop) co_return co_await std::move(feed);
  auto won = co_await rt::select_biased(stop->wait(), std::move(feed));
  co_return won.index() == 0 ? audio::AudioEnd::source_closed() : std::move(std::get<1>(won));
}

// The session's audio child over `bus`, which its frame holds.
rt::Task<audio::AudioEnd> run_session_audio_on(SessionCarrier carrier, std::shared_ptr<audio_source::AudioBus> bus,
                                               std::shared_ptr<audio::AudioCtrl> ctrl,
                                               std::shared_ptr<ss::StopSignal> stop) {
  if (const auto* dc = std::get_if<DcCarrier>(&carrier)) {
    auto running = run_dc_session_audio(*dc, *bus, std::move(ctrl), std::move(stop));
    co_return co_await std::move(running);
  }
  auto running = audio::run_session_audio_stoppable(std::get<cw::WebWtCarrier>(carrier), *bus, std::move(ctrl),
                                                    lane_pump::lane_gate::LaneFailure(), std::move(stop));
  co_return co_await std::move(running);
}

}  // namespace

sra::TransportSetup::AudioStarter audio_starter(SessionCarrier carrier, std::shared_ptr<audio::AudioCtrl> ctrl,
                                                audio_source::AudioBus& bus) {
  return [carrier = std::move(carrier), ctrl = std::move(ctrl),
          &bus](std::shared_ptr<ss::StopSignal> stop) -> rt::Task<audio::AudioEnd> {
    // The lane's failures end only the audio child here: the session's media
    // keeps a latch of its own.
    if (const auto* dc = std::get_if<DcCarrier>(&carrier)) return run_dc_session_audio(*dc, bus, ctrl, std::move(stop));
    return audio::run_session_audio_stoppable(std::get<cw::WebWtCarrier>(carrier), bus, ctrl,
                                              lane_pump::lane_gate::LaneFailure(), std::move(stop));
  };
}

sra::TransportSetup::AudioStarter audio_starter(SessionCarrier carrier, std::shared_ptr<audio::AudioCtrl> ctrl,
                                                std::shared_ptr<audio_source::AudioBus> bus) {
  return [carrier = std::move(carrier), ctrl = std::move(ctrl),
          bus = std::move(bus)](std::shared_ptr<ss::StopSignal> stop) -> rt::Task<audio::AudioEnd> {
    return run_session_audio_on(carrier, bus, ctrl, std::move(stop));
  };
}

}  // namespace tavric_host::host_control_facade::wt_session::internal
