// The control message loop: the receiving half of a viewer session's control
// channel. It reads length-prefixed JSON frames from the control stream,
// limits their rate, decodes each into one `ClientMessage`, filters what a
// console-only viewer may send, and hands each message to the session's
// control authority; what the authority gives back goes to the loop's
// handlers (message_handlers.h), one family per entry.
//
//   LoopContext ctx{.cid = cid, .permissions = &perms, .rate = &rate, .handlers = &handlers};
//   ControlResult r = co_await run_message_loop(std::move(reader), authority, ctx);
//
// Success means the viewer's stream ended (or a read on it failed); an error
// is a reason of the host's to end the session's control: a length outside
// 1..65536, a handler's or the authority's error, a refused capability
// commit. Messages are handled one at a time in arrival order; while a
// handler waits no further frame is read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/media/carrier/lane_io.h"
#include "host/viewer_control/control/control_frame.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/message_handlers.h"
#include "host/viewer_control/control_authority/authority.h"
#include "host/viewer_control/control_authority/permissions.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::control_liveness {
class Lease;
}  // namespace tavric_host::control_liveness

namespace tavric_host::control {

using authority::ControlError;
using authority::ControlResult;

// What the control task hands the loop. Pointers are borrowed for the loop's
// life; `permissions`, `rate` and `handlers` are required.
struct LoopContext {
  std::uint64_t cid = 0;
  const authority::SessionPermissions* permissions = nullptr;
  // The session's registration: the arguments of `may_act`.
  bool controller_required = false;
  std::uint64_t session_id = 0;
  // The control liveness lease: in use for this session, and enabled.
  bool lease_in_use = false;
  bool lease_enabled = false;
  authority::SharedFlag liveness_ready{};
  // The session's lease: "control_ready" and "control_pong" go to it instead
  // of the handlers' liveness entries.
  const control_liveness::Lease* lease = nullptr;
  ControlRate* rate = nullptr;
  MessageHandlers* handlers = nullptr;
};

// Whether a console-only viewer may send the message.
bool console_message(const ClientMessage& message);

// The error that ends the loop on a length outside 1..65536.
ControlError length_out_of_range(std::uint32_t length);

// The per-frame steps that need no waiting: rate limit, decode, console
// filter, the messages handled before the authority, and the loop's own
// handling of what the authority gives back.
class FrameSteps {
 public:
  explicit FrameSteps(const LoopContext& ctx) : ctx_(ctx) {}

  // Rate limit and decode; nothing when the frame is dropped (counted and
  // logged) or undecodable (logged), or when a console-only viewer may not
  // send it.
  std::optional<ClientMessage> admit(std::span<const std::uint8_t> payload);
  // The messages handled before the authority; true when `message` was one.
  bool before_authority(const ClientMessage& message);
  // What the loop does with a message the authority gave back.
  Flow own(ClientMessage& message);

  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  bool may_act() const { return ctx_.permissions->may_act(ctx_.controller_required, ctx_.session_id); }

  LoopContext ctx_;
  std::uint64_t dropped_ = 0;
  std::optional<platform::runtime::Instant> video_logged_;
};

// One session's loop state over an authority.
template <authority::ControlAuthority A>
class MessageLoop {
 public:
  MessageLoop(A& authority, const LoopContext& ctx) : authority_(authority), steps_(ctx), handlers_(*ctx.handlers) {}

  // Everything after a whole frame has been read.
  Flow on_frame(std::span<const std::uint8_t> payload) {
    std::optional<ClientMessage> message = steps_.admit(payload);
    if (!message || steps_.before_authority(*message)) return Flow::handled();
    Flow decided = authority_.dispatch(*message);
    if (decided.kind() != Flow::Kind::not_handled) return decided;
    if (message->index() == caps_index) return commit_caps(*message);
    return steps_.own(*message);
  }

  std::uint64_t dropped() const noexcept { return steps_.dropped(); }
  MessageHandlers& handlers() noexcept { return handlers_; }

 private:
  static constexpr std::size_t caps_index = 18;

  // "caps": the wire is latched, the authority commits the capabilities,
  // and only a commit that went through lets them take effect.
  Flow commit_caps(ClientMessage& caps) {
    handlers_.latch_wire(*caps.get_if<ClientMessage::Caps>());
    Flow committed = authority_.capability_latched(caps);
    switch (committed.kind()) {
      case Flow::Kind::end: return committed;
      case Flow::Kind::wait: return Flow::wait(apply_after(committed.take_task(), &handlers_, std::move(caps)));
      case Flow::Kind::handled:
      case Flow::Kind::not_handled: break;
    }
    return handlers_.media(caps);
  }

  static platform::runtime::Task<ControlResult> apply_after(platform::runtime::Task<ControlResult> commit,
                                                            MessageHandlers* handlers, ClientMessage caps) {
    ControlResult committed = co_await std::move(commit);
    if (!committed) co_return committed;
    Flow applied = handlers->media(caps);
    switch (applied.kind()) {
      case Flow::Kind::end: co_return std::unexpected(applied.error());
      case Flow::Kind::wait: co_return co_await applied.take_task();
      case Flow::Kind::handled:
      case Flow::Kind::not_handled: break;
    }
    co_return ControlResult{};
  }

  A& authority_;
  FrameSteps steps_;
  MessageHandlers& handlers_;
};

namespace internal_loop {

enum class ReadEnd : std::uint8_t { full, ended };

// Fills `buffer` whole; `error` says why it could not.
template <carrier::LaneReader R>
platform::runtime::Task<ReadEnd> read_exact(R& reader, std::span<std::uint8_t> buffer, std::string& error) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await reader.read(buffer.subspan(done));
    if (!n) {
      error = n.error().text;
      co_return ReadEnd::ended;
    }
    if (*n == 0) {
      error = "early eof";
      co_return ReadEnd::ended;
    }
    done += *n;
  }
  co_return ReadEnd::full;
}

void log_ended_awaiting_length(std::uint64_t cid, const std::string& error);
void log_ended_mid_frame(std::uint64_t cid, std::uint32_t len, const std::string& error);

}  // namespace internal_loop

// Runs the loop until the stream ends or the host ends it.
template <carrier::LaneReader R, authority::ControlAuthority A>
platform::runtime::Task<ControlResult> run_message_loop(R reader, A& authority, LoopContext ctx) {
  MessageLoop<A> loop(authority, ctx);
  // Calls `loop_ended` on every exit, cancellation included.
  struct EndGuard {
    MessageHandlers& handlers;
    explicit EndGuard(MessageHandlers& h) : handlers(h) {}
    EndGuard(const EndGuard&) = delete;
    EndGuard& operator=(const EndGuard&) = delete;
    ~EndGuard() { handlers.loop_ended(); }
  } end_guard(*ctx.handlers);

  std::array<std::uint8_t, kControlLengthBytes> head{};
  // Grows to the largest frame seen and is reused, so a steady stream of
  // frames allocates nothing per frame.
  std::vector<std::uint8_t> payload;
  std::string error;
  for (;;) {
    if (co_await internal_loop::read_exact(reader, std::span<std::uint8_t>(head), error) ==
        internal_loop::ReadEnd::ended) {
      internal_loop::log_ended_awaiting_length(ctx.cid, error);
      co_return ControlResult{};
    }
    const std::uint32_t length = read_control_length(head);
    if (!control_length_in_range(length)) co_return std::unexpected(length_out_of_range(length));
    payload.resize(length);
    if (co_await internal_loop::read_exact(reader, std::span<std::uint8_t>(payload), error) ==
        internal_loop::ReadEnd::ended) {
      internal_loop::log_ended_mid_frame(ctx.cid, length, error);
      co_return ControlResult{};
    }
    Flow flow = loop.on_frame(payload);
    switch (flow.kind()) {
      case Flow::Kind::handled:
      case Flow::Kind::not_handled: break;
      case Flow::Kind::end: co_return std::unexpected(flow.error());
      case Flow::Kind::wait: {
        ControlResult waited = co_await flow.take_task();
        if (!waited) co_return waited;
        break;
      }
    }
  }
}

}  // namespace tavric_host::control
