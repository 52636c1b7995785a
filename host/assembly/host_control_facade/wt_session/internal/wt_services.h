// The parts of one viewer session that its root activates: what the carrier
// gives the session (lane forwarders, the feedback book, the control loop),
// the owner's direct admission through the actor and the session's monitor.
// The same services run a "wt" session and a data-channel one
// (`SessionCarrier`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-control/runtime/admission.h"
#include "host-control/runtime/host_runtime.h"
#include "host/assembly/host_control_facade/desktop_watches.h"
#include "host/assembly/host_control_facade/host_context.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/desktop/actor_input/owner.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/lanes/egress_adapter/native_video.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/lanes/stream_supervisor/dc_recovery_factory.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/policy/native_googcc_root/activation.h"
#include "host/policy/tier_select/av1_ring.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "host/sessions/actor_session/admission.h"
#include "host/sessions/actor_session/display_wake.h"
#include "host/sessions/session_data/session_data.h"
#include "host/sessions/session_root_adapter/direct_start.h"
#include "host/sessions/session_root_adapter/registration.h"
#include "host/sessions/session_root_adapter/root_activation.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/control_authority/actor_permissions.h"
#include "host/viewer_control/control_authority/session_guards.h"
#include "host/viewer_control/role_adapter/role_adapter.h"
#include "host/viewer_control/webdata/reader.h"
#include "host/viewer_feedback/feedback/recovery_modes.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "platform/runtime/notify.h"

namespace tavric_host::chain_ladder {
class ChainLadderTable;
}  // namespace tavric_host::chain_ladder

namespace tavric_host::host_control_facade::wt_session::internal {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;
namespace ss = stream_supervisor;
namespace cw = carrier_web_wt;
namespace handles = tavric_host_control::handles;
namespace ids = tavric_host_control::ids;

// Starts one lane forwarder per delivered stream on the session's carrier:
// the stream's base lane with the production lane loop over the session's
// feedback book (on a data-channel carrier, a "video-N" lane).
class WtForwarders final : public ss::ForwarderFactory {
 public:
  // `viewer` is the session's record of the viewer's hello and caps, which a
  // data-channel lane waits for before it opens.
  // `next_physical_lane`: the host's counter of physical data-channel
  // lanes, whose recovery services take their incarnation from it; none:
  // a counter of the session's own. `capture_chains`: the host's capture
  // chains its chroma lanes run on; none: a registry of the lanes' own.
  WtForwarders(const SessionCarrier& carrier, std::shared_ptr<feedback::SessionFeedback> book,
               std::shared_ptr<const control::ViewerMediaState> viewer,
               std::shared_ptr<std::atomic<std::uint64_t>> next_physical_lane = nullptr,
               std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains = nullptr);
  rt::Task<ss::Result> start(ss::ForwarderStart start) override;

 private:
  std::shared_ptr<const cw::WebWtCarrier> wt_;
  DcCarrier dc_;
  std::shared_ptr<feedback::SessionFeedback> book_;
  std::shared_ptr<const control::ViewerMediaState> viewer_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_physical_lane_;
  std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains_;
};

// What one session's services take beside the host context: its carrier,
// ids and rates, and what the serving options give each session.
struct SessionInputs {
  SessionCarrier carrier;
  std::uint64_t identity = 0;
  std::uint64_t connection = 0;
  std::uint32_t base_bps = 0;
  std::uint32_t fps = 0;
  // The display held awake while the session is active; none: not held.
  std::shared_ptr<actor_session::DisplayWake> display;
  // The host's count of active sessions the session is in while it lives;
  // none: not counted.
  std::shared_ptr<actor_session::ActiveSessions> active;
  // The desktop watches the push writer serves; none: not served.
  std::shared_ptr<const DesktopWatches> desktop;
  // The host's answers for the estimator's cut before a recovery key: a
  // stream's producer is a software encoder; its chain's recovery budget
  // lets a cut run now. None: no cut before a key.
  std::function<bool(std::uint32_t sid)> software_producer;
  std::function<bool(std::uint32_t sid, std::uint64_t now_us)> recovery_budget;
  // The chains' bitrate ladders the session's hub reads its chains' targets
  // (and the viewer's eco caps) from; none: no chain targets, no eco caps.
  chain_ladder::ChainLadders ladders;
  // The host's chain ladder table (behind `ladders`), whose source plans a
  // data-channel session's link estimator serves; none: no plan is served.
  std::shared_ptr<chain_ladder::ChainLadderTable> ladder_table;
  // The native RTP video service of a session that negotiated the native
  // path: stream 0 is then sent on its track; none: on the carrier.
  std::shared_ptr<egress_adapter::NativeVideo> native_video;
  // The activation of that path's own congestion controller when it runs
  // under one: the session's link estimator is then the native policy
  // runner; none: the link tick.
  std::shared_ptr<native_googcc_root::Activation> native_activation;
  // That session's presentation ledger: the control task offers the
  // viewer its receipt protocol (the capability first), answers its
  // presentation messages and sends the protocol's own; none: no receipts.
  std::shared_ptr<native_present::NativePresentation> native_presentation;
  // The key-frame gate the host's sessions share; by default one of the
  // session's own.
  std::shared_ptr<control::KeyframeRequestGate> keyframes = std::make_shared<control::KeyframeRequestGate>();
  // A remote viewer's grant in the principal registry, which narrows what
  // the actor decided for it (`permissions`); none: the owner on the local
  // network, who holds every permission the actor gives.
  std::optional<control::authority::RemoteBinding> remote;
  control::authority::PermissionSet permissions{true, true, true, true};
  // The host's web-data reads behind "wd"; none: reads answer 500.
  std::shared_ptr<webdata::WebData> webdata;
  // The host's virtual microphone and camera; none: not served.
  std::shared_ptr<VirtualDevices> devices;
  // The files the Mac shares; none: nothing is shared.
  std::shared_ptr<file_transfer::ShareOut> shares;
};

// The session's data as its carrier is attached: the feedback book and the
// audio control bound both ways and to the carrier, the ladder watch, and
// the session's receivers of the host's desktop watches (when it has them).
session_data::SessionData start_session_data(const HostContext& host, const SessionInputs& in);
// `host` with a registry of the session's own when it was given no capture chains.
HostContext with_capture_chains(HostContext host);

class WtServices final : public sra::SessionServices {
 public:
  WtServices(HostContext host, SessionInputs in)
      : host_(with_capture_chains(std::move(host))), in_(std::move(in)), data_(start_session_data(host_, in_)) {}

  // Keeps `stop`, the session's, for the waits of `complete_egress`.
  egress_adapter::EgressAttachment egress_attachment(std::shared_ptr<ss::StopSignal> stop) override;
  // Builds the activated session (role registration, forwarding, the active
  // count, the display-wake hold) and holds it in the root's role-forwarding
  // child.
  std::optional<rt::JoinHandle<bool>> take_lanes(handles::ActivatedSession& session) override;
  // A remote viewer of a host that grants device access.
  bool console_only(const handles::ActivatedSession&) override {
    return in_.remote && in_.remote->authz && in_.remote->authz->device_access_host();
  }
  std::shared_ptr<feedback::SessionFeedback> feedback() override { return book_; }
  // Tells the viewer over the feedback book's control outbox that another
  // native viewer took its session over.
  std::shared_ptr<sra::SessionEndAnnouncer> announcer() override;
  // The session's ladder watch, which its writer forwards to the viewer.
  const std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>>& ladder() const noexcept {
    return data_.ladder_tx;
  }
  // The activated session's projections (its role, subscriptions, feedback
  // eligibility and quality decision), the hub's allocator slot and
  // `policy_installed`.
  QualityInputs quality_inputs() override;
  // The session's link estimator over its feedback book, its ladder topped at
  // the budget's base rate (the session's own when the budget has none);
  // none when neither gives a rate.
  std::optional<Estimator> estimator(actor_quality::Budget budget) override;
  // The primary's chroma configuration (its lane opens only on a
  // single-stream wire; its wait for the viewer's caps ends at the stop
  // `egress_attachment` was given), and the native video service when the
  // session has one.
  void complete_egress(egress_adapter::EgressCoordinator& coordinator) override;
  rt::Task<control::authority::ControlResult> run_control(
      handles::ActivatedSession session, std::shared_ptr<control_liveness::Retirement> retirement) override;

  const SessionCarrier& carrier() const noexcept { return in_.carrier; }
  // The session's audio lane control, bound to its feedback hub both ways.
  const std::shared_ptr<lane_pump::audio::AudioCtrl>& audio() const noexcept { return audio_; }
  // Woken each time the actor's quality decision is installed for the
  // session. Not the hub's own notify: the hub holds the policy state, which
  // must not hold the hub in turn.
  const std::shared_ptr<rt::Notify>& policy_installed() const noexcept { return policy_installed_; }

 private:
  HostContext host_;
  SessionInputs in_;
  session_data::SessionData data_;
  std::shared_ptr<feedback::SessionFeedback> book_ = data_.feedback;
  std::shared_ptr<lane_pump::audio::AudioCtrl> audio_ = data_.audio;
  std::shared_ptr<rt::Notify> policy_installed_ = std::make_shared<rt::Notify>();
  // The viewer's hello and caps as the control loop records them, shared
  // with the session's forwarders.
  std::shared_ptr<control::ViewerMediaState> viewer_ = std::make_shared<control::ViewerMediaState>();
  // The primary's chroma lane flows while the viewer's "chroma" switch is on
  // (set by the control loop) and the link estimator permits it by rate.
  // Permitted from the start, as the base runs at its start rung from the
  // start: a still screen's first chroma key goes with the first picture,
  // not after the estimator's first publishing pass, which rewrites the
  // permit by the rate condition (and clears it when start-up promotion arms).
  std::shared_ptr<std::atomic<bool>> chroma_live_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> chroma_permit_ = std::make_shared<std::atomic<bool>>(true);
  bool lanes_taken_ = false;
  // The session's stop, from its egress attachment.
  std::shared_ptr<ss::StopSignal> stop_;
  // The role the session holds and its projections, once activated.
  std::optional<role_adapter::RoleReceiver> role_;
  std::optional<tavric_host_control::runtime::LaneReceivers> lanes_;
};

// The session's audio child, encoding what `bus` carries at the settings of
// `ctrl` until the root's stop: on a WebTransport session, its audio lane;
// on a data-channel session, the peer connection's native Opus track (fed
// through the carrier's track sender), or nothing (`NotServed`) when the
// carrier has no track. A data-channel session never opens a lane for audio.
sra::TransportSetup::AudioStarter audio_starter(SessionCarrier carrier,
                                                std::shared_ptr<lane_pump::audio::AudioCtrl> ctrl,
                                                audio_source::AudioBus& bus);
// The same over a shared bus, which the audio child holds while it runs.
sra::TransportSetup::AudioStarter audio_starter(SessionCarrier carrier,
                                                std::shared_ptr<lane_pump::audio::AudioCtrl> ctrl,
                                                std::shared_ptr<audio_source::AudioBus> bus);

// The owner signed in on the local network, admitted directly with every
// permission. The actor registers the session's root when it admits it; the
// root then waits for the actor's commit on the activation route.
class OwnerAdmission final : public sra::DirectAdmission {
 public:
  OwnerAdmission(actor_session::LocalOwner owner, handles::AdmissionHandle admissions, role_adapter::RoleAdapter roles)
      : owner_(std::move(owner)), admissions_(std::move(admissions)), roles_(std::move(roles)) {}
  rt::Task<std::expected<sra::Admitted, std::string>> direct_with_startup(
      std::optional<tavric_host_control::command::SessionStartup> startup) override;

 private:
  actor_session::LocalOwner owner_;
  handles::AdmissionHandle admissions_;
  role_adapter::RoleAdapter roles_;
};

// An admission the actor gave, as the session's root takes it: the session
// its revocation handle names, and its monitor run every 10 s beside the
// root; an error when the admission names no session.
std::expected<sra::Admitted, std::string> root_admitted(actor_session::Admitted admitted);

// "NotDelivered", "RefusedAtRuntime".
std::string refusal_text(const handles::AdmissionRefusal& refusal);

}  // namespace tavric_host::host_control_facade::wt_session::internal
