// The message loop's handlers for what the viewer says about itself and for
// its key-frame requests, over the session's shared state and its media
// owners (media_owners.h): "caps" (the wire latch, the repair wires, the AV1
// flag, the HEVC vote, the probe and receipt abilities, caps seen), "hello",
// "chroma_caps", "viewport", "quality_ceiling", "fps_cap", "chroma",
// "audio", "miccap", "camcap", "reducemotion", "request_keyframe" for a
// session without a recovery actor, the gamepad messages
// (gamepad_messages.h), and reference-mode input, "dictation" and "xrlog"
// (activity_messages.h). None answers the viewer.
//
//   SessionViewerHandlers handlers(ctx);
//   LoopContext loop{..., .handlers = &handlers};
//
// Without owners (`ctx.owners` null) only the session's own state changes;
// the messages that need an owner are taken and ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/media/carrier/wire_negotiation.h"
#include "host/viewer_control/control/activity_messages.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/gamepad_messages.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control/repair_answers.h"
#include "host/viewer_control/control_authority/permissions.h"

namespace tavric_host::control {

struct ViewerHandlersContext {
  // The carrier's wire negotiation, and whether the carrier can carry the
  // multistream wire at all.
  carrier::WireNegotiation* wire = nullptr;
  bool carrier_multistream = false;
  // When set, the carrier advertises the viewer's multistream flag itself
  // (the data-channel carrier's `negotiate_multistream`, which has its own
  // conditions) and `carrier_multistream` is not used.
  std::function<void(bool viewer_multistream)> negotiate_multistream;
  std::optional<std::uint64_t> registry_session;
  WireLatchHooks latch_hooks;
  CarrierKind carrier = CarrierKind::webtransport;
  // The session's other owners; borrowed for the loop's life.
  ViewerMediaOwners* owners = nullptr;
  ViewerMediaState* state = nullptr;
  const authority::SessionPermissions* permissions = nullptr;
  bool controller_required = false;
  std::uint64_t session_id = 0;
  // Microphone capture; absent: "miccap" is only logged.
  MicSink* mic = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_generation;
  // The session's feedback book and key-frame owners; when set, receipts,
  // link feedback and key-frame requests go through it and the three
  // members below are not used.
  FeedbackContext* feedback_book = nullptr;
  // Raised when the viewer asks for a key frame of stream 0.
  std::shared_ptr<std::atomic<bool>> seen_visible;
  KeyframeRequestGate* keyframes = nullptr;
  // Wall-clock microseconds.
  std::function<std::uint64_t()> now_us;
  // The process's gamepad manager; none on a host without a virtual-gamepad
  // backend, and then gamepad messages are dropped.
  GamepadManager* gamepads = nullptr;
  // Carries out a host command ("hostcmd", already admitted by `may_act`);
  // none: host commands are dropped.
  std::function<void(std::string_view cmd)> host_command;
  // Reference-mode input, the dictation queue and "xrlog" (its `cid` is the
  // session id when left 0).
  ActivityContext activity;
};

class SessionViewerHandlers : public MessageHandlers {
 public:
  explicit SessionViewerHandlers(ViewerHandlersContext ctx);

  void latch_wire(const ClientMessage::Caps& caps) override;
  Flow media(ClientMessage& message) override;
  Flow feedback(ClientMessage& message) override;
  Flow link_feedback(ClientMessage& message) override;
  Flow gamepad(ClientMessage& message) override;
  // "dc_repair" and "dc_repair_clock" through the feedback book
  // (repair_answers.h).
  Flow repair(ClientMessage& message) override;
  // "skew": the host's wall clock back on the control outbox, while the
  // time-code strip is drawn (TAVRIC_TC_STRIP=1); otherwise ignored.
  Flow skew(ClientMessage& message) override;
  // "hostcmd": its command to the context's `host_command`.
  Flow host_command(ClientMessage& message) override;
  Flow input(ClientMessage& message) override { return activity_.input(message); }
  Flow dictation(ClientMessage& message) override { return activity_.dictation(message); }
  Flow xr_log(ClientMessage& message) override { return activity_.xr_log(message); }
  void loop_ended() override;

 private:
  bool may_configure_media() const;
  bool may_act() const;
  void caps(const ClientMessage::Caps& caps);
  // The messages that need an owner; false when `message` is none of them.
  bool preference(const ClientMessage& message, ViewerMediaOwners& owners);
  void chroma_caps(const ClientMessage::ChromaCaps& vote, ViewerMediaOwners& owners);
  void camera(const ClientMessage::CameraCapture& camera, ViewerMediaOwners& owners);
  void release_hevc();

  ViewerHandlersContext ctx_;
  std::optional<MicCaptureGuard> mic_;
  // Whether this viewer's "camcap" turned the camera on (and no "camcap" off ended it since).
  bool camera_on_ = false;
  // This viewer's HEVC vote, from the first "caps" to the loop's end.
  std::optional<std::uint64_t> hevc_registration_;
  // Link feedback the book applied.
  std::uint64_t applied_link_feedback_ = 0;
  GamepadMessages pads_;
  ActivityMessages activity_;
  // With a feedback book and permissions: the viewer's chunk repair requests.
  std::optional<RepairRequests> repairs_;
};

}  // namespace tavric_host::control
