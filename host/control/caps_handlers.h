// The message loop's handlers for what the viewer says about itself and for
// its key-frame requests, over the session's shared state: "caps" (the wire
// latch, the AV1 flag, caps seen), "hello", "quality_ceiling", "miccap", and
// "request_keyframe" for a session without a recovery actor.
//
//   SessionViewerHandlers handlers(ctx);
//   LoopContext loop{..., .handlers = &handlers};
//
// Messages of these families that need owners this session does not have
// yet (audio, camera, viewport, chroma, receipts) are taken and ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/carrier/wire_negotiation.h"
#include "host/control/caps.h"
#include "host/control/keyframe.h"
#include "host/control/message_handlers.h"
#include "host/control_authority/permissions.h"

namespace tavric_host::control {

struct ViewerHandlersContext {
  // The carrier's wire negotiation, and whether the carrier can carry the
  // multistream wire at all.
  carrier::WireNegotiation* wire = nullptr;
  bool carrier_multistream = false;
  std::optional<std::uint64_t> registry_session;
  WireLatchHooks latch_hooks;
  ViewerMediaState* state = nullptr;
  const authority::SessionPermissions* permissions = nullptr;
  bool controller_required = false;
  std::uint64_t session_id = 0;
  // Microphone capture; absent: "miccap" is only logged.
  MicSink* mic = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> mic_generation;
  // Raised when the viewer asks for a key frame of stream 0.
  std::shared_ptr<std::atomic<bool>> seen_visible;
  KeyframeRequestGate* keyframes = nullptr;
  // Wall-clock microseconds.
  std::function<std::uint64_t()> now_us;
};

class SessionViewerHandlers : public MessageHandlers {
 public:
  explicit SessionViewerHandlers(ViewerHandlersContext ctx);

  void latch_wire(const ClientMessage::Caps& caps) override;
  Flow media(ClientMessage& message) override;
  Flow feedback(ClientMessage& message) override;
  void loop_ended() override;

 private:
  bool may_configure_media() const;
  bool may_act() const;

  ViewerHandlersContext ctx_;
  std::optional<MicCaptureGuard> mic_;
};

}  // namespace tavric_host::control
