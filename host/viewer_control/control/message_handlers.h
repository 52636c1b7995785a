// The message loop's handlers: one entry per family of viewer messages that
// the control authority gives back to the loop. Each module of the control
// channel (capabilities and media preferences, feedback and receipts, input,
// repair, dictation, ...) plugs in by overriding its family; a family left
// alone ignores its messages. Permission checks the loop makes before a
// family is called are named on the entry.
//
// Every entry answers a `Flow`: `handled` (also for a message ignored or
// refused), `wait` with a task the loop awaits before the next frame, or
// `end` with the reason that ends the loop. A handler is called on the
// session's control task, one message at a time, in arrival order.
#pragma once

#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::control {

using authority::Flow;
using input::ClientMessage;

class MessageHandlers {
 public:
  virtual ~MessageHandlers() = default;

  // "control_ready", only while the liveness lease is in use and enabled;
  // true raises the session's liveness-ready flag.
  virtual bool liveness_ready(const ClientMessage::ControlReady& /*message*/) { return false; }
  // "control_pong", whether or not the lease is in use.
  virtual void liveness_pong(const ClientMessage::ControlPong& /*message*/) {}
  // "support_video", when the session may receive video, at most once a
  // second (the loop thins it).
  virtual void support_video(const ClientMessage::SupportVideo& /*message*/) {}

  // Input the authority gave back ("pmove", "prel", "pbutton", "pclick",
  // "paxis", "key", "mods", "clipboard", "text", "touch", "kbd_layout",
  // "set_display", "set_target_rect"), after `may_act`.
  virtual Flow input(ClientMessage& /*message*/) { return Flow::handled(); }
  // Key-frame requests and the viewer's receipts: "request_chroma_keyframe",
  // "request_keyframe", the "*_receipt" kinds and "native_presented",
  // "native_present_ready", "native_present_report". No permission check.
  virtual Flow feedback(ClientMessage& /*message*/) { return Flow::handled(); }
  // "link_fb".
  virtual Flow link_feedback(ClientMessage& /*message*/) { return Flow::handled(); }
  // "dc_repair_clock", "dc_repair".
  virtual Flow repair(ClientMessage& /*message*/) { return Flow::handled(); }
  // "caps", before the authority commits the viewer's capabilities: latch
  // the carrier's multistream wire, which the commit reports. Nothing else
  // of the capabilities may take effect here: a refused commit ends the loop
  // and must leave them unapplied.
  virtual void latch_wire(const ClientMessage::Caps& /*caps*/) {}
  // Capabilities and media preferences: "quality_ceiling", "caps",
  // "chroma_caps", "viewport", "hello", "audio", "miccap", "camcap",
  // "chroma", "fps_cap", "reducemotion" (after `may_act`). "caps" comes here only once the
  // authority committed it (`capability_latched`); a refusal ends the loop
  // before this entry is called.
  virtual Flow media(ClientMessage& /*message*/) { return Flow::handled(); }
  // "dictation"; a full or closed queue ends the loop.
  virtual Flow dictation(ClientMessage& /*message*/) { return Flow::handled(); }
  // "logout".
  virtual Flow logout(ClientMessage& /*message*/) { return Flow::handled(); }
  // "hostcmd", after `may_act`.
  virtual Flow host_command(ClientMessage& /*message*/) { return Flow::handled(); }
  // "gpad", "gpad_arrive", "gpad_depart".
  virtual Flow gamepad(ClientMessage& /*message*/) { return Flow::handled(); }
  // "xrlog".
  virtual Flow xr_log(ClientMessage& /*message*/) { return Flow::handled(); }
  // "skew".
  virtual Flow skew(ClientMessage& /*message*/) { return Flow::handled(); }

  // The loop ended, whatever the reason, before its result is returned:
  // release what the families hold (microphone capture, repair tasks, ...).
  virtual void loop_ended() {}
};

// The family a message the authority gave back belongs to.
enum class HandlerFamily : std::uint8_t {
  before_authority,  // "control_ready", "control_pong", "support_video"
  input,
  feedback,
  link_feedback,
  repair,
  media,
  dictation,
  logout,
  host_command,
  gamepad,
  xr_log,
  skew,
  ignored,         // "set_capture", "probe_result", "enh_reset", "ka", "refocus", unknown tags, ...
  authority_only,  // "claim", "vis", "stream_vis", "wd", stream requests: never given back
};

HandlerFamily handler_family(std::size_t index);

}  // namespace tavric_host::control
