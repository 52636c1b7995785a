#include "host/control/caps_handlers.h"

#include "platform/log/log.h"

namespace tavric_host::control {

SessionViewerHandlers::SessionViewerHandlers(ViewerHandlersContext ctx) : ctx_(std::move(ctx)) {
  if (ctx_.mic != nullptr && ctx_.mic_generation) {
    mic_.emplace(ctx_.mic_generation, *ctx_.mic);
  }
}

bool SessionViewerHandlers::may_configure_media() const {
  return ctx_.permissions->may_configure_media(ctx_.controller_required, ctx_.session_id);
}

bool SessionViewerHandlers::may_act() const {
  return ctx_.permissions->may_act(ctx_.controller_required, ctx_.session_id);
}

void SessionViewerHandlers::latch_wire(const ClientMessage::Caps& caps) {
  if (ctx_.wire != nullptr) {
    adopt_negotiated_wire(*ctx_.wire, ctx_.carrier_multistream, caps.multistream, ctx_.registry_session,
                          ctx_.latch_hooks);
  }
}

Flow SessionViewerHandlers::media(ClientMessage& message) {
  if (const auto* caps = message.get_if<ClientMessage::Caps>()) {
    apply_caps(*caps, *ctx_.state);
    return Flow::handled();
  }
  if (const auto* hello = message.get_if<ClientMessage::Hello>()) {
    apply_hello(*hello, ctx_.state->handshake);
    return Flow::handled();
  }
  if (const auto* ceiling = message.get_if<ClientMessage::SetQualityCeiling>()) {
    if (may_configure_media()) {
      apply_quality_ceiling(ceiling->step, 0, *ctx_.state);
    }
    return Flow::handled();
  }
  if (const auto* mic = message.get_if<ClientMessage::MicCapture>()) {
    if (mic_ && may_act() && ctx_.permissions->may_send_microphone()) {
      mic_->set(mic->on);
    }
    TAVRIC_DEBUG("tavric_host::control", "control: mic capture", {"on", mic->on});
    return Flow::handled();
  }
  return Flow::handled();
}

Flow SessionViewerHandlers::feedback(ClientMessage& message) {
  const auto* request = message.get_if<ClientMessage::RequestKeyframe>();
  if (request == nullptr || ctx_.keyframes == nullptr || !ctx_.now_us) {
    return Flow::handled();
  }
  if (request->sid == 0 && ctx_.seen_visible) {
    request_primary_keyframe(*ctx_.keyframes, *ctx_.seen_visible, ctx_.now_us());
  }
  return Flow::handled();
}

void SessionViewerHandlers::loop_ended() {
  if (mic_) {
    mic_->set(false);
  }
}

}  // namespace tavric_host::control
