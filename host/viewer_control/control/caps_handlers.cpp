/*
 * Applies each viewer message the loop hands over to the session state, the media owners or a
 * helper object, and answers that it was handled even when it was refused or had no target.
 * Permissions are asked again for every message, so a change of control takes effect with the next
 * one. The loop has to call `latch_wire` before it passes the same caps to `media`, and
 * `loop_ended` once at the end. `state` must be set, and so must `permissions` for the messages
 * that are checked against it.
 */
#include "host/viewer_control/control/caps_handlers.h"

#include <algorithm>
#include <chrono>

#include "host/capture/time_code_strip/time_code_strip.h"
#include "platform/log/log.h"

namespace tavric_host::control {

namespace {
constexpr std::string_view kPrefsTarget = "tavric_host::control";

// Fills in a missing id and keeps one that was set: with session 42, a `cid` of 0 becomes 42 and a
// `cid` of 7 stays 7.
ActivityContext with_cid(ActivityContext activity, std::uint64_t session_id) {
  if (activity.cid == 0) activity.cid = session_id;
  return activity;
}
}  // namespace

// The later initializers read `ctx_`, not the parameter, which has been moved from by then. This
// works because `ctx_` is declared ahead of `pads_` and `activity_` in the class, so keep that
// order.
SessionViewerHandlers::SessionViewerHandlers(ViewerHandlersContext ctx)
    : ctx_(std::move(ctx)), pads_(ctx_.session_id), activity_(with_cid(ctx_.activity, ctx_.session_id)) {
  // The guard needs both the sink and the shared generation. With either absent `mic_` stays empty
  // and a microphone message is logged without effect.
  if (ctx_.mic != nullptr && ctx_.mic_generation) {
    mic_.emplace(ctx_.mic_generation, *ctx_.mic);
  }
  // Without a book or permissions `repairs_` stays empty, and repair, repair clock and skew
  // messages are ignored.
  if (ctx_.feedback_book != nullptr && ctx_.feedback_book->book != nullptr && ctx_.permissions != nullptr) {
    repairs_.emplace(ctx_.feedback_book->book, ctx_.permissions);
  }
}

bool SessionViewerHandlers::may_configure_media() const {
  return ctx_.permissions->may_configure_media(ctx_.controller_required, ctx_.session_id);
}

bool SessionViewerHandlers::may_act() const {
  return ctx_.permissions->may_act(ctx_.controller_required, ctx_.session_id);
}

void SessionViewerHandlers::latch_wire(const ClientMessage::Caps& caps) {
  if (ctx_.wire == nullptr) return;
  if (ctx_.negotiate_multistream) {
    // The callback has already advertised on the wire, so the latching half alone follows. Going
    // through `adopt_negotiated_wire` would advertise a second time, with `carrier_multistream` in
    // place of the carrier's own conditions.
    ctx_.negotiate_multistream(caps.multistream);
    latch_negotiated_wire(*ctx_.wire, ctx_.registry_session, ctx_.latch_hooks);
    return;
  }
  adopt_negotiated_wire(*ctx_.wire, ctx_.carrier_multistream, caps.multistream, ctx_.registry_session,
                        ctx_.latch_hooks);
}

void SessionViewerHandlers::caps(const ClientMessage::Caps& caps) {
  ViewerMediaOwners* owners = ctx_.owners;
  if (owners != nullptr && ctx_.carrier == CarrierKind::webrtc) {
    advertise_repair_wires(caps, ctx_.permissions->may_receive_video(), *owners);
  }
  // Stored directly instead of through `apply_caps`, which would also raise caps seen before the
  // owners below have been updated.
  ctx_.state->viewer_av1.store(caps.av1, std::memory_order_release);
  if (owners != nullptr) {
    // One vote per viewer: the previous one goes before the new one counts.
    release_hevc();
    hevc_registration_ = owners->register_hevc_viewer(caps.hevc);
    owners->set_viewer_hevc(caps.hevc);
    owners->set_viewer_av1(caps.av1);
    // A missing wire or one not yet decided counts as single-stream.
    const bool latched = ctx_.wire != nullptr && ctx_.wire->latched().value_or(false);
    apply_probe_abilities(caps, ctx_.carrier, latched, *owners);
  }
  mark_caps_seen(caps, ctx_.state->handshake);
}

void SessionViewerHandlers::chroma_caps(const ClientMessage::ChromaCaps& vote, ViewerMediaOwners& owners) {
  const auto lanes = owners.live_lanes();
  // The stream and epoch must match a live lane as a pair. If stream 0 now runs in epoch 5, a vote
  // for epoch 4 is dropped without a log line.
  if (std::find(lanes.begin(), lanes.end(), std::pair{vote.sid, vote.epoch}) == lanes.end()) return;
  const std::optional<std::uint64_t> offer = owners.chroma_hevc_offer(vote.sid, vote.w, vote.h);
  // A vote answers one particular offer for this size. When the current offer differs or there is
  // none, the vote is stale and must not count for the new one.
  if (!offer || *offer != vote.offer) return;
  if (owners.set_chroma_vote(vote.sid, vote.epoch, vote.rev, vote.w, vote.h, *offer, vote.hevc)) {
    TAVRIC_INFO(kPrefsTarget, "control: chroma HEVC vote", {"sid", vote.sid}, {"epoch", vote.epoch}, {"w", vote.w},
                {"h", vote.h}, {"offer", vote.offer}, {"hevc", vote.hevc});
  }
}

void SessionViewerHandlers::camera(const ClientMessage::CameraCapture& camera, ViewerMediaOwners& owners) {
  // The viewer that turned the camera on may always turn it off: one that just lost control (or the right)
  // stops only after the fact, and the Mac's applications would otherwise keep showing its last picture.
  const bool ends_own = !camera.on && camera_on_;
  // Turning the camera on takes both rights, and so does an off from a viewer that has no camera
  // of its own running. A second off in a row is therefore checked again, because the first
  // cleared `camera_on_`.
  if (!ends_own && (!may_act() || !ctx_.permissions->may_send_camera())) {
    TAVRIC_DEBUG(kPrefsTarget, "control: camera capture refused (not permitted)", {"on", camera.on});
    return;
  }
  if (camera.on) {
    owners.enable_camera();
    camera_on_ = true;
  }
  TAVRIC_INFO(kPrefsTarget, "control: camera capture", {"on", camera.on}, {"codec", camera.codec});
  if (!camera.on) {
    owners.end_camera();
    camera_on_ = false;
  }
}

// True means the message type belongs here, not that it took effect: a viewport refused for lack
// of rights still answers true.
bool SessionViewerHandlers::preference(const ClientMessage& message, ViewerMediaOwners& owners) {
  if (const auto* vote = message.get_if<ClientMessage::ChromaCaps>()) {
    chroma_caps(*vote, owners);
  } else if (const auto* viewport = message.get_if<ClientMessage::Viewport>()) {
    if (may_configure_media()) {
      owners.set_viewport_mode(viewport->w, viewport->h, viewport->adaptive, viewport->fit);
      TAVRIC_INFO(kPrefsTarget, "control: viewport", {"w", viewport->w}, {"h", viewport->h},
                  {"adaptive", viewport->adaptive}, {"fit", viewport->fit});
    }
  } else if (const auto* fps = message.get_if<ClientMessage::FpsCap>()) {
    if (may_configure_media()) {
      const bool accepted = owners.request_eco_fps_cap(fps->fps);
      TAVRIC_INFO(kPrefsTarget, "control: eco fps cap requested", {"fps", fps->fps}, {"accepted", accepted});
    }
  } else if (const auto* chroma = message.get_if<ClientMessage::Chroma>()) {
    owners.set_chroma_control(chroma->on);
    TAVRIC_INFO(kPrefsTarget, "control: chroma stream", {"on", chroma->on});
  } else if (const auto* audio = message.get_if<ClientMessage::Audio>()) {
    // A viewer without the audio right is treated as asking for off, so the owners are still told.
    // The log line shows this effective value, not the requested one.
    const bool effective = audio->on && ctx_.permissions->may_receive_audio();
    owners.apply_audio(effective, audio->kbps);
    TAVRIC_DEBUG(kPrefsTarget, "control: audio", {"on", effective}, {"kbps", audio->kbps});
  } else if (const auto* camera_capture = message.get_if<ClientMessage::CameraCapture>()) {
    camera(*camera_capture, owners);
  } else if (const auto* motion = message.get_if<ClientMessage::ReduceMotion>()) {
    if (may_act()) {
      owners.set_reduce_motion(motion->on);
      TAVRIC_INFO(kPrefsTarget, "control: reduce motion", {"on", motion->on});
    }
  } else {
    return false;
  }
  return true;
}

Flow SessionViewerHandlers::media(ClientMessage& message) {
  if (const auto* caps_message = message.get_if<ClientMessage::Caps>()) {
    caps(*caps_message);
    return Flow::handled();
  }
  if (const auto* hello = message.get_if<ClientMessage::Hello>()) {
    apply_hello(*hello, ctx_.state->handshake);
    // The handshake flags above are set for any viewer, but the frame rate cap in the same hello
    // needs an owner and the right to configure media.
    if (hello->fps_cap && ctx_.owners != nullptr && may_configure_media()) {
      ctx_.owners->set_focused_eco_fps_cap(*hello->fps_cap);
    }
    return Flow::handled();
  }
  if (const auto* ceiling = message.get_if<ClientMessage::SetQualityCeiling>()) {
    if (may_configure_media()) {
      // Without owners the generation is 0, which matters just for the log line.
      const std::uint64_t owner_gen = ctx_.owners != nullptr ? ctx_.owners->note_quality_issued() : 0;
      // The ceiling is stored before the policy is woken below, so the woken policy finds the new
      // step.
      apply_quality_ceiling(ceiling->step, owner_gen, *ctx_.state);
      // Under an actor the allocation policy is the actor's to wake.
      if (ctx_.owners != nullptr && !ctx_.owners->actor_linked()) ctx_.owners->wake_allocation_policy();
    }
    return Flow::handled();
  }
  if (const auto* mic = message.get_if<ClientMessage::MicCapture>()) {
    // Off is always taken: it ends this session's own capture only, and a viewer that lost control stops
    // only after the fact.
    if (mic_ && (!mic->on || (may_act() && ctx_.permissions->may_send_microphone()))) {
      mic_->set(mic->on);
    }
    // Logs what was asked, so the line appears for a refused request too.
    TAVRIC_DEBUG(kPrefsTarget, "control: mic capture", {"on", mic->on});
    return Flow::handled();
  }
  if (ctx_.owners != nullptr) preference(message, *ctx_.owners);
  return Flow::handled();
}

Flow SessionViewerHandlers::feedback(ClientMessage& message) {
  // With a book, all feedback goes to it and the outcome is not looked at. Without one, a
  // key-frame request for stream 0 is the one message with an effect here, and it passes the
  // `keyframes` gate.
  if (ctx_.feedback_book != nullptr) {
    read_feedback_message(*ctx_.feedback_book, std::move(message), "control lane");
    return Flow::handled();
  }
  const auto* request = message.get_if<ClientMessage::RequestKeyframe>();
  if (request == nullptr || ctx_.keyframes == nullptr || !ctx_.now_us) {
    return Flow::handled();
  }
  if (request->sid == 0 && ctx_.seen_visible) {
    request_primary_keyframe(*ctx_.keyframes, *ctx_.seen_visible, ctx_.now_us());
  }
  return Flow::handled();
}

Flow SessionViewerHandlers::link_feedback(ClientMessage& message) {
  // Reports the book did not apply are not counted, so they do not shift the thinning.
  if (ctx_.feedback_book != nullptr && read_feedback_message(*ctx_.feedback_book, std::move(message), "control lane")) {
    // Thinned: the 1st, 9th, 17th, ... applied report.
    if (++applied_link_feedback_ % 8 == 1) {
      TAVRIC_INFO(kPrefsTarget, "link feedback", {"reliable_applied", applied_link_feedback_});
    }
  }
  return Flow::handled();
}

Flow SessionViewerHandlers::gamepad(ClientMessage& message) {
  // The permission is handed over as a value with every message, and a missing manager is passed
  // on as null. What to do in either case is decided in `pads_`.
  pads_.take(message, may_act(), ctx_.gamepads);
  return Flow::handled();
}

Flow SessionViewerHandlers::repair(ClientMessage& message) {
  if (const auto* request = message.get_if<ClientMessage::DcRepair>(); request != nullptr && repairs_) {
    repairs_->handle(*request);
  } else if (const auto* ask = message.get_if<ClientMessage::DcRepairClock>(); ask != nullptr && repairs_) {
    repairs_->clock(*ask);
  }
  return Flow::handled();
}

Flow SessionViewerHandlers::host_command(ClientMessage& message) {
  // There is no permission check here. This handler relies on the loop having admitted the
  // message, so another caller would have to ask `may_act` itself.
  if (const auto* command = message.get_if<ClientMessage::HostCmd>(); command != nullptr && ctx_.host_command) {
    ctx_.host_command(command->cmd);
  }
  return Flow::handled();
}

Flow SessionViewerHandlers::skew(ClientMessage& message) {
  // The probe measures the clock behind the time-code strip; without the
  // strip there is nothing to measure and the probe is ignored.
  if (!time_code_strip::enabled()) return Flow::handled();
  if (const auto* probe = message.get_if<ClientMessage::Skew>(); probe != nullptr && repairs_) {
    std::uint64_t now_us = 0;
    if (ctx_.now_us) {
      now_us = ctx_.now_us();
    } else {
      // The fallback must be the system clock, since `now_us` is defined as wall time and a steady
      // clock has no fixed relation to it.
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      now_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    }
    repairs_->skew(*probe, now_us);
  }
  return Flow::handled();
}

// Resetting the registration makes a second call do nothing, so caps and the loop's end can both
// call this without withdrawing a vote twice.
void SessionViewerHandlers::release_hevc() {
  if (hevc_registration_ && ctx_.owners != nullptr) {
    ctx_.owners->deregister_hevc_viewer(*hevc_registration_);
  }
  hevc_registration_.reset();
}

// The HEVC vote is withdrawn here and not by a destructor, so skipping this call would leave it
// registered with the owners. The microphone guard would still end its capture when destroyed.
void SessionViewerHandlers::loop_ended() {
  if (repairs_) repairs_->end();
  if (mic_) {
    mic_->set(false);
  }
  release_hevc();
}

}  // namespace tavric_host::control
