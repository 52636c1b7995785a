#include "host/assembly/reference_host/reference_sessions.h"

#include "host/assembly/reference_host/dc_lanes.h"
#include "host/assembly/reference_host/primary_chroma.h"
#include "host/assembly/reference_host/session_estimator.h"
#include "host/assembly/reference_host/session_files.h"
#include "host/assembly/reference_host/session_handlers.h"
#include "host/assembly/reference_host/supervised_chroma.h"
#include "host/assembly/reference_host/viewer_leaving.h"

#include <atomic>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/display_catalog.h"
#include "host/capture/capture_mac/chain.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/platform/reduce_motion/reduce_motion.h"
#include "host/platform/session_power/viewer_display.h"
#include "host/policy/tier_select/forced_keys.h"
#include "host/sessions/media_exclusivity/media_mode.h"
#include "host/sessions/media_session/carrier_lanes.h"
#include "host/sessions/media_session/carrier_session_body.h"
#include "host/sessions/media_session/reference_media.h"
#include "host/sessions/media_session/reference_modes.h"
#include "host/sessions/media_session/unsupervised_primary.h"
#include "host/sessions/signaling/audio_writer.h"
#include "host/sessions/signaling/native_decisions.h"
#include "host/sessions/signaling/negotiation.h"
#include "host/sessions/signaling/relayed_quarantine.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/control/owners/session_feedback_book.h"
#include "host/viewer_control/control/unreliable_feedback.h"
#include "host/viewer_control/control_authority/session_authorization.h"
#include "host/viewer_control/input_authority/input_authority.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/webdata/reader.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/web/authz_state/registry_grant.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::reference_host {

namespace {

namespace rt = platform::runtime;
namespace ms = media_session;
namespace ss = stream_supervisor;
namespace cw = carrier_web_wt;
namespace cdc = carrier_web_dc;
namespace cl = lane_pump::chroma_lane;

// A supervised session's chroma decision waits for the viewer's capabilities
// as its lanes do.
class HandshakeCaps final : public ss::CapsHandshake {
 public:
  explicit HandshakeCaps(std::shared_ptr<const lane_pump::dc_primary::CapsHandshake> handshake)
      : handshake_(std::move(handshake)) {}
  rt::Task<ss::Result> wait_for_caps() override {
    auto waiting = lane_pump::dc_primary::wait_for_caps(*handshake_);
    lane_pump::dc_primary::Outcome waited = co_await std::move(waiting);
    if (!waited) co_return ss::fail(std::move(waited.error()));
    co_return ss::Result{};
  }

 private:
  std::shared_ptr<const lane_pump::dc_primary::CapsHandshake> handshake_;
};

// A data-channel session's lanes with workspaces on, each opened once the
// viewer's capabilities came: the session's wire is decided at its "caps",
// and a lane opened before them would latch the single-stream one.
class CapsFirstLanes final : public ss::ForwarderFactory {
 public:
  CapsFirstLanes(std::shared_ptr<ss::ForwarderFactory> lanes, std::shared_ptr<ss::CapsHandshake> caps)
      : lanes_(std::move(lanes)), caps_(std::move(caps)) {}
  rt::Task<ss::Result> start(ss::ForwarderStart start) override { return run(lanes_, caps_, std::move(start)); }

 private:
  static rt::Task<ss::Result> run(std::shared_ptr<ss::ForwarderFactory> lanes, std::shared_ptr<ss::CapsHandshake> caps,
                                  ss::ForwarderStart start) {
    auto waiting = caps->wait_for_caps();
    ss::Result waited = co_await std::move(waiting);
    if (!waited) co_return waited;
    auto forwarding = lanes->start(std::move(start));
    co_return co_await std::move(forwarding);
  }

  std::shared_ptr<ss::ForwarderFactory> lanes_;
  std::shared_ptr<ss::CapsHandshake> caps_;
};

// The connection's Opus track and the channel the session's audio lane
// feeds it through, written beside the session: without the writer the
// channel has no reader and the lane's first packet ends the session.
struct OfferedAudio {
  std::shared_ptr<platform::webrtc::media::SampleTrack> track;
  std::optional<rt::mpsc::Receiver<std::vector<std::uint8_t>>> packets;
  std::shared_ptr<const cdc::WebRtcCarrier> carrier;
};

OfferedAudio offered_audio(signaling::SessionStarter& starter, std::shared_ptr<const cdc::WebRtcCarrier> carrier) {
  return OfferedAudio{.track = std::move(starter.audio_track),
                      .packets = std::move(starter.audio_packets),
                      .carrier = std::move(carrier)};
}

rt::Task<void> write_offered_audio(OfferedAudio audio) {
  (void)co_await signaling::run_audio_writer(std::move(audio.track), std::move(*audio.packets),
                                             std::move(audio.carrier));
}

// An offered session runs on its own task, its audio writer (when the offer
// receives sound) beside it until the session ends; its end is logged by the
// start.
rt::Task<void> run_offered(ms::MediaSessionStart start, ms::SessionServices services, OfferedAudio audio,
                           SessionEnds::SessionEnd end) {
  rt::JoinHandle<void> writer;
  if (audio.track && audio.packets) writer = rt::spawn(write_offered_audio(std::move(audio)));
  auto running = ms::run_b3_session(std::move(start), std::move(services));
  ss::Result ended = co_await std::move(running);
  writer.abort();
  if (!ended) TAVRIC_INFO("tavric_host::reference_host", "session ended", {"error", ended.error().text});
  end.ended(ended);
}

// The session's audio lane over its carrier; the bus outlives every session.
rt::Task<lane_pump::audio::AudioEnd> session_audio(cw::WebWtCarrier carrier,
                                                   std::shared_ptr<audio_source::AudioBus> bus,
                                                   std::shared_ptr<lane_pump::audio::AudioCtrl> ctrl,
                                                   lane_pump::lane_gate::LaneFailure latch) {
  auto running = lane_pump::audio::run_session_audio_stoppable(carrier, *bus, std::move(ctrl), std::move(latch),
                                                               std::shared_ptr<ss::StopSignal>());
  co_return co_await std::move(running);
}

// Whether viewers may open streams beside the primary (TAVRIC_MULTISTREAM
// exactly "1").
bool multistream_enabled() {
  return platform::env::read("TAVRIC_MULTISTREAM").text() == std::optional<std::string_view>("1");
}

// A WebTransport session's carrier as its stream requests ask it. The wire
// is latched at the viewer's "caps" (the multistream one where the viewer
// asked and the carrier allows it), before its first lane opens.
SessionCarrier carrier_of_wt(const std::shared_ptr<const cw::WebWtCarrier>& carrier) {
  return SessionCarrier{.multistream_latched = [carrier] { return carrier->multistream_latched().value_or(false); },
                        .close = [carrier] { carrier->close(); },
                        .latch_wire =
                            [carrier](bool viewer_multistream) {
                              carrier->negotiate_multistream(viewer_multistream);
                              (void)carrier->wire_negotiation().latch();
                            },
                        .media = [carrier]() -> std::optional<SessionMediaCarrier> {
                          return SessionMediaCarrier{
                              .abilities = std::make_shared<control::owners::CarrierAbilitiesOf<cw::WebWtCarrier>>(
                                  carrier::SharedCarrier<cw::WebWtCarrier>(carrier)),
                              .wire = std::shared_ptr<carrier::WireNegotiation>(carrier, &carrier->wire_negotiation()),
                              .kind = control::CarrierKind::webtransport};
                        }};
}

// A data-channel session's carrier likewise. Without workspaces on its wire
// is left to its first lane (the single-stream one, which the primary's
// chroma lane opened on request needs); the carrier is held weakly, as the
// body holds it.
SessionCarrier carrier_of_dc(const std::shared_ptr<cdc::WebRtcCarrier>& carrier) {
  const std::weak_ptr<cdc::WebRtcCarrier> weak = carrier;
  SessionCarrier hooks{.multistream_latched =
                           [weak] {
                             auto c = weak.lock();
                             return c && c->multistream_latched().value_or(false);
                           },
                       .close =
                           [weak] {
                             if (auto c = weak.lock()) c->close();
                           },
                       .media = [weak]() -> std::optional<SessionMediaCarrier> {
                         auto c = weak.lock();
                         if (!c) return std::nullopt;
                         const std::shared_ptr<const cdc::WebRtcCarrier> shared = c;
                         return SessionMediaCarrier{
                             .abilities = std::make_shared<OpenedFirstRepairWires>(
                                 std::make_shared<control::owners::CarrierAbilitiesOf<cdc::WebRtcCarrier>>(
                                     carrier::SharedCarrier<cdc::WebRtcCarrier>(shared)),
                                 c->repair_wires()),
                             .wire = std::shared_ptr<carrier::WireNegotiation>(c, &c->wire_negotiation()),
                             .kind = control::CarrierKind::webrtc};
                       }};
  if (multistream_enabled()) {
    hooks.latch_wire = [weak](bool viewer_multistream) {
      if (auto c = weak.lock()) {
        c->negotiate_multistream(viewer_multistream);
        (void)c->wire_negotiation().latch();
      }
    };
  }
  return hooks;
}

// The registry's hand-offs release and recover what the injector holds.
class InjectorHeld final : public role_adapter::HeldInput {
 public:
  explicit InjectorHeld(std::weak_ptr<input::Injector> injector) : injector_(std::move(injector)) {}
  void release_held_input() override {
    if (auto injector = injector_.lock()) injector->release_held_input();
  }
  input_authority::Recovery recover_bounded(std::uint64_t epoch,
                                            std::chrono::steady_clock::time_point deadline) override {
    auto injector = injector_.lock();
    if (!injector) return input_authority::Recovery::superseded();
    return injector->recover_bounded(epoch, deadline);
  }

 private:
  std::weak_ptr<input::Injector> injector_;
};

std::shared_ptr<role_adapter::HeldInput> held_by(const std::shared_ptr<input::Injector>& injector) {
  if (!injector) return std::make_shared<role_adapter::NoHeldInput>();
  return std::make_shared<InjectorHeld>(injector);
}

// A registered session's input is admitted only while the registry says
// its control is live, stamped with the registry's epoch.
control::authority::AdmitInput admit_under_registry() {
  return [](std::shared_ptr<control::InputSink> sink, std::shared_ptr<const std::atomic<bool>> liveness,
            std::function<std::optional<session_registry::ControlAuthority>()> authority,
            std::function<void()> on_wait) -> std::shared_ptr<control::InputSink> {
    auto* injector_sink = dynamic_cast<input::InputSink*>(sink.get());
    if (!injector_sink) return sink;
    auto probe = [authority = std::move(authority)] {
      const std::optional<session_registry::ControlAuthority> now = authority();
      if (!now || !now->live) return input::AdmissionVerdict{};
      return input::AdmissionVerdict{.epoch = now->epoch, .verdict = input::AdmissionVerdict::kAdmit};
    };
    return std::make_shared<input::InputSink>(
        injector_sink->with_control_admission(std::move(liveness), std::move(probe), std::move(on_wait)));
  };
}

// What the viewer reports and asks of its picture, read on either of its
// lanes (the control stream, and its datagrams or "feedback" data channel):
// the session's feedback, which its lanes follow (a lane whose key is never
// receipted loses sync at the key's decode deadline and stops forwarding
// until a new key), and its key-frame requests, which the host's one gate
// admits and the primary's capture chain then answers with a key.
class ViewerFeedback {
 public:
  ViewerFeedback(std::shared_ptr<feedback::SessionFeedback> hub, std::shared_ptr<control::KeyframeRequestGate> gate,
                 std::shared_ptr<adaptive::KeyframeHooks> keys, std::shared_ptr<chain_api::ForcedKeyCount> forced)
      : book_(control::owners::FeedbackBookParts{.hub = std::move(hub)}),
        keyframes_(std::move(gate)),
        keys_(std::move(keys)),
        forced_(std::move(forced)) {}

  // The context of one reader; the book, the gate and the flag are shared.
  control::FeedbackContext context() {
    return control::FeedbackContext{.book = &book_,
                                    .seen_visible = seen_visible_.get(),
                                    .keyframes = keyframes_.get(),
                                    .primary_key = primary_key(),
                                    .now_us = [] { return media_core::frame::wallclock_us(); }};
  }  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the key hook's closure is owned by the std::function returned

  // The reader of the session's unreliable lane, holding this for its life.
  // Its microphone datagrams go to `microphone` (none: they are dropped).
  static std::shared_ptr<control::UnreliableSink> unreliable(const std::shared_ptr<ViewerFeedback>& self,
                                                             const std::shared_ptr<SessionMicrophone>& microphone) {
    std::function<void(std::vector<std::uint8_t>, std::uint64_t)> to_microphone;
    if (microphone) {
      to_microphone = [microphone](std::vector<std::uint8_t> packet, std::uint64_t generation) {
        microphone->push(packet, generation);
      };
    }
    return std::make_shared<control::FeedbackLaneSink>(
        control::FeedbackLaneParts{.book = std::shared_ptr<control::FeedbackBook>(self, &self->book_),
                                   .seen_visible = self->seen_visible_,
                                   .keyframes = self->keyframes_,
                                   .primary_key = self->primary_key(),
                                   .now_us = [] { return media_core::frame::wallclock_us(); },
                                   .microphone = std::move(to_microphone)});
  }  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the key hook's closure is owned by the std::function returned

 private:
  std::function<void()> primary_key() const {
    return [keys = keys_, forced = forced_] {
      adaptive::force_zc_keyframe_why("viewer-keyframe-request", adaptive::KfTarget::stream(0), keys.get(), *forced);
    };
  }

  control::owners::SessionFeedbackBook book_;
  std::shared_ptr<std::atomic<bool>> seen_visible_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<control::KeyframeRequestGate> keyframes_;
  std::shared_ptr<adaptive::KeyframeHooks> keys_;
  std::shared_ptr<chain_api::ForcedKeyCount> forced_;
};

// The viewer's Sharp text switch, set through the session's book so a
// capacity measurement that counted chroma starts again.
struct ChromaSwitch {
  std::shared_ptr<feedback::SessionFeedback> book;
  SharpTextSwitch sharp;
  void set(bool on) const { sharp.set(*book, on); }
};

// What an active viewer session holds on the Mac while it counts as active,
// whatever its carrier:
// reduced motion (the first session turns it on, the last puts the user's
// value back) and the main display awake with the user declared active (one
// power tool shared by every live session, started off the session's path).
struct ViewerHolds {
  reduce_motion::Session motion;
  session_power::ViewerDisplay display;
};

std::function<std::shared_ptr<void>()> viewer_holds() {
  auto displays = std::make_shared<session_power::ViewerDisplays>();
  return [displays]() -> std::shared_ptr<void> {
    return std::make_shared<ViewerHolds>(
        ViewerHolds{reduce_motion::Session::start(), displays->acquire_in_background()});
  };
}

// The session registry as a relayed session's permissions ask it.
class RegistryControllers final : public control::ControllerRegistry {
 public:
  explicit RegistryControllers(std::shared_ptr<session_registry::SessionRegistry> registry)
      : registry_(std::move(registry)) {}
  bool is_controller(std::uint64_t session_id) const override { return registry_->is_controller(session_id); }

 private:
  std::shared_ptr<session_registry::SessionRegistry> registry_;
};

// A relayed session's start once its quarantine releases it: it ends with
// the quarantine's shutdown, takes the route the viewer's claim chose, and
// its authority is bound to the grant of the handle the claim named.
ms::MediaSessionStart released_start(ms::MediaSessionStart start,
                                     const std::shared_ptr<const authz_state::RegistryGrant>& grant,
                                     const std::shared_ptr<const RegistryControllers>& controllers,
                                     authz::SessionHandle handle, session_shutdown::SessionShutdown shutdown,
                                     std::uint8_t route) {
  start.shutdown = std::move(shutdown);
  start.route = static_cast<ms::SessionRoute>(route);
  start.authorization = std::make_shared<const control::SessionAuthorization>(
      control::authority::RemoteBinding{
          .authz = grant, .connection_id = handle.connection_id, .generation = handle.generation},
      controllers);
  return start;
}

rt::Task<signaling_expose::OfferResult> not_serving() {
  co_return std::unexpected(signaling_expose::OfferFailure{.message = "the host is no longer serving"});
}

// The relayed session's peer connection as its quarantine closes it; the
// connection's own close is bounded by its grace.
class PcClose final : public signaling::AdmittedPeer {
 public:
  explicit PcClose(std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc) : pc_(std::move(pc)) {}
  rt::Task<std::expected<void, std::string>> close() override {
    co_await pc_->close();
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc_;
};

// A direct "rwt" session's first bidirectional stream as its quarantine's
// control channel, and the claimed stream handed back to the carrier.
class RwtControl {
 public:
  using ControlWriter = cw::WtStreamWriter;
  using ControlReader = cw::WtStreamReader;
  explicit RwtControl(cw::WebWtCarrier carrier) : carrier_(std::move(carrier)) {}

  rt::Task<std::expected<carrier::OpenedControl<ControlWriter, ControlReader>, std::string>> accept_control() {
    auto accepting = carrier_.accept_first_control_bidi();
    auto lane = co_await std::move(accepting);
    if (!lane) co_return std::unexpected(std::move(lane.error().text));
    co_return carrier::OpenedControl<ControlWriter, ControlReader>{std::move(lane->first), std::move(lane->second),
                                                                   rt::now()};
  }
  // Nothing flows before the claim: no lane of the session is open until its body starts.
  void set_claimed() {}
  void install_positioned_control(ControlWriter writer, ControlReader reader) {
    carrier_.install_positioned_control(std::move(writer), std::move(reader));
  }

 private:
  cw::WebWtCarrier carrier_;
};

// The direct session as its quarantine closes it.
class WtClose final : public signaling::AdmittedPeer {
 public:
  explicit WtClose(cw::WebWtCarrier carrier) : carrier_(std::move(carrier)) {}
  rt::Task<std::expected<void, std::string>> close() override {
    carrier_.close();
    auto closing = carrier_.close_joined();
    co_await std::move(closing);
    co_return std::expected<void, std::string>{};
  }

 private:
  cw::WebWtCarrier carrier_;
};

rt::Task<void> run_direct(ms::MediaSessionStart start, ms::SessionServices services, SessionEnds::SessionEnd end) {
  auto running = ms::run_b3_session(std::move(start), std::move(services));
  ss::Result ended = co_await std::move(running);
  if (!ended) TAVRIC_INFO("tavric_host::reference_host", "session ended", {"error", ended.error().text});
  end.ended(ended);
}

// "rwt" in this host: every request is accepted while serving; the
// quarantine and the admitted session run in the request.
class ReferenceRwtAccepted final : public web_app::RwtAcceptedIngress {
 public:
  ReferenceRwtAccepted(std::weak_ptr<ReferenceWtSessions> sessions, rt::CancellationToken stop)
      : sessions_(std::move(sessions)), stop_(std::move(stop)) {}
  rt::CancellationToken stop_signal() override { return stop_; }
  rt::Task<std::expected<void, std::string>> own_quarantine(web_app::RwtQuarantine quarantine) override {
    auto self = sessions_.lock();
    if (!self) co_return std::unexpected(std::string("the host is no longer serving"));
    auto driving = ReferenceWtSessions::rwt_quarantine(std::move(self), std::move(quarantine));
    co_await std::move(driving);
    co_return std::expected<void, std::string>{};
  }

 private:
  std::weak_ptr<ReferenceWtSessions> sessions_;
  rt::CancellationToken stop_;
};

class ReferenceRwtIngress final : public web_app::RwtActorIngress {
 public:
  ReferenceRwtIngress(std::weak_ptr<ReferenceWtSessions> sessions, rt::CancellationToken stop)
      : sessions_(std::move(sessions)), stop_(std::move(stop)) {}
  std::expected<std::unique_ptr<web_app::RwtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    if (stop_.is_cancelled()) return std::unexpected(std::string("the host is no longer serving"));
    return std::make_unique<ReferenceRwtAccepted>(sessions_, stop_);
  }

 private:
  std::weak_ptr<ReferenceWtSessions> sessions_;
  rt::CancellationToken stop_;
};

}  // namespace

std::shared_ptr<ReferenceWtSessions> ReferenceWtSessions::create(ReferenceSessionsParts parts) {
  return std::shared_ptr<ReferenceWtSessions>(new ReferenceWtSessions(std::move(parts)));
}

ReferenceWtSessions::ReferenceWtSessions(ReferenceSessionsParts parts)
    : parts_(std::move(parts)),
      authority_(std::make_shared<input_authority::Authority>()),
      injector_(parts_.enable_input ? input::Injector::spawn(*authority_) : nullptr),
      registry_(session_registry::SessionRegistry::start(
          std::make_shared<role_adapter::PadlessHandoff>(held_by(injector_)), authority_)),
      chains_(parts_.capture ? parts_.capture->chains() : capture_mac::chain::ChainRegistry::make()),
      keys_(std::make_shared<capture_mac::chain::ForcedKeyRoute>(chains_)),
      streams_(std::make_shared<HostStreams>(chains_)) {
  webdata_ = std::make_shared<webdata::WebData>(std::make_shared<host_control_facade::DisplayCatalog>());
  services_.routes = parts_.routes;
  services_.hold_display = viewer_holds();
}

web_app::ReferenceSessionRunner ReferenceWtSessions::runner() {
  return [self = shared_from_this()](platform::quic::Session session, platform::quic::Connection connection,
                                     std::optional<tavric_tray_ipc::Route>) {
    return self->run(std::move(session), std::move(connection));
  };
}

ms::UnsupervisedPrimaryParts ReferenceWtSessions::primary_parts(
    std::shared_ptr<feedback::SessionFeedback> book, std::shared_ptr<const lane_pump::dc_primary::CapsHandshake> caps,
    bool data_channel) const {
  ms::UnsupervisedPrimaryParts p{.handshake = std::move(caps),
                                 .feedback = std::move(book),
                                 .keys = keys_,
                                 .forced = chains_->forced_keys(),
                                 .hints = chains_->primary_chain()->shared_hints(),
                                 .data_channel = data_channel};
  // A new viewer starts from the primary chain's last key; a lost reference
  // is the chain's to recover.
  p.startup.cached_key = [chains = chains_] { return chains->primary_chain()->keyframes().last_keyframe(); };
  p.loop.request_recover = [chains = chains_] { chains->primary_chain()->request_recover(); };
  // A handed key takes the reason the primary's key was forced for.
  if (auto take = tier_select::key_reason_taker(chains_->forced_key_ring())) {
    p.loop.take_key_reason = [take = std::move(take)] { return take(0); };
  }
  return p;
}

ms::CarrierSessionParts ReferenceWtSessions::body_parts(
    const std::shared_ptr<feedback::SessionFeedback>& book, std::shared_ptr<ss::ForwarderFactory> lanes,
    AudioStarter audio_lane, const std::shared_ptr<lane_pump::audio::AudioCtrl>& audio, const SessionSwitches& switches,
    PrimaryStarter primary, const std::shared_ptr<SessionFilesVoice>& files, const SessionCarrier& carrier) {
  // The session's feedback, which the viewer's reports on both its lanes
  // feed.
  auto viewer = std::make_shared<ViewerFeedback>(book, keyframes_, keys_, chains_->forced_keys());
  const ChromaSwitch chroma{book, SharpTextSwitch{.live = switches.chroma_live, .enables = switches.chroma_enables}};
  // Every stream but the primary comes from the host's streams.
  ms::LaneModeParts modes{.chains = streams_->au_source(),
                          .lanes = std::move(lanes),
                          .feedback = book,
                          .keys = keys_,
                          .primary = std::move(primary),
                          .mark_failed = streams_->mark_failed()};
  // Supervised sessions over a carrier with a chroma lane: the primary's
  // chroma lane beside its forwarder.
  if (switches.wire) {
    modes.chroma = ss::ChromaConfig{.live = switches.chroma_live,
                                    .permit = switches.chroma_permit,
                                    .caps = std::make_shared<HandshakeCaps>(switches.caps),
                                    .wire = switches.wire};
  }
  if (parts_.audio_bus) modes.audio = std::move(audio_lane);
  modes.estimator = session_estimator(book, switches.chroma_permit, media_exclusivity::rate_bps(parts_.b3.base_mbps));
  ms::ReferenceMediaParts media{.capture = std::make_shared<ms::ZeroCopyReferenceCapture>(parts_.capture),
                                .modes = std::make_shared<ms::LaneReferenceModes>(std::move(modes)),
                                .base_mbps = parts_.b3.base_mbps,
                                .chroma_mbps = parts_.b3.chroma_mbps};
  // The session's handlers, told its rights and outbox once its control is
  // wired (one control task a session body).
  auto bound = std::make_shared<std::weak_ptr<SessionHandlers>>();
  return ms::CarrierSessionParts{
      .host_parts =
          [registry = registry_, viewers = viewers_, streams = streams_, webdata = webdata_,
           carrier](control::authority::ReferenceControlParts& p) {
            p.registry = registry;
            p.visible_viewers = viewers;
            p.webdata = webdata;
            p.admit_input = admit_under_registry();
            p.workspace = streams->workspace();
            p.streams.ports = streams->ports();
            p.streams.supervisor_enabled = [] { return multistream_enabled(); };
            p.streams.multistream_latched = carrier.multistream_latched;
            p.streams.close_carrier = carrier.close;
          },
      .ladder = ladder_.second,
      .feedback = book,
      .unreliable = ViewerFeedback::unreliable(viewer, files->microphone()),
      .mic_generation = files->microphone() ? files->microphone()->generation() : nullptr,
      .handlers = [audio, clipboard = parts_.clipboard, viewer, caps = switches.caps, chroma, files, carrier, book,
                   hints = chains_->primary_chain()->shared_hints(),
                   bound](std::shared_ptr<control::InputSink> sink) -> std::shared_ptr<control::MessageHandlers> {
        auto handlers = std::make_shared<SessionHandlers>(
            SessionHandlersParts{.sink = std::move(sink),
                                 .audio = audio,
                                 .clipboard = clipboard,
                                 .feedback = viewer->context(),
                                 .feedback_owner = viewer,
                                 .handshake = caps,
                                 .chroma = [chroma](bool on) { chroma.set(on); },
                                 .dictation = files->open_queue(),
                                 .latch_wire = carrier.latch_wire,
                                 .camera = files->camera(),
                                 .microphone = files->microphone(),
                                 .book = book,
                                 .hints = hints,
                                 .carrier = carrier.media ? carrier.media() : std::nullopt});
        *bound = handlers;
        return handlers;
      },
      .desktop =
          [clipboard = parts_.clipboard, cursor = parts_.cursor, text_focus = parts_.text_focus, files,
           bound](control::authority::ReferencePushSources& sources) {
            if (cursor) sources.cursor = cursor->subscribe();
            if (clipboard) sources.clipboard = clipboard->subscribe();
            if (text_focus) sources.text_focus = text_focus->subscribe();
            // The session's bulk lane and dictation beside its loop, and its
            // handlers' rights and outbox before the loop reads.
            sources.extend = [files, bound](control::ControlBranches& branches,
                                            const control::authority::ReferenceWiring& wiring,
                                            const rt::mpsc::Sender<control::SessionFrame>& outbox) {
              if (auto handlers = bound->lock()) handlers->bind(wiring.permissions, wiring.connection_id, outbox);
              files->extend(branches, wiring, outbox);
            };
          },
      .media =
          [media = std::move(media), workspace = streams_->workspace()](ms::MediaBodyStart start) {
            // The workspace the viewer was sent first may predate the primary's row.
            (void)rt::spawn(publish_when_primary_registered(workspace));
            return ms::run_reference_media(std::move(start), media);
          },
      // A viewer gone before its control lane opened sends no hello: the
      // primary's wait for one ends with the control task, not its bound.
      .control_ended = [caps = switches.caps] { caps->control_closed.store(true, std::memory_order_release); }};
}

SessionFilesParts ReferenceWtSessions::files_parts() const {
  // One camera record a session, over the host's one intake.
  return SessionFilesParts{.clipboard = parts_.clipboard,
                           .shares = parts_.shares,
                           .camera = std::make_shared<SessionCamera>(parts_.devices),
                           .microphone = std::make_shared<SessionMicrophone>(parts_.devices)};
}

ms::MediaSessionStart ReferenceWtSessions::start_for(std::shared_ptr<ms::ReferenceSessionBody> body) {
  return ms::MediaSessionStart{.body = std::move(body),
                               .input = injector_ ? std::make_shared<input::InputSink>(injector_->sink()) : nullptr,
                               .shutdown = session_shutdown::SessionShutdown(streams_->owned()),
                               .zero_copy = parts_.b3.zero_copy};
}

std::shared_ptr<ms::ReferenceSessionBody> ReferenceWtSessions::wt_body(const cw::WebWtCarrier& carrier) {
  auto book = feedback::SessionFeedback::create({}, {}, last_link_report_us_);
  auto audio = lane_pump::audio::AudioCtrl::create({}, last_audio_write_us_);
  AudioStarter audio_lane = [carrier, bus = parts_.audio_bus, audio](lane_pump::lane_gate::LaneFailure latch) {
    return std::optional(session_audio(carrier, bus, audio, std::move(latch)));
  };
  auto shared = std::make_shared<const cw::WebWtCarrier>(carrier);
  auto lanes =
      supervised_lanes<forwarder::CarrierKind::WebTransport, cl::MixedCarrier::WebTransport>(shared, book, chains_);
  const SessionSwitches switches{.wire = std::make_shared<CarrierWire<cw::WebWtCarrier>>(shared)};
  PrimaryStarter primary = ms::unsupervised_primary<cw::WebWtCarrier>(
      shared, primary_parts(book, switches.caps, false),
      primary_chroma<cl::MixedCarrier::WebTransport, cw::WtLaneWriter>({.chains = chains_,
                                                                        .feedback = book,
                                                                        .live = switches.chroma_live,
                                                                        .enables = switches.chroma_enables,
                                                                        .permit = switches.chroma_permit}));
  ms::CarrierSessionParts parts =
      body_parts(book, std::move(lanes), std::move(audio_lane), audio, switches, std::move(primary),
                 SessionFilesVoice::over(carrier, files_parts()), carrier_of_wt(shared));
  static_assert(control::CountsViewerDatagrams<cw::WebWtCarrier>, "the lease must hear a dead WebTransport viewer");
  return std::make_shared<ms::CarrierSessionBody<cw::WebWtCarrier>>(carrier, std::move(parts));
}

rt::Task<std::expected<void, std::string>> ReferenceWtSessions::run(platform::quic::Session session,
                                                                    platform::quic::Connection connection) {
  // Numbered as it is taken, before anything of it can wait.
  SessionEnds::SessionEnd end = ends_.take("wt");
  std::shared_ptr<cw::WtSession> wt = cw::wt_session(std::move(session));
  cw::WebWtCarrier carrier = cw::WebWtCarrier::create(wt, cw::quic_connection(std::move(connection)));
  // A viewer closing its page is the ordinary end of its session.
  const ViewerLeaving leaving([wt] { return wt->ended(); });
  auto running = ms::run_b3_session(start_for(leaving.watch(wt_body(carrier))), services_);
  ss::Result ended = co_await std::move(running);
  end.ended(ended);
  co_return leaving.report(ended);
}

std::shared_ptr<web_app::RwtActorIngress> ReferenceWtSessions::rwt_ingress(rt::CancellationToken stop) {
  return std::make_shared<ReferenceRwtIngress>(weak_from_this(), std::move(stop));
}

rt::Task<void> ReferenceWtSessions::rwt_quarantine(std::shared_ptr<ReferenceWtSessions> self,
                                                   web_app::RwtQuarantine q) {
  cw::WebWtCarrier carrier = cw::WebWtCarrier::create(
      cw::wt_session(std::move(q.session)), q.connection ? cw::quic_connection(std::move(*q.connection)) : nullptr);
  std::shared_ptr<ms::ReferenceSessionBody> body = self->wt_body(carrier);
  auto grant = std::make_shared<const authz_state::RegistryGrant>(q.authz);
  auto controls = std::make_shared<const RegistryControllers>(self->registry_);
  signaling::QuarantinedStarter<RwtControl> starter =
      [weak = std::weak_ptr<ReferenceWtSessions>(self), body, grant, controls](
          const std::shared_ptr<RwtControl>&, authz::SessionHandle handle, session_shutdown::SessionShutdown shutdown,
          std::uint8_t route) -> rt::JoinHandle<void> {
    auto self = weak.lock();
    if (!self) return rt::spawn([]() -> rt::Task<void> { co_return; }());
    ms::MediaSessionStart start =
        released_start(self->start_for(body), grant, controls, handle, std::move(shutdown), route);
    return rt::spawn(run_direct(std::move(start), self->services_, self->ends_.take("rwt")));
  };
  const rt::CancellationToken run = q.reservation.run_token().cancellation();
  auto driving = signaling::drive_quarantine(
      signaling::RelayedQuarantine<authz_state::AuthzState, authz_state::QuarantineReservation, RwtControl>{
          .reservation = std::move(q.reservation),
          .starter = std::move(starter),
          .run_token = run,
          .deadline = q.deadline,
          .authz = std::move(q.authz),
          .carrier = std::make_shared<RwtControl>(carrier),
          .peer = std::make_shared<WtClose>(carrier),
          .streams = self->streams_->owned(),
          .stranded = self->stranded_,
          .kind = signaling::QuarantineKind::rwt});
  co_await std::move(driving);
}

web_app::ReferenceOfferRunner ReferenceWtSessions::offer_runner(std::shared_ptr<platform::webrtc::IceLoop> loop) {
  return [self = shared_from_this(), loop = std::move(loop)](web_app::OfferPayload payload,
                                                             std::optional<tavric_tray_ipc::Route>) {
    return self->offer(std::move(payload), loop);
  };
}

rt::Task<web_app::OfferResult> ReferenceWtSessions::offer(web_app::OfferPayload payload,
                                                          std::shared_ptr<platform::webrtc::IceLoop> loop) {
  // Refused before anything is negotiated: no native RTP path runs here.
  if (payload.native) co_return std::unexpected(web_app::OfferFailure{.message = std::string(ms::kNativeNotServed)});
  signaling::NegotiationOptions negotiation{.safari = payload.safari, .loop = std::move(loop)};
  auto negotiating = signaling::negotiate_with_track_owner(std::move(payload.sdp), std::move(negotiation));
  auto negotiated = co_await std::move(negotiating);
  if (!negotiated) {
    co_return std::unexpected(web_app::OfferFailure{.message = std::move(negotiated.error().message),
                                                    .codec_conflict = negotiated.error().codec_conflict,
                                                    .refused_offer = negotiated.error().refused_offer});
  }
  // The session outlives the request: the answer goes back while it runs.
  (void)rt::spawn(run_offered(start_for(webrtc_body(negotiated->carrier)), services_,
                              offered_audio(negotiated->starter, negotiated->carrier), ends_.take("webrtc")));
  TAVRIC_INFO("tavric_host::signaling", "webrtc: answered offer (direct) — session starting");
  co_return std::move(negotiated->answer);
}

std::shared_ptr<ms::ReferenceSessionBody> ReferenceWtSessions::webrtc_body(
    const std::shared_ptr<cdc::WebRtcCarrier>& carrier) {
  auto book = feedback::SessionFeedback::create({}, {}, last_link_report_us_);
  auto audio = lane_pump::audio::AudioCtrl::create({}, last_audio_write_us_);
  AudioStarter audio_lane =
      [carrier, bus = parts_.audio_bus,
       audio](lane_pump::lane_gate::LaneFailure latch) -> std::optional<rt::Task<lane_pump::audio::AudioEnd>> {
    std::optional<cdc::WebRtcCarrier::AudioSender> track = carrier->audio_track();
    if (!track) return std::nullopt;
    return lane_pump::audio::run_audio_track(std::move(*track), *bus, audio, std::move(latch));
  };
  // With workspaces on the primary's chroma lane is the forwarder set's,
  // beside the primary's lane, on the single-stream wire the viewer's caps
  // latch.
  const std::shared_ptr<const cdc::WebRtcCarrier> shared = carrier;
  const SessionSwitches switches{.wire = std::make_shared<CarrierWire<cdc::WebRtcCarrier>>(shared)};
  // The book is the carrier's from here on: the lanes' chunk repair is bound
  // and announced through it.
  std::shared_ptr<ss::ForwarderFactory> lanes = dc_session_lanes(shared, book, chains_);
  if (multistream_enabled())
    lanes = std::make_shared<CapsFirstLanes>(lanes, std::make_shared<HandshakeCaps>(switches.caps));
  // The primary's chroma lane opens when the viewer first turns Sharp text
  // on: a peer that never asks is never given a second media channel.
  ms::UnsupervisedPrimaryParts primary_dc = primary_parts(book, switches.caps, true);
  primary_dc.chroma_when_asked = true;
  PrimaryStarter primary = ms::unsupervised_primary<cdc::WebRtcCarrier>(
      carrier, std::move(primary_dc),
      primary_chroma<cl::MixedCarrier::DataChannel, cdc::WebRtcCarrier::UniWriter>({.chains = chains_,
                                                                                    .feedback = book,
                                                                                    .live = switches.chroma_live,
                                                                                    .enables = switches.chroma_enables,
                                                                                    .permit = switches.chroma_permit}));
  ms::CarrierSessionParts parts =
      body_parts(book, std::move(lanes), std::move(audio_lane), audio, switches, std::move(primary),
                 SessionFilesVoice::over(std::shared_ptr<const cdc::WebRtcCarrier>(carrier), files_parts()),
                 carrier_of_dc(carrier));
  return std::make_shared<ms::CarrierSessionBody<cdc::WebRtcCarrier>>(carrier, std::move(parts));
}

signaling_expose::Negotiator ReferenceWtSessions::relayed_negotiator(std::shared_ptr<platform::webrtc::IceLoop> loop) {
  return [weak = weak_from_this(), loop = std::move(loop)](
             std::shared_ptr<authz_state::AuthzState> authz, const authz::EdgeId& edge,
             authz_state::QuarantineReservation reservation, rt::Instant deadline, std::string offer, bool native,
             bool safari, signaling::IceServerList ice_servers) -> rt::Task<signaling_expose::OfferResult> {
    auto self = weak.lock();
    if (!self) return not_serving();
    return relayed_offer(std::move(self), std::move(authz), edge.id, std::move(reservation), deadline, std::move(offer),
                         native, safari, std::move(ice_servers), loop);
  };
}

rt::Task<signaling_expose::OfferResult> ReferenceWtSessions::relayed_offer(
    std::shared_ptr<ReferenceWtSessions> self, std::shared_ptr<authz_state::AuthzState> authz, std::string edge,
    authz_state::QuarantineReservation reservation, rt::Instant deadline, std::string offer, bool native, bool safari,
    signaling::IceServerList ice_servers, std::shared_ptr<platform::webrtc::IceLoop> loop) {
  using Failure = signaling_expose::OfferFailure;
  // A viewer that starts on one selected source needs the actor host's
  // source start-up; refused before a connection exists.
  if (signaling::has_selected_source_line(offer)) {
    co_return std::unexpected(Failure{.message = "selected-source startup requires the actor host"});
  }
  // Refused before anything is negotiated: no native RTP path runs here.
  if (native) co_return std::unexpected(Failure{.message = std::string(ms::kNativeNotServed)});
  // Cancelled when remote access stops.
  const rt::CancellationToken run = reservation.run_token().cancellation();
  signaling::NegotiationOptions options{
      .ice_servers = std::move(ice_servers), .safari = safari, .quarantined = true, .loop = std::move(loop)};
  // A negotiation that loses is dropped, which closes its connection.
  auto negotiating =
      rt::timeout_at(deadline, signaling::negotiate_with_track_owner(std::move(offer), std::move(options)));
  auto woke = co_await rt::select_biased(run.cancelled(), negotiating);
  if (woke.index() == 0) co_return std::unexpected(Failure{.message = "host stopped during quarantine negotiation"});
  auto& done = std::get<1>(woke);
  if (!done) co_return std::unexpected(Failure{.message = "quarantine negotiation deadline elapsed"});
  if (!*done) {
    co_return std::unexpected(signaling_expose::failure_of(std::move(done->error())));
  }
  signaling::Negotiated negotiated = std::move(**done);
  std::shared_ptr<ms::ReferenceSessionBody> body = self->webrtc_body(negotiated.carrier);
  auto audio = std::make_shared<OfferedAudio>(offered_audio(negotiated.starter, negotiated.carrier));
  auto grant = std::make_shared<const authz_state::RegistryGrant>(authz);
  auto controllers = std::make_shared<const RegistryControllers>(self->registry_);
  signaling::QuarantinedStarter<cdc::WebRtcCarrier> starter =
      [weak = std::weak_ptr<ReferenceWtSessions>(self), body, grant, controllers, audio](
          const std::shared_ptr<cdc::WebRtcCarrier>&, authz::SessionHandle handle,
          session_shutdown::SessionShutdown shutdown, std::uint8_t route) -> rt::JoinHandle<void> {
    auto self = weak.lock();
    if (!self) return rt::spawn([]() -> rt::Task<void> { co_return; }());
    ms::MediaSessionStart start =
        released_start(self->start_for(body), grant, controllers, handle, std::move(shutdown), route);
    return rt::spawn(run_offered(std::move(start), self->services_, std::move(*audio), self->ends_.take("webrtc")));
  };
  auto peer = std::make_shared<PcClose>(negotiated.pc);
  (void)rt::spawn(signaling::drive_quarantine(
      signaling::RelayedQuarantine<authz_state::AuthzState, authz_state::QuarantineReservation, cdc::WebRtcCarrier>{
          .reservation = std::move(reservation),
          .starter = std::move(starter),
          .run_token = run,
          .deadline = deadline,
          .authz = std::move(authz),
          .carrier = negotiated.carrier,
          .peer = std::move(peer),
          .streams = self->streams_->owned(),
          .stranded = self->stranded_}));  // detached: it owns the session from here
  TAVRIC_INFO("tavric_host::signaling", "webrtc: answered offer (quarantine) — awaiting PoP claim", {"edge", edge});
  co_return std::move(negotiated.answer);
}

}  // namespace tavric_host::reference_host
