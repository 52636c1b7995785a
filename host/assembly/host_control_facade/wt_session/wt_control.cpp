#include "host/assembly/host_control_facade/wt_session/internal/wt_control.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/desktop/cam_extension/cam_extension.h"
#include "host/desktop/mac_nav/mac_nav.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/viewer_control/control/caps_handlers.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/control/owners/desktop_switches.h"
#include "host/viewer_control/control/unreliable_feedback.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::host_control_facade::wt_session::internal {

namespace {

namespace owners = control::owners;
namespace cw = carrier_web_wt;

// The desktop's switches, with the viewer's audio requests going to the
// session's audio lane control and its camera to the host's camera intake.
class SessionSwitches final : public owners::LocalMediaSwitches {
 public:
  SessionSwitches(std::shared_ptr<lane_pump::audio::AudioCtrl> audio, std::shared_ptr<VirtualDevices> devices)
      : audio_(std::move(audio)), devices_(std::move(devices)) {}
  // A session that ends with its camera on ends the camera: the Mac's
  // applications would otherwise see its last picture for ever.
  ~SessionSwitches() override {
    if (devices_ && camera_on_) devices_->camera.end_camera();
  }
  SessionSwitches(const SessionSwitches&) = delete;
  SessionSwitches& operator=(const SessionSwitches&) = delete;
  void apply_audio(bool on, std::uint32_t kbps) override {
    if (audio_) audio_->apply(on, kbps);
  }
  void enable_camera() override {
    desktop_.enable_camera();
    camera_on_ = true;
    if (devices_) devices_->camera.enable();
    // The extension that shows the camera to the Mac's applications is activated on the first camera.
    cam_extension::ensure_camera_extension_activated();
  }
  void end_camera() override {
    desktop_.end_camera();
    camera_on_ = false;
    if (devices_) devices_->camera.end_camera();
  }
  void set_reduce_motion(bool on) override { desktop_.set_reduce_motion(on); }

 private:
  std::shared_ptr<lane_pump::audio::AudioCtrl> audio_;
  std::shared_ptr<VirtualDevices> devices_;
  // Set by this session's "camcap" on, cleared by its off (the control loop's
  // thread only).
  bool camera_on_ = false;
  owners::DesktopSwitches desktop_;
};

// What the handlers ask of the session's carrier: its probe lanes and, on
// a data-channel carrier, the chunk repair wires "caps" advertises.
std::shared_ptr<owners::CarrierMediaAbilities> carrier_abilities(const SessionCarrier& carrier) {
  if (const auto* dc = std::get_if<DcCarrier>(&carrier)) {
    return std::make_shared<owners::CarrierAbilitiesOf<carrier_web_dc::WebRtcCarrier>>(
        carrier::SharedCarrier<carrier_web_dc::WebRtcCarrier>(*dc), (*dc)->repair_wires());
  }
  const auto& wt = std::get<cw::WebWtCarrier>(carrier);
  return std::make_shared<owners::CarrierAbilitiesOf<cw::WebWtCarrier>>(
      carrier::SharedCarrier<cw::WebWtCarrier>(std::make_shared<const cw::WebWtCarrier>(wt)));
}

owners::SessionMediaParts media_parts(const SessionCarrier& carrier, std::shared_ptr<feedback::SessionFeedback> hub,
                                      std::shared_ptr<lane_pump::audio::AudioCtrl> audio,
                                      std::shared_ptr<VirtualDevices> devices,
                                      std::shared_ptr<std::atomic<bool>> chroma_live,
                                      capture_mac::chain::ChainRegistry& chains) {
  owners::SessionMediaParts parts;
  parts.book = std::move(hub);
  parts.carrier = carrier_abilities(carrier);
  parts.chroma_control = chroma_live ? std::move(chroma_live) : std::make_shared<std::atomic<bool>>(false);
  // The controller's "reducemotion" writes the desktop's setting; "audio"
  // sets the session's audio lane.
  parts.switches = std::make_shared<SessionSwitches>(std::move(audio), std::move(devices));
  // The registry's chains share the primary's hints, so the viewport sizes
  // every display's capture.
  parts.hints = chains.primary_chain()->shared_hints();
  return parts;
}

// The session's own handlers, with the owners they point into kept alive.
class WtViewerHandlers final : public control::SessionViewerHandlers {
 public:
  WtViewerHandlers(std::shared_ptr<WtControlOwners> owners,
                   std::shared_ptr<const control::authority::SessionPermissions> permissions,
                   std::optional<platform::runtime::mpsc::Sender<dictation::Command>> dictation, SessionLogout logout)
      : SessionViewerHandlers(context(*owners, *permissions, std::move(dictation))),
        owners_(std::move(owners)),
        permissions_(std::move(permissions)),
        logout_(std::move(logout)) {}

  // The viewer signs out: the loop reads on once the logout is answered (or
  // found unanswerable), so the acknowledgement goes out before what the
  // viewer sends next is handled.
  control::Flow logout(control::ClientMessage& /*message*/) override {
    if (!logout_.slot) return control::Flow::handled();
    return control::Flow::wait(answer_logout(logout_.binding, logout_.slot));
  }

 private:
  static platform::runtime::Task<control::authority::ControlResult> answer_logout(
      std::optional<control::LogoutBinding> binding, control::LogoutSlot slot) {
    co_await control::handle_logout(std::move(binding), std::move(slot));
    co_return control::authority::ControlResult{};
  }

  static control::ViewerHandlersContext context(
      WtControlOwners& o, const control::authority::SessionPermissions& permissions,
      std::optional<platform::runtime::mpsc::Sender<dictation::Command>> dictation) {
    control::ViewerHandlersContext ctx;
    ctx.activity.dictation = std::move(dictation);
    if (const auto* dc = std::get_if<DcCarrier>(&o.carrier)) {
      // The data-channel carrier takes the viewer's multistream flag as it
      // is (only its byte-pipe lanes cannot carry the envelope). `dc` points
      // into the owners these handlers keep.
      ctx.wire = &(*dc)->wire_negotiation();
      ctx.negotiate_multistream = [dc](bool viewer) { (*dc)->negotiate_multistream(viewer); };
      ctx.carrier = control::CarrierKind::webrtc;
    } else {
      const auto& wt = std::get<cw::WebWtCarrier>(o.carrier);
      ctx.wire = &wt.wire_negotiation();
      ctx.carrier_multistream = wt.multistream_allowed();
      ctx.carrier = control::CarrierKind::webtransport;
    }
    // The owner's session is no reference-mode registry entry: the latch
    // tells only its feedback book.
    ctx.latch_hooks = owners::book_latch_hooks(o.hub);
    ctx.owners = &o.media;
    ctx.state = o.state.get();
    ctx.permissions = &permissions;
    ctx.session_id = o.session_id;
    ctx.feedback_book = &o.feedback;
    ctx.seen_visible = o.seen_visible;
    ctx.keyframes = o.keyframes.get();
    ctx.now_us = [] { return media_core::frame::wallclock_us(); };
    ctx.mic = o.mic.get();
    ctx.mic_generation = o.mic_generation;
    ctx.host_command = [](std::string_view cmd) { mac_nav::run(cmd); };
    return ctx;
  }

  std::shared_ptr<WtControlOwners> owners_;
  std::shared_ptr<const control::authority::SessionPermissions> permissions_;
  SessionLogout logout_;
};

}  // namespace

WtControlOwners::WtControlOwners(SessionCarrier carrier_in, std::shared_ptr<feedback::SessionFeedback> hub_in,
                                 std::uint64_t session, std::shared_ptr<control::KeyframeRequestGate> gate,
                                 std::shared_ptr<lane_pump::audio::AudioCtrl> audio,
                                 std::shared_ptr<control::ViewerMediaState> state_in,
                                 std::shared_ptr<VirtualDevices> devices_in,
                                 std::shared_ptr<std::atomic<bool>> chroma_live,
                                 std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains_in)
    : carrier(std::move(carrier_in)),
      hub(std::move(hub_in)),
      session_id(session),
      keyframes(gate ? std::move(gate) : std::make_shared<control::KeyframeRequestGate>()),
      capture_chains(capture_chains_in ? std::move(capture_chains_in) : capture_mac::chain::ChainRegistry::make()),
      book(owners::FeedbackBookParts{.hub = hub, .chain = owners::chain_recovery_facts(hub->context().fact_sinks)}),
      secondary(std::make_shared<capture_mac::chain::ForcedKeyRoute>(capture_chains), capture_chains->forced_keys()),
      media(media_parts(carrier, hub, std::move(audio), devices_in, std::move(chroma_live), *capture_chains)),
      state(state_in ? std::move(state_in) : std::make_shared<control::ViewerMediaState>()),
      devices(std::move(devices_in)),
      mic(devices ? std::make_shared<SessionMicSink>(devices->mic) : nullptr) {
  feedback = control::FeedbackContext{.book = &book,
                                      .seen_visible = seen_visible.get(),
                                      .keyframes = keyframes.get(),
                                      .secondary = &secondary,
                                      .now_us = [] { return media_core::frame::wallclock_us(); },
                                      .diag_owner = session};
}

std::shared_ptr<control::UnreliableSink> unreliable_sink(const std::shared_ptr<WtControlOwners>& owners) {
  std::function<void(std::vector<std::uint8_t>, std::uint64_t)> microphone;
  if (owners->mic) {
    microphone = [mic = owners->mic](std::vector<std::uint8_t> packet, std::uint64_t generation) {
      mic->push(packet, generation);
    };
  }
  return std::make_shared<control::FeedbackLaneSink>(
      control::FeedbackLaneParts{.book = std::shared_ptr<control::FeedbackBook>(owners, &owners->book),
                                 .seen_visible = owners->seen_visible,
                                 .keyframes = owners->keyframes,
                                 .secondary = std::shared_ptr<control::SecondaryKeyframes>(owners, &owners->secondary),
                                 .native = owners->native,
                                 .diag_owner = owners->session_id,
                                 .microphone = std::move(microphone)});
}

std::shared_ptr<control::MessageHandlers> wt_handlers(
    std::shared_ptr<WtControlOwners> owners, std::shared_ptr<const control::authority::SessionPermissions> permissions,
    std::optional<platform::runtime::mpsc::Sender<dictation::Command>> dictation, SessionLogout logout) {
  return std::make_shared<WtViewerHandlers>(std::move(owners), std::move(permissions), std::move(dictation),
                                            std::move(logout));
}

control::RoleValue role_value(const role_adapter::RoleState& state) {
  return control::RoleValue{
      state.role == role_adapter::Role::controller ? control::Role::controller : control::Role::rider, state.epoch};
}

platform::runtime::Task<void> forward_roles(role_adapter::RoleReceiver role,
                                            platform::runtime::watch::Sender<control::RoleValue> writer) {
  for (;;) {
    // A named awaitable: g++ 12 mishandles temporaries in a co_await operand.
    auto changed = role.changed();
    const auto moved = co_await std::move(changed);
    if (!moved) co_return;  // the role adapter closed the session's channel
    const control::RoleValue next = role_value(*role.borrow_and_update());
    if (!writer.send(next)) co_return;  // the writer is gone
  }
}

std::expected<std::uint64_t, std::string> HubAllocatorSlot::bind(
    std::shared_ptr<const ladder_alloc::PolicyState> policy) {
  if (!hub_->quality_requests().attach_policy(std::move(policy))) {
    return std::unexpected(std::string("allocator policy already bound"));
  }
  return hub_->quality_requests().allocator()->id();
}

void HubAllocatorSlot::forget(std::uint64_t key) {
  // The registry the session's allocator publishes into: the host's.
  hub_->quality_requests().allocations()->forget(key);
}

}  // namespace tavric_host::host_control_facade::wt_session::internal
