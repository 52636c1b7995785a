/*
 * Runs one session's push loop over a byte sink. The opening sends the current value of each
 * source and marks it seen; after that, each pass waits on all open sources at once and handles
 * one event, writing at most one frame. An actor reply taken from the outbox closes the outbox arm
 * until its route resolves, so queued items keep their order while watched values still flow.
 * Sources that close are switched off one by one, and a pass that returns false ends the loop.
 * Permissions are asked again as events arrive, and the stop cause is recorded at the end if the
 * caller wants it.
 */
#include "host/viewer_control/control/push_writer.h"

#include <nlohmann/json.hpp>

#include "host/platform/process_ids/process_ids.h"
#include "host/viewer_control/control/control_frame.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/select.h"

namespace tavric_host::control {
namespace rt = platform::runtime;
namespace {

// The loop's arms, each a small task so a disabled arm costs nothing: a
// disabled branch is never polled, so its body (and the dereference of its
// source) never runs.
template <typename T>
rt::Task<bool> watch_changed(rt::watch::Receiver<T>* rx) {
  // False means the sender is gone. The value is not read here, so the winning case must borrow
  // it, which also marks it seen.
  auto r = co_await rx->changed();
  co_return r.has_value();
}

template <typename T>
rt::Task<std::optional<T>> next_item(rt::mpsc::Receiver<T>* rx) {
  // No await follows the recv, so a taken item is never held across a suspension where losing the
  // select would drop it.
  co_return co_await rx->recv();
}

rt::Task<std::optional<ActorReplyBody>> reply_arrived(rt::oneshot::Receiver<ActorReplyBody>* route) {
  // Awaited through a pointer: the route stays in the writer, so a pass won by another source
  // leaves it usable for the next one.
  auto r = co_await *route;
  if (!r) {
    co_return std::nullopt;
  }
  co_return std::move(*r);
}

rt::Task<bool> logout_signalled(rt::oneshot::Receiver<std::monostate>* rx) {
  // True only for a real signal; a sender dropped without sending gives false, and no logout_ok is
  // written.
  auto r = co_await *rx;
  co_return r.has_value();
}

rt::Task<std::expected<FrameBuf, std::string>> workspace_changed(WorkspacePush* push) {
  co_return co_await push->changed();
}

FrameBuf cursor_frame_of(std::uint8_t shape) { return cursor_frame(shape); }

constexpr std::string_view kTarget = "tavric_host::control";

std::uint64_t micros_since(rt::Instant start) {
  // The cast to unsigned would wrap a negative difference, so the start must be an instant already
  // taken.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - start).count());
}

// Repair-clock lane tracing (TAVRIC_LANE_TRACE, read when a writer starts):
// a few log lines per writer about the repair-clock replies it carries.
class LaneTrace {
 public:
  // With the variable unset all budgets stay zero, so the hooks return early and no frame is
  // parsed. The writer id ties together the log lines of one writer.
  LaneTrace() {
    if (!platform::env::read("TAVRIC_LANE_TRACE").is_set()) {
      return;
    }
    writer_ = process_ids::next();
    dequeue_budget_ = 8;
    actor_wait_budget_ = 8;
    // Bounds the JSON parsing separately from the log lines: 60 unrelated outbox frames leave 4
    // inspections, so at most 4 later repair-clock frames can be logged although 8 are budgeted.
    inspection_budget_ = 64;
  }

  void actor_wait_started() {
    if (actor_wait_budget_ == 0) {
      return;
    }
    --actor_wait_budget_;
    wait_start_ = rt::now();
    TAVRIC_INFO(kTarget, "repair clock actor wait started", {"writer", writer_});
  }

  void actor_wait_completed() {
    // The start is set only within the budget, so a completion line appears only for a wait whose
    // start was logged.
    if (!wait_start_) {
      return;
    }
    TAVRIC_INFO(kTarget, "repair clock actor wait completed", {"writer", writer_},
                {"wait_us", micros_since(*wait_start_)});
    wait_start_.reset();
  }

  // Before an outbox frame is written.
  void inspect(std::span<const std::uint8_t> frame) {
    noted_.reset();
    if (dequeue_budget_ == 0 || inspection_budget_ == 0) {
      return;
    }
    // Spent before the frame is parsed, so frames of other kinds use up inspections too.
    --inspection_budget_;
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the object
    // check below instead of throwing into the writer.
    const nlohmann::json j = nlohmann::json::parse(frame_body(frame), nullptr, false);
    if (!j.is_object()) {
      return;
    }
    const auto t = j.find("t");
    // The string check has to come before get_ref, which throws on a value of another type.
    if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>() != "dc_repair_clock") {
      return;
    }
    --dequeue_budget_;
    // Dumping the value accepts whatever JSON type the member has, and a missing key is logged as
    // null.
    const auto member = [&j](const char* key) { return j.contains(key) ? j.at(key).dump() : std::string("null"); };
    const std::string session = member("session");
    const std::string lane_inc = member("lane_inc");
    const std::string host_now_us = member("host_now_us");
    noted_nonce_ = member("nonce");
    TAVRIC_INFO(kTarget, "repair clock dequeued", {"writer", writer_}, {"session", session}, {"lane_inc", lane_inc},
                {"nonce", noted_nonce_}, {"host_now_us", host_now_us});
    // Taken after the log call, so the reported write time does not include logging the dequeue.
    noted_ = rt::now();
  }

  void written(bool wrote) {
    if (!noted_) {
      return;
    }
    TAVRIC_INFO(kTarget, "repair clock write completed", {"writer", writer_}, {"nonce", noted_nonce_},
                {"write_us", micros_since(*noted_)}, {"wrote", wrote});
    noted_.reset();
  }

 private:
  std::uint64_t writer_ = 0;
  std::uint32_t dequeue_budget_ = 0;
  std::uint32_t actor_wait_budget_ = 0;
  std::uint32_t inspection_budget_ = 0;
  std::optional<rt::Instant> wait_start_;
  std::optional<rt::Instant> noted_;
  std::string noted_nonce_;
};

class Writer {
 public:
  // The workspace flag reads in_, not the moved-from parameter, and relies on in_ being declared
  // before it.
  Writer(ControlSink& sink, PushInputs in)
      : sink_(sink), in_(std::move(in)), workspace_open_(in_.workspace != nullptr) {}

  rt::Task<void> run() {
    const PushPermissions& perms = *in_.permissions;
    if (!perms.is_control_principal()) {
      // Decided once: a later grant does not open these sources.
      in_.clipboard.reset();
      in_.text_focus.reset();
    }
    if (co_await opening()) {
      // Not `while (co_await …)`: g++ 12 mishandles a co_await in a loop condition.
      for (;;) {
        const bool more = co_await pass();
        if (!more) break;
      }
    }
    // A failed write said so in `send`; any other end is a closed source.
    if (in_.end && in_.end->cause == PushEnd::Cause::running) in_.end->cause = PushEnd::Cause::source_closed;
  }

 private:
  // Every frame of the loop goes through here. A failed write records its cause at once; run()
  // later replaces the cause only if it still says running, so the error survives.
  rt::Task<bool> send(std::span<const std::uint8_t> frame) {
    auto r = co_await write_frame(sink_, frame);
    if (!r && in_.end) {
      in_.end->cause = PushEnd::Cause::write_failed;
      in_.end->kind = r.error().kind;
      in_.end->error = r.error().text;
    }
    co_return r.has_value();
  }

  // Clipboard text too long for one control message is not sent: the
  // viewer's reader takes payloads of at most 65536 bytes and ends its
  // control channel on a longer one. The writer goes on with its other sources.
  rt::Task<bool> send_clipboard(std::string_view text) {
    auto frame = clipboard_frame(text, kMaxControlPayload);
    if (!frame) {
      TAVRIC_WARN(kTarget,
                  "control: clipboard not sent — the Mac's clipboard text is longer than one control message "
                  "carries; copy a shorter text to share it with the viewer",
                  {"bytes", static_cast<std::uint64_t>(text.size())}, {"max", std::uint64_t{kMaxControlPayload}});
      co_return true;
    }
    co_return co_await send(*frame);
  }

  FrameBuf ladder_now() {
    // Copied out in one statement, so the watch is not held while floor_dims runs or the frame is
    // written.
    LadderState s = *in_.ladder.borrow_and_update();
    return ladder_frame(s, in_.floor_dims ? in_.floor_dims() : std::nullopt);
  }

  // Sends the greeting in a fixed order, with auth_ok first for a remote session. Each borrow
  // marks its value as seen, so the loop does not repeat it on the first pass. The first failed
  // write stops the sequence and keeps the loop from starting.
  rt::Task<bool> opening() {
    const PushPermissions& perms = *in_.permissions;
    if (perms.is_remote() && !co_await send(auth_ok_frame())) {
      co_return false;
    }
    if (in_.cursor) {
      const std::uint8_t shape = *in_.cursor->borrow_and_update();
      // Remembered so that a later publication of the same shape is not sent again.
      last_cursor_ = shape;
      if (!co_await send(cursor_frame_of(shape))) {
        co_return false;
      }
    }
    if (in_.clipboard) {
      SharedText text = *in_.clipboard->borrow_and_update();
      // Empty text is skipped here because the viewer has received nothing to clear yet; pass()
      // does send a later change to empty text. The copied shared pointer keeps the text alive
      // across the write.
      if (text && !text->empty() && !co_await send_clipboard(*text)) {
        co_return false;
      }
    }
    if (in_.text_focus) {
      TextFocus focus = *in_.text_focus->borrow_and_update();
      if (!co_await send(textfocus_frame(focus))) {
        co_return false;
      }
    }
    if (!co_await send(ladder_now())) {
      co_return false;
    }
    if (perms.console_only() && !co_await send(typed_paste_frame())) {
      co_return false;
    }
    if (in_.role) {
      const RoleValue role = *in_.role->borrow_and_update();
      if (!co_await send(role_frame(role.role, role.generation))) {
        co_return false;
      }
    }
    co_return true;
  }

  // One pass of the loop; false once the writer ends.
  rt::Task<bool> pass() {
    // Read once, because it decides two arms: with a reply pending the route is waited on and the
    // outbox is not, and otherwise the reverse.
    const bool reply_pending = pending_route_.has_value();
    // The arms are built anew each pass over state that outlives them. Their arguments are
    // evaluated even for a disabled arm, hence the null pointers instead of dereferencing an empty
    // optional. The random choice among ready arms keeps a busy source from starving the others.
    auto ev = co_await rt::select_random(
        watch_changed(&in_.ladder), rt::when(in_.role.has_value(), watch_changed(in_.role ? &*in_.role : nullptr)),
        rt::when(in_.cursor.has_value(), watch_changed(in_.cursor ? &*in_.cursor : nullptr)),
        rt::when(in_.clipboard.has_value(), watch_changed(in_.clipboard ? &*in_.clipboard : nullptr)),
        rt::when(in_.text_focus.has_value(), watch_changed(in_.text_focus ? &*in_.text_focus : nullptr)),
        rt::when(in_.rumble.has_value(), next_item(in_.rumble ? &*in_.rumble : nullptr)),
        rt::when(workspace_open_, workspace_changed(in_.workspace.get())),
        rt::when(reply_pending, reply_arrived(reply_pending ? &*pending_route_ : nullptr)),
        rt::when(outbox_open_ && !reply_pending, next_item(&in_.outbox)),
        rt::when(!logout_answered_, logout_signalled(&in_.logout)));
    const PushPermissions& perms = *in_.permissions;
    switch (ev.index()) {
      case 0:
        // The ladder is the one watched value whose closing ends the writer; it is not optional
        // and has no disabled state.
        if (!std::get<0>(ev)) {
          co_return false;  // the feedback book is gone
        }
        co_return co_await send(ladder_now());
      case 1: {
        if (!std::get<1>(ev)) {
          // Removing the source disables its arm. A closed watch left in place would be ready on
          // every pass and spin the loop.
          in_.role.reset();
          co_return true;
        }
        const RoleValue role = *in_.role->borrow_and_update();
        co_return co_await send(role_frame(role.role, role.generation));
      }
      case 2: {
        if (!std::get<2>(ev)) {
          in_.cursor.reset();
          co_return true;
        }
        const std::uint8_t shape = *in_.cursor->borrow_and_update();
        if (last_cursor_ == shape) {
          co_return true;
        }
        last_cursor_ = shape;
        co_return co_await send(cursor_frame_of(shape));
      }
      case 3: {
        if (!std::get<3>(ev)) {
          in_.clipboard.reset();
          co_return true;
        }
        // Borrowed before the permission check, so a change that is not sent still counts as seen.
        // Left unseen, it would make this arm ready again at once.
        SharedText text = *in_.clipboard->borrow_and_update();
        // A session that began as a control principal keeps this source open, so loss of control
        // has to be caught on each change. A change skipped here is not sent later even if control
        // returns.
        if (!perms.is_control_principal()) {
          co_return true;
        }
        // A null text is sent as an empty one, so the viewer learns that the clipboard no longer
        // holds text.
        co_return co_await send_clipboard(text ? std::string_view(*text) : std::string_view());
      }
      case 4: {
        if (!std::get<4>(ev)) {
          in_.text_focus.reset();
          co_return true;
        }
        TextFocus focus = *in_.text_focus->borrow_and_update();
        if (!perms.is_control_principal()) {
          co_return true;
        }
        co_return co_await send(textfocus_frame(focus));
      }
      case 5: {
        std::optional<RumbleMsg>& msg = std::get<5>(ev);
        if (!msg) {
          in_.rumble.reset();
          co_return true;
        }
        co_return co_await send(rumble_frame(*msg));
      }
      case 6: {
        auto& frame = std::get<6>(ev);
        if (!frame) {
          workspace_open_ = false;
          co_return true;
        }
        co_return co_await send(*frame);
      }
      case 7: {
        std::optional<ActorReplyBody>& reply = std::get<7>(ev);
        // The reply lives in the select result, so the route can be cleared first. That reopens
        // the outbox for the next pass.
        pending_route_.reset();
        trace_.actor_wait_completed();
        const std::string operation = std::move(pending_operation_);
        // The second test catches an empty function, which would throw when called.
        if (!reply || !*reply) {
          co_return false;  // the route closed unanswered
        }
        auto frame = (*reply)(operation);
        if (!frame) {
          // The session ends here; say why, or it reads as a failed write.
          TAVRIC_WARN(kTarget, "control: actor reply not framed", {"op", operation}, {"error", frame.error()});
          co_return false;
        }
        co_return co_await send(*frame);
      }
      case 8: {
        std::optional<SessionFrame>& item = std::get<8>(ev);
        if (!item) {
          outbox_open_ = false;
          co_return true;
        }
        co_return co_await outbox_item(std::move(*item));
      }
      case 9:
        // Set on either outcome, since a one-shot completes once and must not be awaited again.
        // Answering the logout does not end the writer.
        logout_answered_ = true;
        if (std::get<9>(ev)) {
          co_return co_await send(logout_ok_frame());
        }
        co_return true;
      default: co_return true;
    }
  }

  // Only frames written straight from the outbox are traced; watched values and framed actor
  // replies call send() directly and use no inspections.
  rt::Task<bool> send_outbox(std::span<const std::uint8_t> frame) {
    trace_.inspect(frame);
    const bool wrote = co_await send(frame);
    trace_.written(wrote);
    co_return wrote;
  }

  // False means a failed write. An item that is empty or withheld by permissions counts as
  // handled. Permissions are those at the time the item leaves the queue, not when it was queued.
  // Taking the item by value keeps its frame alive while the write is suspended.
  rt::Task<bool> outbox_item(SessionFrame item) {
    const PushPermissions& perms = *in_.permissions;
    if (auto* ws = std::get_if<SessionFrame::Workspace>(&item.item)) {
      if (!ws->frame_current) {
        co_return true;
      }
      co_return co_await send_outbox(ws->frame_current());
    }
    if (auto* reply = std::get_if<SessionFrame::ActorReply>(&item.item)) {
      // No frame is written yet. The operation and route are parked, and pass() leaves later items
      // in the queue until the route resolves.
      pending_operation_ = std::move(reply->operation);
      pending_route_.emplace(std::move(reply->route));
      trace_.actor_wait_started();
      co_return true;
    }
    if (auto* only = std::get_if<SessionFrame::ControlOnly>(&item.item)) {
      if (!perms.is_control_principal() || !only->frame) {
        co_return true;
      }
      co_return co_await send_outbox(*only->frame);
    }
    if (auto* wd = std::get_if<SessionFrame::WebData>(&item.item)) {
      if (!wd->frame) {
        co_return true;
      }
      if (perms.is_control_principal()) {
        co_return co_await send_outbox(*wd->frame);
      }
      // Without a refusal function, or when it gives none, the session gets no frame for this
      // item.
      std::optional<FrameBuf> refusal = in_.webdata_refusal ? in_.webdata_refusal(*wd->frame) : std::nullopt;
      if (!refusal) {
        co_return true;
      }
      co_return co_await send_outbox(*refusal);
    }
    auto& plain = std::get<SessionFrame::Frame>(item.item);
    if (!plain.frame) {
      co_return true;
    }
    co_return co_await send_outbox(*plain.frame);
  }

  ControlSink& sink_;
  PushInputs in_;
  bool workspace_open_;
  std::optional<std::uint8_t> last_cursor_;
  std::optional<rt::oneshot::Receiver<ActorReplyBody>> pending_route_;
  std::string pending_operation_;
  bool outbox_open_ = true;
  bool logout_answered_ = false;
  LaneTrace trace_;
};

}  // namespace

// A sink that takes 5 bytes a call gets a 12-byte frame as 5, 5 and 2, then one flush. An empty
// frame goes straight to the flush.
rt::Task<std::expected<void, carrier::LaneIoError>> write_frame(ControlSink& sink,
                                                                std::span<const std::uint8_t> frame) {
  while (!frame.empty()) {
    auto n = co_await sink.write(frame);
    if (!n) {
      co_return std::unexpected(std::move(n.error()));
    }
    // A count of zero would loop forever, and one above the remaining size would take subspan out
    // of range; both become an error.
    if (*n == 0 || *n > frame.size()) {
      co_return std::unexpected(carrier::LaneIoError{"control sink took no bytes", false, carrier::IoErrorKind::other});
    }
    frame = frame.subspan(*n);
  }
  co_return co_await sink.flush();
}

// The writer keeps a reference to the sink, which must outlive this task. The permissions pointer
// must not be null, as it is dereferenced without a check.
rt::Task<void> server_push_with_authority(ControlSink& sink, PushInputs inputs) {
  Writer writer(sink, std::move(inputs));
  co_await writer.run();
}

}  // namespace tavric_host::control
