// What the control loop of one viewer session hands the viewer's messages to:
// the session's feedback hub behind the key-request book (key-frame
// requests, link feedback, receipts), the media owners behind the
// capability and preference handlers ("caps", "viewport", "fps_cap",
// "chroma", ...), the carrier's multistream wire that "caps" latches, and
// the role the push writer announces.
//
//   auto owners = std::make_shared<WtControlOwners>(carrier, hub, cid, keyframes);
//   branches.handlers = wt_handlers(owners, permissions);
//   auto forward = rt::spawn(forward_roles(role, std::move(role_tx)));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/assembly/host_control_facade/wt_session/internal/session_carrier.h"
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control/owners/session_feedback_book.h"
#include "host/viewer_control/control/owners/session_media_owners.h"
#include "host/viewer_control/control/push_workspace.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/dictation/command.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_feedback/actor_quality/quality.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}

namespace tavric_host::host_control_facade::wt_session::internal {

// The session's microphone on the host's sink, as its capture guard uses it.
class SessionMicSink final : public control::MicSink {
 public:
  explicit SessionMicSink(mic_sink::Sink& sink) : mic_(sink) {}
  std::uint64_t begin_capture() override { return mic_.begin_capture(); }
  void end_capture() override { mic_.end_capture(); }
  // One datagram the unreliable-lane reader forwarded under `generation`.
  void push(std::span<const std::uint8_t> datagram, std::uint64_t generation) { mic_.push(datagram, generation); }

 private:
  mic_sink::SessionMicrophone mic_;
};

// One session's owners, shared by its control loop's handlers for the loop's
// life. Key-frame requests go through the hub's key-request book: under the
// actor (its recovery hook attached by the egress coordinator) they become
// recovery evidence that arms the stream's key on its chain.
struct WtControlOwners {
  // `state` is shared with the session's forwarders (which wait for the
  // viewer's caps); none: the owners keep their own. `chroma_live` is the
  // flag the viewer's "chroma" switch sets, shared with the chroma lane;
  // none: the owners keep their own. `capture_chains` is the host's capture
  // chains the viewer's key requests of other streams arm and its viewport
  // sizes; none: a registry of the owners' own.
  WtControlOwners(SessionCarrier carrier, std::shared_ptr<feedback::SessionFeedback> hub, std::uint64_t session_id,
                  std::shared_ptr<control::KeyframeRequestGate> keyframes,
                  std::shared_ptr<lane_pump::audio::AudioCtrl> audio = nullptr,
                  std::shared_ptr<control::ViewerMediaState> state = nullptr,
                  std::shared_ptr<VirtualDevices> devices = nullptr,
                  std::shared_ptr<std::atomic<bool>> chroma_live = nullptr,
                  std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains = nullptr);
  WtControlOwners(const WtControlOwners&) = delete;
  WtControlOwners& operator=(const WtControlOwners&) = delete;

  SessionCarrier carrier;
  std::shared_ptr<feedback::SessionFeedback> hub;
  std::uint64_t session_id;
  // The key-frame gate the host's sessions share.
  std::shared_ptr<control::KeyframeRequestGate> keyframes;
  std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains;
  control::owners::SessionFeedbackBook book;
  control::owners::RegistryKeyframes secondary;
  control::owners::SessionMediaOwners media;
  std::shared_ptr<control::ViewerMediaState> state;
  // Raised by a key-frame request of stream 0; shared with the authority.
  std::shared_ptr<std::atomic<bool>> seen_visible = std::make_shared<std::atomic<bool>>(false);
  control::FeedbackContext feedback;
  // The host's virtual microphone and camera; none: not served.
  std::shared_ptr<VirtualDevices> devices;
  // With devices: the session's microphone; the generation its capture
  // guard sets is the one the unreliable-lane reader forwards under.
  std::shared_ptr<SessionMicSink> mic;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A native session's presentation ledger, as the handlers and the
  // unreliable lane reach it; none: presentation messages are ignored.
  std::shared_ptr<control::NativePresentation> native;

  void install_native(std::shared_ptr<control::NativePresentation> presentation) {
    native = std::move(presentation);
    feedback.native = native.get();
  }
};

// The session's unreliable lane: feedback datagrams to its feedback book,
// microphone packets to its microphone (dropped without one).
std::shared_ptr<control::UnreliableSink> unreliable_sink(const std::shared_ptr<WtControlOwners>& owners);

// How the session answers the viewer's "logout": the push writer's
// logout_ok signal, and the grant a remote session's logout revokes (none:
// the owner on the local network, acknowledged at once).
struct SessionLogout {
  control::LogoutSlot slot;
  std::optional<control::LogoutBinding> binding;
};

// The loop's handlers over `owners`, which they keep alive; "dictation"
// goes onto `dictation`, the session's dictation queue; "logout" is
// answered as `logout` says (without a slot it is ignored).
std::shared_ptr<control::MessageHandlers> wt_handlers(
    std::shared_ptr<WtControlOwners> owners, std::shared_ptr<const control::authority::SessionPermissions> permissions,
    std::optional<platform::runtime::mpsc::Sender<dictation::Command>> dictation = std::nullopt,
    SessionLogout logout = {});

// The push writer's role: the role adapter's (role, epoch) for the session.
control::RoleValue role_value(const role_adapter::RoleState& state);

// Forwards every later role of the session to the push writer's watch until
// either side goes away.
platform::runtime::Task<void> forward_roles(role_adapter::RoleReceiver role,
                                            platform::runtime::watch::Sender<control::RoleValue> writer);

// The session allocator's policy slot, bound through the hub (so the hub's
// requested focus follows the policy) and keyed in the process-wide
// allocation registry.
class HubAllocatorSlot final : public actor_quality::AllocatorSlot {
 public:
  explicit HubAllocatorSlot(std::shared_ptr<feedback::SessionFeedback> hub) : hub_(std::move(hub)) {}
  std::expected<std::uint64_t, std::string> bind(std::shared_ptr<const ladder_alloc::PolicyState> policy) override;
  void forget(std::uint64_t key) override;

 private:
  std::shared_ptr<feedback::SessionFeedback> hub_;
};

}  // namespace tavric_host::host_control_facade::wt_session::internal
