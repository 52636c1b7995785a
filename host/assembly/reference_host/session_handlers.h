// The control loop's handlers of one reference session. The session's own
// owners take what only this host has: its input goes to the injector, its
// clipboard text to the Mac's pasteboard (through the clipboard watch, so it
// does not come back to the viewers), its "audio" wishes to its audio lane,
// its receipts, link reports and key-frame requests to its viewer feedback,
// its "hello" and "caps" to the handshake its primary lane waits on before
// the first picture, its "chroma" (Sharp text) to the switch its primary's
// chroma lane reads, its "camcap" to the session's camera, its "miccap" to
// its microphone, its "dictation" onto the session's dictation queue, its
// "hostcmd" to the Mac's navigation and its "reducemotion" to the Mac's
// reduce-motion setting.
//
// The rest goes to the handlers actor sessions use (control/caps_handlers.h)
// over the session's feedback book, the carrier and the primary chain's
// hints: the rest of "caps" (the data-channel repair wires, the AV1 flag,
// the HEVC vote, the probe and receipt abilities), the eco cap of "hello",
// "chroma_caps", "viewport", "quality_ceiling", "fps_cap", the gamepad
// messages (this host has no virtual-gamepad backend: they are dropped, and
// said so once), "xrlog", "skew", "dc_repair_clock" and "dc_repair" (their
// answers on the session's control outbox).
//
//   auto handlers = std::make_shared<SessionHandlers>(std::move(parts));
//   ...                                     // the session's control is wired
//   handlers->bind(wiring.permissions, wiring.connection_id, outbox);
//
// `bind` comes once, on the control task, before the loop reads its first
// message; until then what needs the session's rights is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/assembly/reference_host/session_camera.h"
#include "host/assembly/reference_host/session_microphone.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/lanes/lane_pump/dc_primary.h"
#include "host/media/carrier/wire_negotiation.h"
#include "host/viewer_control/control/activity_messages.h"
#include "host/viewer_control/control/caps_handlers.h"
#include "host/viewer_control/control/feedback_message.h"
#include "host/viewer_control/control/owners/session_media_owners.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/reference_control/reference_branches.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/dictation/command.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::chain_api {
struct ChainHints;
}  // namespace tavric_host::chain_api

namespace tavric_host::reference_host {

// The session's carrier as the viewer's capabilities reach it: its repair
// wires and probe lanes, its multistream wire (read once "caps" latched it)
// and its kind.
struct SessionMediaCarrier {
  std::shared_ptr<control::owners::CarrierMediaAbilities> abilities;
  std::shared_ptr<carrier::WireNegotiation> wire;
  control::CarrierKind kind = control::CarrierKind::webtransport;
};

// A data-channel carrier as the viewer's "caps" reaches it in this host,
// where the primary's lane may open before the viewer's capabilities come: a
// repair wire that lane already fixed keeps its value (the viewer reads the
// lane at the geometry it opened with), the others take the viewer's wish.
// The probe lanes are the carrier's.
class OpenedFirstRepairWires final : public control::owners::CarrierMediaAbilities {
 public:
  OpenedFirstRepairWires(std::shared_ptr<control::owners::CarrierMediaAbilities> carrier,
                         control::owners::RepairWires wires)
      : carrier_(std::move(carrier)), wires_(std::move(wires)) {}
  void advertise_repair_wire(control::RepairWire wire, bool on) override;
  bool dc_partial_probe_lane() override { return carrier_->dc_partial_probe_lane(); }
  bool wt_single_stream_probe_lane() override { return carrier_->wt_single_stream_probe_lane(); }
  bool wt_frame_probe_lane() override { return carrier_->wt_frame_probe_lane(); }

 private:
  std::shared_ptr<control::owners::CarrierMediaAbilities> carrier_;
  control::owners::RepairWires wires_;
};

struct SessionHandlersParts {
  // None: a session without input.
  std::shared_ptr<control::InputSink> sink;
  std::shared_ptr<lane_pump::audio::AudioCtrl> audio;
  // None: the viewer's clipboard text goes to the sink as input.
  std::shared_ptr<clipboard::Clipboard> clipboard;
  // The viewer feedback the control lane's reports go to, and what keeps
  // the objects it points into alive.
  control::FeedbackContext feedback;
  std::shared_ptr<void> feedback_owner;
  std::shared_ptr<lane_pump::dc_primary::CapsHandshake> handshake;
  // The viewer's Sharp text switch.
  std::function<void(bool on)> chroma;
  platform::runtime::mpsc::Sender<dictation::Command> dictation;
  // The viewer's first "caps" decides the wire: given its multistream flag.
  std::function<void(bool)> latch_wire;
  std::shared_ptr<SessionCamera> camera;
  std::shared_ptr<SessionMicrophone> microphone;
  // The session's feedback book (required), the hints of the chains the
  // viewer's viewport sizes (none: the viewport is dropped) and the carrier
  // (none: no repair wire, no probe lane, no latched wire).
  std::shared_ptr<feedback::SessionFeedback> book;
  std::shared_ptr<chain_api::ChainHints> hints;
  std::optional<SessionMediaCarrier> carrier;
};

class SessionHandlers final : public control::authority::SinkInputHandlers {
 public:
  explicit SessionHandlers(SessionHandlersParts parts);
  SessionHandlers(const SessionHandlers&) = delete;
  SessionHandlers& operator=(const SessionHandlers&) = delete;
  ~SessionHandlers() override;

  // The session's rights and control outbox, once its control is wired: the
  // book's repair answers leave through `outbox` from then on. `cid` names
  // the session in the "xrlog" lines. A second call is ignored.
  void bind(std::shared_ptr<const control::authority::SessionPermissions> permissions, std::uint64_t cid,
            const platform::runtime::mpsc::Sender<control::SessionFrame>& outbox);

  control::Flow dictation(input::ClientMessage& message) override { return activity_.dictation(message); }
  control::Flow host_command(input::ClientMessage& message) override;
  void latch_wire(const input::ClientMessage::Caps& caps) override;
  control::Flow feedback(input::ClientMessage& message) override;
  control::Flow link_feedback(input::ClientMessage& message) override;
  control::Flow input(input::ClientMessage& message) override;
  control::Flow media(input::ClientMessage& message) override;
  control::Flow gamepad(input::ClientMessage& message) override;
  control::Flow xr_log(input::ClientMessage& message) override;
  control::Flow skew(input::ClientMessage& message) override;
  control::Flow repair(input::ClientMessage& message) override;
  void loop_ended() override;

 private:
  // Whether `message` is one this host's own owners take.
  bool own_media(const input::ClientMessage& message);

  SessionHandlersParts parts_;
  control::ActivityMessages activity_;
  control::owners::SessionMediaOwners owners_;
  // The actor sessions' handlers' own state (their caps-seen flags, quality
  // ceiling); the primary lane waits on `parts_.handshake`.
  control::ViewerMediaState state_;
  std::shared_ptr<const control::authority::SessionPermissions> permissions_;
  // From `bind` on.
  std::optional<control::SessionViewerHandlers> shared_;
};

}  // namespace tavric_host::reference_host
