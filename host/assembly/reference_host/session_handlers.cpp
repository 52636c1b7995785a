#include "host/assembly/reference_host/session_handlers.h"

#include <utility>
#include <vector>

#include "host/desktop/mac_nav/mac_nav.h"
#include "host/platform/reduce_motion/reduce_motion.h"
#include "host/viewer_control/control/owners/repair_outbox.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"

namespace tavric_host::reference_host {

namespace {

namespace rt = platform::runtime;
using input::ClientMessage;

control::owners::SessionMediaParts media_parts(const SessionHandlersParts& parts) {
  control::owners::SessionMediaParts media;
  media.book = parts.book;
  if (parts.carrier) media.carrier = parts.carrier->abilities;
  // Sharp text is this host's own switch; the owners never set it.
  media.chroma_control = std::make_shared<std::atomic<bool>>(false);
  // Quality instructions here are issued under no owner generation.
  media.reference_mode = true;
  media.hints = parts.hints;
  return media;
}

}  // namespace

void OpenedFirstRepairWires::advertise_repair_wire(control::RepairWire wire, bool on) {
  const auto& negotiation = wires_[static_cast<std::size_t>(wire)];
  // A wire already fixed would only warn that it cannot change.
  if (negotiation && !negotiation->latched()) negotiation->advertise(on);
}

SessionHandlers::SessionHandlers(SessionHandlersParts parts)
    : SinkInputHandlers(parts.sink),
      parts_(std::move(parts)),
      activity_(control::ActivityContext{.dictation = parts_.dictation}),
      owners_(media_parts(parts_)) {
  parts_.handshake->control_open.store(true, std::memory_order_release);
}

SessionHandlers::~SessionHandlers() = default;

void SessionHandlers::bind(std::shared_ptr<const control::authority::SessionPermissions> permissions, std::uint64_t cid,
                           const rt::mpsc::Sender<control::SessionFrame>& outbox) {
  if (shared_ || !permissions) return;
  permissions_ = std::move(permissions);
  // The book's repair answers (and the skew answers) go out on the
  // session's control outbox, without waiting: a full outbox drops them.
  control::owners::repair_outbox_installer(std::shared_ptr<feedback::CarrierBindings>(
      parts_.book, &parts_.book->carriers()))([tx = outbox](std::vector<std::uint8_t> frame) {
    return tx.try_send(control::notice_item(std::type_identity<control::SessionFrame>{}, std::move(frame))).has_value();
  });
  control::ViewerHandlersContext ctx;
  if (parts_.carrier) {
    ctx.wire = parts_.carrier->wire.get();
    ctx.carrier = parts_.carrier->kind;
  }
  ctx.owners = &owners_;
  ctx.state = &state_;
  ctx.permissions = permissions_.get();
  // As the loop asks `may_act` in this mode: no controller is required of
  // the session, whose registry entry the permissions know.
  ctx.controller_required = false;
  ctx.session_id = 0;
  ctx.feedback_book = &parts_.feedback;
  ctx.now_us = parts_.feedback.now_us;
  ctx.activity.cid = cid;
  shared_.emplace(std::move(ctx));
}

control::Flow SessionHandlers::host_command(ClientMessage& message) {
  // The loop gives it here only while the session may act.
  if (const auto* command = message.get_if<ClientMessage::HostCmd>()) mac_nav::run(command->cmd);
  return control::Flow::handled();
}

void SessionHandlers::latch_wire(const ClientMessage::Caps& caps) {
  if (parts_.latch_wire) parts_.latch_wire(caps.multistream);
}

control::Flow SessionHandlers::feedback(ClientMessage& message) {
  (void)control::read_feedback_message(parts_.feedback, std::move(message), "control lane");
  return control::Flow::handled();
}

control::Flow SessionHandlers::link_feedback(ClientMessage& message) {
  if (shared_) return shared_->link_feedback(message);
  (void)control::read_feedback_message(parts_.feedback, std::move(message), "control lane");
  return control::Flow::handled();
}

control::Flow SessionHandlers::input(ClientMessage& message) {
  if (const auto* text = message.get_if<ClientMessage::Clipboard>(); text && parts_.clipboard) {
    parts_.clipboard->on_viewer_clipboard(text->text);
    return control::Flow::handled();
  }
  return SinkInputHandlers::input(message);
}

bool SessionHandlers::own_media(const ClientMessage& message) {
  if (const auto* audio = message.get_if<ClientMessage::Audio>()) {
    parts_.audio->apply(audio->on, audio->kbps);
  } else if (const auto* camera = message.get_if<ClientMessage::CameraCapture>()) {
    if (parts_.camera) parts_.camera->on_camcap(*camera);
  } else if (const auto* mic = message.get_if<ClientMessage::MicCapture>()) {
    if (parts_.microphone) parts_.microphone->on_miccap(*mic);
  } else if (const auto* motion = message.get_if<ClientMessage::ReduceMotion>()) {
    // The loop gives it here only while the session may act.
    reduce_motion::set(motion->on);
    TAVRIC_INFO("tavric_host::reference_host", "control: reduce motion", {"on", motion->on});
  } else if (const auto* chroma = message.get_if<ClientMessage::Chroma>()) {
    if (parts_.chroma) parts_.chroma(chroma->on);
    TAVRIC_INFO("tavric_host::reference_host", "control: chroma stream", {"on", chroma->on});
  } else {
    return false;
  }
  return true;
}

control::Flow SessionHandlers::media(ClientMessage& message) {
  if (own_media(message)) return control::Flow::handled();
  if (const auto* hello = message.get_if<ClientMessage::Hello>()) {
    // The promise first: a lane that sees the hello also sees it.
    if (hello->caps_pending) parts_.handshake->caps_promised.store(true, std::memory_order_release);
    parts_.handshake->hello_received.store(true, std::memory_order_release);
  }
  // "caps": its abilities are in place before the primary lane sees caps.
  control::Flow flow = shared_ ? shared_->media(message) : control::Flow::handled();
  if (message.get_if<ClientMessage::Caps>()) parts_.handshake->caps_received.store(true, std::memory_order_release);
  return flow;
}

control::Flow SessionHandlers::gamepad(ClientMessage& message) {
  return shared_ ? shared_->gamepad(message) : control::Flow::handled();
}

control::Flow SessionHandlers::xr_log(ClientMessage& message) {
  return shared_ ? shared_->xr_log(message) : control::Flow::handled();
}

control::Flow SessionHandlers::skew(ClientMessage& message) {
  return shared_ ? shared_->skew(message) : control::Flow::handled();
}

control::Flow SessionHandlers::repair(ClientMessage& message) {
  return shared_ ? shared_->repair(message) : control::Flow::handled();
}

void SessionHandlers::loop_ended() {
  // The pending repair answers and the HEVC vote end with the loop.
  if (shared_) shared_->loop_ended();
  parts_.handshake->control_closed.store(true, std::memory_order_release);
}

}  // namespace tavric_host::reference_host
