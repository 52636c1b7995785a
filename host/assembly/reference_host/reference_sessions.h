// The reference host's viewer sessions over WebTransport: each upgraded
// "wt" session becomes a media carrier, a reference session body on it (the
// reference control task beside its media) and one run of the session task,
// held open by the request until the session ends. Every session shares
// the host's session registry (which viewer controls), its visible-viewer
// count, its one zero-copy capture of the primary display and its sound,
// and the one input injector that applies the controller's input (admitted
// under the registry's control authority of the session).
//
//   auto sessions = ReferenceWtSessions::create({.capture = capture, .audio_bus = bus, .b3 = config.b3});
//   auto wt = std::make_shared<web_app::TavricWtHandler>(deps, sessions->runner());
//
// Create it on the runtime that serves: the registry's task runs there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "host/assembly/reference_host/host_streams.h"
#include "host/assembly/reference_host/session_files.h"
#include "host/assembly/reference_host/session_handlers.h"
#include "host/assembly/reference_host/viewer_leaving.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/chains/source/spawn_capture.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/cursor_watch/cursor_watch.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/desktop/input_injector/injector.h"
#include "host/desktop/text_focus/text_focus.h"
#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/lanes/lane_pump/b3_knobs.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/sessions/media_session/carrier_session_body.h"
#include "host/sessions/media_session/media_session_start.h"
#include "host/sessions/media_session/reference_modes.h"
#include "host/sessions/media_session/unsupervised_primary.h"
#include "host/sessions/signaling_expose/intake.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/control/reference_control/reference_control.h"
#include "host/viewer_control/input_authority/input_authority.h"
#include "host/viewer_control/session_registry/session_registry.h"
#include "host/web/local_control/routes.h"
#include "host/web/web_app/rwt_endpoint.h"
#include "host/web/web_app/webrtc_offer.h"
#include "host/web/web_app/wt_endpoint.h"
#include "platform/runtime/watch.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}

namespace tavric_host::reference_host {

struct ReferenceSessionsParts {
  std::shared_ptr<source::ZeroCopyCapture> capture;
  // The Mac's sound every session hears; none: sessions have no audio lane.
  std::shared_ptr<audio_source::AudioBus> audio_bus;
  lane_pump::B3Knobs b3;
  // Tracks each session under its access route; none: no route table.
  std::shared_ptr<local_control::LocalControl> routes;
  // The host's desktop watches each session's push writer serves (the
  // clipboard only to a control principal); none: not served.
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<cursor_watch::CursorWatch> cursor;
  std::shared_ptr<text_focus::TextFocusWatch> text_focus;
  // Whether viewers' input reaches the desktop: the host's one input
  // injector ("tavric-input") runs only then.
  bool enable_input = true;
  // The files the Mac shares with every viewer that may claim control;
  // none: nothing is shared (uploads are stored all the same).
  std::shared_ptr<file_transfer::ShareOut> shares;
  // The host's virtual camera (and microphone, which reference sessions do
  // not feed) every session shares; none: no camera is offered.
  std::shared_ptr<host_control_facade::wt_session::VirtualDevices> devices;
};

// What a session's stream requests ask of its carrier: whether its
// multistream wire is latched on, its close, and the wire's latch at the
// viewer's "caps" (given whether the viewer asked for the multistream one).
struct SessionCarrier {
  std::function<bool()> multistream_latched = [] { return false; };
  std::function<void()> close = [] {};
  std::function<void(bool)> latch_wire = [](bool) {};
  // What the viewer's capabilities reach of it, taken for one control loop
  // (none once the carrier is gone).
  std::function<std::optional<SessionMediaCarrier>()> media;
};

class ReferenceWtSessions : public std::enable_shared_from_this<ReferenceWtSessions> {
 public:
  static std::shared_ptr<ReferenceWtSessions> create(ReferenceSessionsParts parts);

  // Runs one viewer session over an upgraded WebTransport session.
  web_app::ReferenceSessionRunner runner();
  // Answers a "webrtc/offer": negotiates the viewer's data channels on
  // `loop` and starts its session on them, which runs on after the answer.
  // A native-video offer is refused before anything is negotiated.
  web_app::ReferenceOfferRunner offer_runner(std::shared_ptr<platform::webrtc::IceLoop> loop);
  // Answers a relayed offer held in quarantine: the viewer's data channels
  // negotiated on `loop` with the edge's ICE servers, the carrier gated on
  // the viewer's claim, before the offer's deadline; then the session goes to
  // its quarantine driver, which starts it here once the claim admits its
  // principal, with that principal's rights. A native-video offer is refused
  // before anything is negotiated.
  signaling_expose::Negotiator relayed_negotiator(std::shared_ptr<platform::webrtc::IceLoop> loop);
  // "rwt": every upgraded session of a remote viewer held in quarantine in
  // its request until the viewer's claim, then served with its principal's
  // rights until it ends; refused once `stop` is cancelled.
  std::shared_ptr<web_app::RwtActorIngress> rwt_ingress(platform::runtime::CancellationToken stop);
  static platform::runtime::Task<void> rwt_quarantine(std::shared_ptr<ReferenceWtSessions> self,
                                                      web_app::RwtQuarantine quarantine);

  const std::shared_ptr<session_registry::SessionRegistry>& registry() const noexcept { return registry_; }
  // The host's stamps (wall µs, 0 = never) of any session's last accepted
  // link report and last audio write, which path telemetry reports.
  std::shared_ptr<const std::atomic<std::uint64_t>> last_link_report_us() const { return last_link_report_us_; }
  std::shared_ptr<const std::atomic<std::uint64_t>> last_audio_write_us() const { return last_audio_write_us_; }
  // The streams viewers open beside the primary.
  const std::shared_ptr<HostStreams>& streams() const noexcept { return streams_; }
  // The host's capture chains, the primary's among them.
  const std::shared_ptr<capture_mac::chain::ChainRegistry>& chains() const noexcept { return chains_; }

 private:
  explicit ReferenceWtSessions(ReferenceSessionsParts parts);
  using AudioStarter = std::function<std::optional<platform::runtime::Task<lane_pump::audio::AudioEnd>>(
      lane_pump::lane_gate::LaneFailure)>;
  platform::runtime::Task<std::expected<void, std::string>> run(platform::quic::Session session,
                                                                platform::quic::Connection connection);
  platform::runtime::Task<web_app::OfferResult> offer(web_app::OfferPayload payload,
                                                      std::shared_ptr<platform::webrtc::IceLoop> loop);
  static platform::runtime::Task<signaling_expose::OfferResult> relayed_offer(
      std::shared_ptr<ReferenceWtSessions> self, std::shared_ptr<authz_state::AuthzState> authz, std::string edge,
      authz_state::QuarantineReservation reservation, platform::runtime::Instant deadline, std::string offer,
      bool native, bool safari, signaling::IceServerList ice_servers, std::shared_ptr<platform::webrtc::IceLoop> loop);
  // A WebTransport session's lanes and body around its carrier.
  std::shared_ptr<media_session::ReferenceSessionBody> wt_body(const carrier_web_wt::WebWtCarrier& carrier);
  // The relayed sessions' carrier lanes and body around a negotiated carrier.
  std::shared_ptr<media_session::ReferenceSessionBody> webrtc_body(
      const std::shared_ptr<carrier_web_dc::WebRtcCarrier>& carrier);
  using PrimaryStarter =
      std::function<platform::runtime::Task<stream_supervisor::Result>(media_session::UnsupervisedLane)>;
  // What every session's unsupervised primary lane is built with: the
  // session's book and capabilities handshake, the primary chain's keys,
  // last key, recovery and hints.
  media_session::UnsupervisedPrimaryParts primary_parts(
      std::shared_ptr<feedback::SessionFeedback> book, std::shared_ptr<const lane_pump::dc_primary::CapsHandshake> caps,
      bool data_channel) const;
  // What a session's control loop sets and its primary lane reads: the
  // viewer's hello and capabilities, and its Sharp text switch.
  // The link's chroma permit (the session's link estimator writes it) and,
  // where the primary has a chroma lane, the carrier's multistream wire the
  // supervised chroma decision latches.
  struct SessionSwitches {
    std::shared_ptr<stream_supervisor::WireNegotiation> wire;
    std::shared_ptr<lane_pump::dc_primary::CapsHandshake> caps =
        std::make_shared<lane_pump::dc_primary::CapsHandshake>();
    std::shared_ptr<std::atomic<bool>> chroma_live = std::make_shared<std::atomic<bool>>(false);
    // How many times the viewer turned Sharp text on.
    std::shared_ptr<std::atomic<std::uint64_t>> chroma_enables = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> chroma_permit = std::make_shared<std::atomic<bool>>(true);
  };
  // What every session's body shares, around its carrier's lanes, audio and
  // primary lane; `switches` are set by its control loop.
  media_session::CarrierSessionParts body_parts(const std::shared_ptr<feedback::SessionFeedback>& book,
                                                std::shared_ptr<stream_supervisor::ForwarderFactory> lanes,
                                                AudioStarter audio_lane,
                                                const std::shared_ptr<lane_pump::audio::AudioCtrl>& audio,
                                                const SessionSwitches& switches, PrimaryStarter primary,
                                                const std::shared_ptr<SessionFilesVoice>& files,
                                                const SessionCarrier& carrier);
  // What every session's files and dictation reach.
  SessionFilesParts files_parts() const;
  media_session::MediaSessionStart start_for(std::shared_ptr<media_session::ReferenceSessionBody> body);

  ReferenceSessionsParts parts_;
  // Built in this order: the injector links itself to the authority, the
  // registry releases held input through the injector.
  std::shared_ptr<input_authority::Authority> authority_;
  std::shared_ptr<input::Injector> injector_;
  std::shared_ptr<session_registry::SessionRegistry> registry_;
  std::shared_ptr<control::authority::VisibleViewers> viewers_ = std::make_shared<control::authority::VisibleViewers>();
  // The host's one source of the "wd" reads: every session's queries run
  // over the same snapshot of the displays and windows.
  std::shared_ptr<control::authority::WebDataSource> webdata_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_link_report_us_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> last_audio_write_us_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // One key-frame gate for every session's requests: two viewers asking
  // together get one key of the primary they share.
  std::shared_ptr<control::KeyframeRequestGate> keyframes_ = std::make_shared<control::KeyframeRequestGate>();
  // The capture's chains (its own registry; none given: one of this host's),
  // where key frames are armed and counted.
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_;
  std::shared_ptr<adaptive::KeyframeHooks> keys_;
  // The streams viewers open beside the primary, on the same chains.
  std::shared_ptr<HostStreams> streams_;
  media_session::SessionServices services_;
  // Every session's number and its one end line.
  SessionEnds ends_;
  // Relayed sessions that would not end within their teardown bound.
  session_shutdown::StrandedSessions stranded_;
  // The ladder every session's writer forwards: fixed in this host.
  std::pair<platform::runtime::watch::Sender<control::LadderState>,
            platform::runtime::watch::Receiver<control::LadderState>>
      ladder_ = platform::runtime::watch::channel(control::LadderState{});
};

}  // namespace tavric_host::reference_host
