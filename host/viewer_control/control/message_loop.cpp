/*
 * Takes one received payload through the rate limit, the decoder and the console-only filter, in
 * that order, and sorts what survives by the message's declaration index. Liveness messages and
 * video progress are consumed before the session's authority sees them. Whatever the authority
 * gives back is matched to a handler family, and the controller-only kinds are gated there.
 * Nothing here suspends: a handler that has to wait says so in the Flow it returns, and the loop
 * awaits it. The drop count and the time of the last video report live in FrameSteps, so they are
 * per session.
 */
#include "host/viewer_control/control/message_loop.h"

#include <bit>
#include <chrono>
#include <string_view>
#include <variant>

#include "host/viewer_control/control/lease.h"
#include "host/viewer_control/input/decode.h"
#include "platform/log/log.h"
#include "strict-json/error.h"

namespace tavric_host::control {

namespace rt = platform::runtime;

namespace {

constexpr std::string_view kTarget = "tavric_host::control";

// Declaration indices of the kinds the loop itself names.
enum Index : std::size_t {
  // These numbers are compared with message.index(), so they must follow the order in which
  // ClientMessage declares its kinds.
  kControlReady = 0,
  kControlPong = 1,
  kSupportVideo = 2,
  kPointerMove = 3,
  kPointerButton = 5,
  kPointerClick = 6,
  kPointerAxis = 7,
  kRequestKeyframe = 11,
  kLinkFeedback = 14,
  kDcRepair = 16,
  kDcProbeReceipt = 24,
  kDcMediaReceipt = 25,
};

// Kinds a console-only viewer may always send.
constexpr std::array<std::string_view, 15> kConsoleAlways = {
    "control_ready", "control_pong", "support_video", "key", "mods",   "claim", "dc_repair_clock", "caps",
    "viewport",      "hello",        "vis",           "ka",  "logout", "text",  "kbd_layout"};

// Matches by tag instead of by number, so the list above does not depend on declaration order. An
// index past the tag table is refused.
constexpr bool console_always(std::size_t index) {
  if (index >= input::client_message_tags.size()) return false;
  for (std::string_view tag : kConsoleAlways) {
    if (input::client_message_tags[index] == tag) return true;
  }
  return false;
}

constexpr bool console_primary_only(std::size_t index) {
  switch (index) {
    case kPointerMove:
    case kPointerButton:
    case kPointerClick:
    case kPointerAxis:
    case kRequestKeyframe:
    case kLinkFeedback:
    case kDcRepair:
    case kDcProbeReceipt:
    case kDcMediaReceipt: return true;
    default: return false;
  }
}

template <typename K>
constexpr bool has_sid = requires(const K& k) {
  k.sid;
};

// The message's stream selector; 0 when absent.
std::uint32_t stream_of(const ClientMessage& message) {
  return std::visit(
      [](const auto& kind) -> std::uint32_t {
        // The branch must be resolved at compile time, because kind.sid does not compile for a
        // kind without that member.
        if constexpr (has_sid<std::remove_cvref_t<decltype(kind)>>) {
          return kind.sid;
        } else {
          // A kind without a selector counts as being on the primary stream.
          return 0;
        }
      },
      message.value());
}

}  // namespace

// Indices that no range or case names, such as 13 or 47, fall through to ignored.
HandlerFamily handler_family(std::size_t index) {
  if (index <= kSupportVideo) return HandlerFamily::before_authority;
  if (index >= 3 && index <= 9) return HandlerFamily::input;
  if (index == 10 || index == 11 || (index >= 20 && index <= 32)) return HandlerFamily::feedback;
  switch (index) {
    case 14: return HandlerFamily::link_feedback;
    case 15:
    case 16: return HandlerFamily::repair;
    case 17:
    case 18:
    case 19:
    case 33:
    case 34:
    case 38:
    case 40:
    case 41:
    case 42:
    case 43:
    case 44: return HandlerFamily::media;
    case 37:
    case 52:
    case 53:
    case 54:
    case 61:
    case 70: return HandlerFamily::input;
    case 39: return HandlerFamily::dictation;
    case 48: return HandlerFamily::logout;
    case 49: return HandlerFamily::host_command;
    case 55:
    case 56:
    case 57: return HandlerFamily::gamepad;
    case 58: return HandlerFamily::xr_log;
    case 71: return HandlerFamily::skew;
    case 12:
    case 45:
    case 46:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69: return HandlerFamily::authority_only;
    default: return HandlerFamily::ignored;
  }
}

// A pointer move with sid 2 is refused, while one with sid 0 or no sid passes; a kind in neither
// list is refused whatever its stream.
bool console_message(const ClientMessage& message) {
  const std::size_t index = message.index();
  if (console_always(index)) return true;
  if (console_primary_only(index)) return stream_of(message) == 0;
  return false;
}

ControlError length_out_of_range(std::uint32_t length) {
  return ControlError{"control message length " + std::to_string(length) + " out of range"};
}

std::optional<ClientMessage> FrameSteps::admit(std::span<const std::uint8_t> payload) {
  // The limit comes before decoding, so a dropped frame costs no parsing.
  if (!ctx_.rate->allow()) {
    ++dropped_;
    // True for 1, 2, 4, 8 and so on, so ten drops give four log lines and a flood cannot fill the
    // log.
    if (std::has_single_bit(dropped_)) {
      TAVRIC_WARN(kTarget, "control lane rate cap exceeded — dropping messages", {"ctrl_dropped", dropped_});
    }
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto decoded = input::decode_client_message(text);
  // A bad payload costs the viewer that one frame and the session goes on. An unknown tag is not
  // an error here: it decodes and travels on.
  if (!decoded) {
    TAVRIC_DEBUG(kTarget, "control: undecodable message",
                 {"category", strict_json::error::category_name(decoded.error().category())});
    return std::nullopt;
  }
  // Asked again for each message and refused without a log line; the frame has already used up its
  // rate allowance.
  if (ctx_.permissions->console_only() && !console_message(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

// True means consumed, even where nothing was done, and on_frame then skips the authority.
bool FrameSteps::before_authority(const ClientMessage& message) {
  switch (message.index()) {
    case kControlReady: {
      if (!ctx_.lease_in_use || !ctx_.lease_enabled) return true;
      const auto& ready = *message.get_if<ClientMessage::ControlReady>();
      const bool accepted = ctx_.lease != nullptr ? ctx_.lease->ready(ready.version, ready.binding)
                                                  : ctx_.handlers->liveness_ready(ready);
      // The flag is set here but not cleared. The release store lets a thread that reads it with
      // acquire also see what was written before it.
      if (accepted && ctx_.liveness_ready) ctx_.liveness_ready->store(true, std::memory_order_release);
      return true;
    }
    case kControlPong: {
      // Whether or not the lease is in use; the answer is not used.
      const auto& pong = *message.get_if<ClientMessage::ControlPong>();
      if (ctx_.lease != nullptr) {
        (void)ctx_.lease->pong(pong.binding, pong.id);
      } else {
        ctx_.handlers->liveness_pong(pong);
      }
      return true;
    }
    case kSupportVideo: {
      if (!ctx_.permissions->may_receive_video()) return true;
      const rt::Instant now = rt::now();
      // Exactly one second after the last report is late enough. A suppressed report leaves the
      // stored time alone, so steady traffic cannot postpone the next one.
      if (video_logged_ && now - *video_logged_ < std::chrono::seconds(1)) return true;
      video_logged_ = now;
      ctx_.handlers->support_video(*message.get_if<ClientMessage::SupportVideo>());
      return true;
    }
    default: return false;
  }
}

Flow FrameSteps::own(ClientMessage& message) {
  MessageHandlers& h = *ctx_.handlers;
  switch (handler_family(message.index())) {
    // A viewer that may not act has its input dropped silently; handled keeps the session running.
    case HandlerFamily::input: return may_act() ? h.input(message) : Flow::handled();
    case HandlerFamily::feedback: return h.feedback(message);
    case HandlerFamily::link_feedback: return h.link_feedback(message);
    case HandlerFamily::repair: return h.repair(message);
    case HandlerFamily::media:
      // The reduce-motion switch changes the Mac for everyone: the controller's only, as host commands are.
      if (message.is<ClientMessage::ReduceMotion>() && !may_act()) return Flow::handled();
      return h.media(message);
    case HandlerFamily::dictation: return h.dictation(message);
    case HandlerFamily::logout: return h.logout(message);
    case HandlerFamily::host_command: return may_act() ? h.host_command(message) : Flow::handled();
    case HandlerFamily::gamepad: return h.gamepad(message);
    case HandlerFamily::xr_log: return h.xr_log(message);
    case HandlerFamily::skew: return h.skew(message);
    // None of these three has work left here, so they finish without a handler call.
    case HandlerFamily::before_authority:
    case HandlerFamily::ignored:
    case HandlerFamily::authority_only: return Flow::handled();
  }
  return Flow::handled();
}

namespace internal_loop {

void log_ended_awaiting_length(std::uint64_t cid, const std::string& error) {
  TAVRIC_INFO(kTarget, "control recv: stream ended awaiting frame length", {"cid", cid}, {"error", error});
}

// The logged len is the announced length, not the number of bytes that arrived.
void log_ended_mid_frame(std::uint64_t cid, std::uint32_t len, const std::string& error) {
  TAVRIC_INFO(kTarget, "control recv: stream ended mid-frame", {"cid", cid}, {"len", len}, {"error", error});
}

}  // namespace internal_loop

}  // namespace tavric_host::control
