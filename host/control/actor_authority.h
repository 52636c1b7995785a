// The actor-mode control authority's dispatch: what a viewer session's
// control messages become when the host-control actor decides. Stream
// requests ("stream_add", "stream_remove", "stream_swap", "stream_focus",
// "stream_sub", "primary_capture") become session commands whose reply route
// is queued on the control outbox, where the push writer waits for the
// actor's reply and writes it as "stream_ack"; "claim" becomes an intent;
// input becomes pointer batches for the actor's input owner; "window_resize"
// is answered with "window_resize_ack", at most one attempt per 200 ms.
// Anything else goes back to the message loop.
//
//   ActorControl actor(ActorControlParts{.session = handle, .may_act = true, .input = owner});
//   actor.bind_outbox(outbox_tx);                    // from the control task's initialisation
//   Flow f = actor.dispatch(message);                // handled, not_handled, wait or end
//
// Also here: the frame builders the actor's answers use (`framed_json`,
// `stream_ack`, `actor_reply_frame`, `window_resize_ack`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-control/handles/session_handle.h"
#include "host-control/outcome/outcome.h"
#include "host/control/input_classify.h"
#include "host/control/push_writer.h"
#include "host/control_authority/flow.h"
#include "host/input/client_message.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace tavric_host::control::authority {

inline constexpr std::chrono::milliseconds kResizeInterval{200};

// The control channel framing of a JSON text: 4-byte big-endian length, text.
FrameBuf framed_json(std::string_view json);
// {"t":"stream_ack","op":…,"ok":…,"sids":[…],"reason":…}, framed.
FrameBuf stream_ack(std::string_view op, bool ok, std::span<const std::uint32_t> sids, std::string_view reason);
// The actor's reply to a request queued under `operation`, as "stream_ack".
std::expected<FrameBuf, std::string> actor_reply_frame(std::string_view operation,
                                                       const tavric_host_control::outcome::Reply& reply);

// How the input owner ended a window resize.
struct ResizeApplied {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
struct ResizeRefused {
  std::string reason;
};
struct ResizeNotApplied {};
using ResizeOutcome = std::variant<ResizeApplied, ResizeRefused, ResizeNotApplied>;

FrameBuf window_resize_ack(const input::ClientMessage::WindowResize& request, const ResizeOutcome& outcome);

// The actor's input owner as the authority reaches it.
class ActorInputOwner {
 public:
  virtual ~ActorInputOwner() = default;
  // Hands over one batch; resolves once the owner took or refused it.
  virtual platform::runtime::Task<bool> submit_wait_received(std::vector<input::ClientMessage> batch,
                                                             platform::runtime::Instant received_at,
                                                             std::uint32_t target_sid, bool click) = 0;
  // Hands over a batch whose apply outcome comes on `reply`; false when the
  // owner does not accept it.
  virtual platform::runtime::Task<bool> submit_wait(std::vector<input::ClientMessage> batch,
                                                    platform::runtime::oneshot::Sender<ResizeOutcome> reply,
                                                    std::uint32_t target_sid, bool click) = 0;
};

struct ActorControlParts {
  std::shared_ptr<tavric_host_control::handles::SessionHandle> session;
  // The session's `may_act` permission.
  std::function<bool()> may_act = [] { return false; };
  std::shared_ptr<ActorInputOwner> input;  // none: input is dropped
  // Whether the workspace shows stream `sid` of generation `gen` as a display
  // (displays cannot be resized).
  std::function<bool(std::uint32_t sid, std::uint32_t gen)> is_display_row = [](std::uint32_t, std::uint32_t) {
    return false;
  };
};

class ActorControl {
 public:
  explicit ActorControl(ActorControlParts parts) : parts_(std::move(parts)) {}

  void bind_outbox(platform::runtime::mpsc::Sender<SessionFrame> outbox) { outbox_.emplace(std::move(outbox)); }

  Flow dispatch(input::ClientMessage& message);

  // Queues the route of a request under `operation`; the push writer waits
  // for the reply.
  platform::runtime::Task<ControlResult> reply(
      std::string operation,
      std::expected<tavric_host_control::handles::WireReplyRoute, tavric_host_control::handles::RefusedCommand> route);

 private:
  Flow request(std::string op, tavric_host_control::command::SessionCommand command);
  Flow forward_input(input::ClientMessage& message);
  Flow window_resize(const input::ClientMessage::WindowResize& request);
  platform::runtime::Task<ControlResult> queue_frame(FrameBuf frame);

  ActorControlParts parts_;
  std::optional<platform::runtime::mpsc::Sender<SessionFrame>> outbox_;
  std::optional<platform::runtime::Instant> last_resize_;
};

}  // namespace tavric_host::control::authority
