/*
 * Sorts one viewer message at a time into a flow: done at once, to be awaited, or left to the
 * caller. Claims and visibility act on the roles synchronously, stream requests become tasks
 * wrapped to yield a ControlResult, and a web-data request starts a background read or queues a
 * refusal. Of the stream requests, only a subscription can turn a failure into an error result.
 * Fields are moved out of a message that is taken, while one that is not handled stays intact.
 */
#include "host/viewer_control/control/reference_roles/reference_dispatch.h"

#include <utility>

namespace tavric_host::control::authority {

namespace {
namespace rt = platform::runtime;
using Message = input::ClientMessage;
}  // namespace

// Adapts a request that yields nothing to the result type a waiting flow carries, so a refused
// request still counts as success here and the session goes on.
rt::Task<ControlResult> ReferenceDispatch::finish(rt::Task<void> request) {
  co_await std::move(request);
  co_return ControlResult{};
}

// The request is taken by value so that the coroutine's frame owns it, whatever becomes of the
// message. A failure carries its text into the ControlError that the awaiting loop receives.
rt::Task<ControlResult> ReferenceDispatch::subscribe(Message::StreamSub request) {
  auto applied = streams_->subscribe(std::move(request.op), std::move(request.sids));
  auto result = co_await std::move(applied);
  if (!result) co_return std::unexpected(ControlError{std::move(result.error())});
  co_return ControlResult{};
}

rt::Task<ControlResult> ReferenceDispatch::queue(SessionFrame item) {
  // A closed outbox drops the answer; the request was still handled.
  auto sending = webdata_.outbox->send(std::move(item));
  (void)co_await sending;
  co_return ControlResult{};
}

// The checks run from silent to answered: a wrong method (the match is case-sensitive) or a
// missing outbox gets no reply, then 403, then 429. The outbox test has to come first, since both
// the refusals and the read dereference it. A refusal is awaited by the loop, while an accepted
// read returns at once and runs beside it.
Flow ReferenceDispatch::webdata(Message::WebData& request) {
  if (request.method != "GET" || !webdata_.outbox) return Flow::handled();
  const auto refuse = [&](std::uint16_t status, std::string_view body) {
    auto frame = std::make_shared<const FrameBuf>(webdata_bounded_reply(request.id, status, body));
    return Flow::wait(queue(SessionFrame{SessionFrame::WebData{std::move(frame)}}));
  };
  if (!webdata_.may_read()) return refuse(403, R"({"error":"catalog permission required"})");
  // The handle is kept after a read ends, so a finished one counts as free and is replaced below.
  if (webdata_task_ && !webdata_task_->is_finished()) return refuse(429, R"({"error":"busy"})");
  webdata_task_ = spawn_webdata_read(request.id, std::move(request.target), webdata_.source, *webdata_.outbox);
  return Flow::handled();
}

Flow ReferenceDispatch::dispatch(Message& message) {
  if (message.is<Message::Claim>()) {
    roles_.claim();
    return Flow::handled();
  }
  if (const auto* vis = message.get_if<Message::Visible>()) {
    roles_.visibility(vis->on);
    return Flow::handled();
  }
  // Reported as handled so that the loop does not get it back as a message nobody took.
  if (message.is<Message::StreamVisible>()) return Flow::handled();
  if (auto* add = message.get_if<Message::StreamAdd>()) {
    return Flow::wait(finish(streams_->add(std::move(add->op), std::move(add->kind), add->id)));
  }
  if (auto* remove = message.get_if<Message::StreamRemove>()) {
    return Flow::wait(finish(streams_->remove(std::move(remove->op), remove->sid)));
  }
  if (auto* swap = message.get_if<Message::StreamSwap>()) {
    return Flow::wait(finish(streams_->swap(std::move(swap->op), swap->sid, std::move(swap->kind), swap->id)));
  }
  if (auto* focus = message.get_if<Message::StreamFocus>()) {
    return Flow::wait(finish(streams_->focus(std::move(focus->op), focus->sid)));
  }
  if (auto* capture = message.get_if<Message::PrimaryCapture>()) {
    return Flow::wait(finish(streams_->primary_capture(std::move(capture->op))));
  }
  if (auto* sub = message.get_if<Message::StreamSub>()) return Flow::wait(subscribe(std::move(*sub)));
  if (auto* read = message.get_if<Message::WebData>()) return webdata(*read);
  return Flow::not_handled();
}

}  // namespace tavric_host::control::authority
