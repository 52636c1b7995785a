#include "velid-transport-core/reactor/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace velid_transport_core::reactor {

namespace {

using platform::runtime::JoinHandle;
using platform::runtime::Task;
namespace mpsc = platform::runtime::mpsc;
using namespace std::chrono_literals;

Task<bool> write_responses(ResponseReceiver rx, CoreSendStream send) {
  for (;;) {
    NextResponse next = co_await rx.next();
    if (!next) co_return false;
    if (!next->item.bytes.empty()) {
      if (!co_await send.write_all(std::move(next->item.bytes))) co_return false;
    }
    next->lease.reset();
    if (next->item.completes()) co_return true;
  }
}

Task<Result<void>> reset_after(const CoreSendStream& send, std::uint32_t code, std::string context) {
  if (auto r = co_await send.reset(code); !r) co_return std::unexpected(r.error().context(std::move(context)));
  co_return Result<void>{};
}

// One call from its hand-over to its end.
struct OpenCall {
  JoinHandle<bool> writer;
  bool writer_taken = false;
  std::optional<CancelOnDrop> guard;
  std::optional<ActiveCall> active;
  std::optional<mpsc::Sender<RequestFrame>> requests;
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::shared_ptr<CancelSignal> signal;

  Task<void> stop_writer() {
    if (writer_taken) co_return;
    writer.abort();
    (void)co_await writer;
    writer_taken = true;
  }
  ~OpenCall() {
    if (!writer_taken) writer.abort();
  }
};

// How a writer's end reads: complete, or the stream's error.
Result<bool> writer_end(OpenCall& call, platform::runtime::JoinResult<bool> r) {
  call.writer_taken = true;
  if (!r) return fail(fmt::format("response writer task failed: {}", r.error().text()));
  if (!*r) return fail("binding dropped response channel without trailer");
  call.guard->disarm();
  return true;
}

}  // namespace

Task<void> forward_reset_as_cancel(Error failure, const mpsc::Sender<WireFrame>& tx) {
  bool reset = false;
  for (const Error* c = &failure; c != nullptr; c = c->cause()) {
    const auto* p = c->source<platform::p2p::Error>();
    if (p != nullptr && p->kind == platform::p2p::ErrorKind::reset_by_peer) reset = true;
    const auto* io = c->source<stream_io::StreamIoError>();
    if (io != nullptr && io->failure.kind == stream_io::StreamFailure::Kind::Reset) reset = true;
  }
  if (!reset) co_return;
  WireFrame cancel{std::nullopt, {}, framing::FLAG_CANCEL};
  (void)co_await tx.send(std::move(cancel));
}

Task<void> read_all_frames(CoreRecvStream recv, SharedResolver resolver, mpsc::Sender<WireFrame> tx) {
  for (;;) {
    auto first = co_await recv.read_one_frame_capped(framing::kOpeningFrameCap);
    if (!first) {
      co_await forward_reset_as_cancel(std::move(first.error()), tx);
      co_return;
    }
    if ((first->flags & framing::FLAG_HEADER) == 0) {
      if ((first->flags & framing::FLAG_CANCEL) != 0) {
        WireFrame cancel{std::nullopt, std::move(first->payload), first->flags};
        (void)co_await tx.send(std::move(cancel));
      }
      co_return;
    }
    std::uint32_t limit = framing::kMaxLengthField;
    if (resolver && *resolver) {
      const FrameLimit fl = (*resolver)(first->payload);
      if (fl.kind == FrameLimit::Kind::Invalid) co_return;
      if (fl.kind == FrameLimit::Kind::Limit) limit = std::min(fl.limit, framing::kMaxLengthField);
    }
    WireFrame header{std::nullopt, std::move(first->payload), first->flags};
    if (!co_await tx.send(std::move(header))) co_return;
    for (;;) {
      auto body = co_await recv.read_body_frame(limit);
      if (!body) {
        co_await forward_reset_as_cancel(std::move(body.error()), tx);
        co_return;
      }
      WireFrame f{std::nullopt, {}, body->flags};
      if (auto* over = std::get_if<framing::FrameOverLimit>(&body->body)) {
        f.over_limit = *over;
      } else {
        f.payload = std::move(std::get<Bytes>(body->body));
      }
      const std::uint8_t flags = f.flags;
      if (!co_await tx.send(std::move(f))) co_return;
      if ((flags & framing::FLAG_HEADER) != 0) co_return;
      if ((flags & framing::FLAG_END_STREAM) != 0) break;
    }
  }
}

namespace {

// Step by step through one open call until it completes (true: the stream
// goes on with the next call), ends the stream cleanly (false) or fails.
Task<Result<bool>> run_call(const StreamContext& ctx, mpsc::Receiver<WireFrame>& frames, OpenCall& call,
                            std::optional<WireFrame>& pending) {
  for (;;) {
    if (pending) {
      // A header arrived after the writer had finished: take its end next.
      auto done = writer_end(call, co_await call.writer);
      if (!done) co_return std::unexpected(done.error());
      co_return true;
    }
    auto ev = co_await platform::runtime::select_biased(frames.recv(), call.writer);
    if (ev.index() == 1) {
      auto done = writer_end(call, std::move(std::get<1>(ev)));
      if (!done) co_return std::unexpected(done.error());
      co_return true;
    }
    std::optional<WireFrame>& f = std::get<0>(ev);
    if (!f) {
      call.requests.reset();
      auto end = co_await platform::runtime::select_biased(call.writer, ctx.gone->wait());
      if (end.index() == 0) {
        call.writer_taken = true;
        auto& r = std::get<0>(end);
        if (r && *r) call.guard->disarm();
      } else {
        co_await call.stop_writer();
      }
      co_return false;
    }
    if ((f->flags & framing::FLAG_CANCEL) != 0) {
      call.guard->disarm();
      call.cancelled->store(true, std::memory_order_seq_cst);
      call.signal->fire();
      call.requests.reset();
      co_await call.stop_writer();
      auto r = co_await reset_after(ctx.send, kCodeCancelled, "poisoning a cancelled stream");
      if (!r) co_return std::unexpected(r.error());
      co_return false;
    }
    if ((f->flags & framing::FLAG_HEADER) != 0) {
      if (call.requests) {
        co_await call.stop_writer();
        auto r = co_await reset_after(ctx.send, kCodeFraming, "resetting a stream after a framing violation");
        if (!r) co_return std::unexpected(r.error());
        co_return fail("got StreamHeader before previous call's END_STREAM");
      }
      if (call.writer.is_finished()) {
        pending = std::move(*f);
        continue;
      }
      auto waited = co_await platform::runtime::timeout(1s, call.writer);
      if (!waited) {
        co_await call.stop_writer();
        auto r = co_await reset_after(ctx.send, kCodeFraming, "resetting a stream after a framing violation");
        if (!r) co_return std::unexpected(r.error());
        co_return fail("got StreamHeader before previous call's response completed");
      }
      auto done = writer_end(call, std::move(*waited));
      if (!done) co_return std::unexpected(done.error());
      pending = std::move(*f);
      co_return true;
    }
    const bool end = (f->flags & framing::FLAG_END_STREAM) != 0;
    if (call.requests && (!end || !f->payload.empty() || f->over_limit)) {
      (void)co_await call.requests->send(std::move(*f));
    }
    if (end) call.requests.reset();
  }
}

}  // namespace

Task<Result<void>> dispatch_stream(StreamContext ctx, mpsc::Receiver<WireFrame> frames) {
  std::optional<WireFrame> pending;
  for (;;) {
    WireFrame head;
    if (pending) {
      head = std::move(*pending);
      pending.reset();
    } else {
      auto f = co_await frames.recv();
      if (!f) co_return Result<void>{};
      head = std::move(*f);
    }
    if ((head.flags & framing::FLAG_HEADER) == 0) {
      if ((head.flags & framing::FLAG_CANCEL) != 0) co_return Result<void>{};
      co_return fail(fmt::format("expected StreamHeader (FLAG_HEADER), got flags={:#x}", head.flags));
    }
    auto first = co_await frames.recv();
    if (!first) co_return fail("eof after stream header");
    if ((first->flags & framing::FLAG_CANCEL) != 0) {
      co_return co_await reset_after(ctx.send, kCodeCancelled, "poisoning a cancelled stream");
    }

    OpenCall call;
    auto [responses, response_rx] = response_channel_with_limits(kCallItemLimit, kCallByteLimit);
    auto [req_tx, req_rx] = mpsc::channel<RequestFrame>(kRequestChannel);
    call.cancelled = std::make_shared<std::atomic<bool>>(false);
    call.signal = std::make_shared<CancelSignal>();
    call.guard.emplace(call.cancelled, call.signal);
    if ((first->flags & framing::FLAG_END_STREAM) == 0) {
      call.requests.emplace(std::move(req_tx));
    } else {
      auto dropped = std::move(req_tx);  // the call sees the end of its requests at once
    }
    IncomingCall incoming{
        .header = std::move(head.payload),
        .header_flags = head.flags,
        .first_payload = std::move(first->payload),
        .first_flags = first->flags,
        .first_over_limit = first->over_limit,
        .peer = ctx.peer,
        .conn = ctx.conn,
        .conn_id = ctx.conn_id,
        .stream_id = ctx.stream_id,
        .call_id = NEXT_CALL_ID.fetch_add(1, std::memory_order_relaxed),
        .responses = std::move(responses),
        .requests = std::move(req_rx),
        .cancelled = call.cancelled,
        .cancel = call.signal,
    };
    auto slot = co_await ctx.events.reserve();
    if (!slot) co_return fail("reactor channel closed");
    const bool delivered = ctx.gone->unless_gone([&] { slot->send(ReactorEvent{std::move(incoming)}); });
    if (!delivered) co_return Result<void>{};
    ctx.in_call->store(true, std::memory_order_release);
    call.active.emplace(ctx.gone);
    call.writer = platform::runtime::spawn(write_responses(std::move(response_rx), ctx.send));

    auto step = co_await run_call(ctx, frames, call, pending);
    if (!step) co_return std::unexpected(step.error());
    if (!*step) co_return Result<void>{};
    // The call is complete; its guards end here (the count, the idle clock).
    call.active.reset();
    call.requests.reset();
    ctx.in_call->store(false, std::memory_order_release);
  }
}

Task<Result<void>> handle_stream_inner(StreamContext ctx, mpsc::Receiver<WireFrame> frames) {
  std::shared_ptr<ConnectionGone> gone = ctx.gone;
  auto r = co_await platform::runtime::select_biased(gone->wait(), dispatch_stream(std::move(ctx), std::move(frames)));
  if (r.index() == 0) co_return Result<void>{};
  co_return std::move(std::get<1>(r));
}

}  // namespace velid_transport_core::reactor
