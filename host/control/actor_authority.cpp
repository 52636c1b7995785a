#include "host/control/actor_authority.h"

#include <sstream>
#include <utility>

#include "host/control/message_handlers.h"
#include "host/control/push_frames.h"
#include "platform/runtime/panic.h"

namespace tavric_host::control::authority {

namespace rt = platform::runtime;
namespace hc = tavric_host_control;
using input::ClientMessage;

namespace {

constexpr std::string_view kOutboxClosed = "control outbox closed";

std::string printed(const hc::handles::RefusedCommand& refused) {
  return "RefusedCommand { why: " + std::string(hc::handles::name_of(refused.why)) + " }";
}

std::string printed(const hc::outcome::Reply& reply) {
  std::ostringstream out;
  std::visit([&](const auto& v) { out << v; }, reply);
  return out.str();
}

std::vector<std::uint32_t> raw_sids(const std::vector<hc::ids::StreamId>& sids) {
  std::vector<std::uint32_t> out;
  out.reserve(sids.size());
  for (const auto& sid : sids) out.push_back(sid.value());
  return out;
}

// Waits for the actor's reply and hands the push writer the function that
// frames it under the operation the writer kept.
rt::Task<void> relay_reply(hc::handles::WireReplyRoute route, rt::oneshot::Sender<ActorReplyBody> body) {
  auto reply = co_await std::move(route).reply();
  if (!reply) co_return;  // the slot closed unanswered: the writer sees the route closed
  auto shared = std::make_shared<const hc::outcome::Reply>(std::move(*reply));
  (void)body.send(
      ActorReplyBody([shared](std::string_view operation) { return actor_reply_frame(operation, *shared); }));
}

rt::Task<ControlResult> submit_input(std::shared_ptr<ActorInputOwner> owner, PointerBatch batch) {
  // The owner's admission decides whether the input may be applied; its
  // answer is not the viewer's business.
  (void)co_await owner->submit_wait_received(std::move(batch.messages), rt::now(), batch.sid, batch.click);
  co_return ControlResult{};
}

rt::Task<ControlResult> submit_claim(std::shared_ptr<hc::handles::SessionHandle> session) {
  // The viewer learns its role from the role frames, whatever the outcome.
  (void)co_await session->submit_intent(hc::command::ClaimControl{});
  co_return ControlResult{};
}

hc::command::SessionCommand command_of(const ClientMessage& m, std::string& op) {
  namespace cmd = hc::command;
  using hc::ids::ClientOperationId;
  using hc::ids::StreamId;
  using hc::model::stream::SourceRequest;
  if (const auto* r = m.get_if<ClientMessage::StreamAdd>()) {
    op = r->op;
    return cmd::AddStream{ClientOperationId{r->op}, SourceRequest{r->kind, r->id}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamRemove>()) {
    op = r->op;
    return cmd::RemoveStream{ClientOperationId{r->op}, StreamId{r->sid}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamSwap>()) {
    op = r->op;
    return cmd::SwapStream{ClientOperationId{r->op}, StreamId{r->sid}, SourceRequest{r->kind, r->id}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamFocus>()) {
    op = r->op;
    return cmd::SetFocus{ClientOperationId{r->op}, StreamId{r->sid}};
  }
  if (const auto* r = m.get_if<ClientMessage::StreamSub>()) {
    op = r->op;
    return cmd::SetSubscription{ClientOperationId{r->op}, r->sids};
  }
  const auto& r = *m.get_if<ClientMessage::PrimaryCapture>();
  op = r.op;
  return cmd::SetPrimaryCapture{ClientOperationId{r.op}, r.enabled};
}

bool is_request(const ClientMessage& m) {
  return m.is<ClientMessage::StreamAdd>() || m.is<ClientMessage::StreamRemove>() || m.is<ClientMessage::StreamSwap>() ||
         m.is<ClientMessage::StreamFocus>() || m.is<ClientMessage::StreamSub>() ||
         m.is<ClientMessage::PrimaryCapture>();
}

}  // namespace

FrameBuf framed_json(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  FrameBuf out;
  out.reserve(json.size() + 4);
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

FrameBuf stream_ack(std::string_view op, bool ok, std::span<const std::uint32_t> sids, std::string_view reason) {
  std::string json = R"({"t":"stream_ack","op":)";
  append_json_string(json, op);
  json += ok ? R"(,"ok":true,"sids":[)" : R"(,"ok":false,"sids":[)";
  for (std::size_t i = 0; i < sids.size(); ++i) {
    if (i > 0) json += ',';
    json += std::to_string(sids[i]);
  }
  json += R"(],"reason":)";
  append_json_string(json, reason);
  json += '}';
  return framed_json(json);
}

std::expected<FrameBuf, std::string> actor_reply_frame(std::string_view operation, const hc::outcome::Reply& reply) {
  if (const auto* ack = std::get_if<hc::outcome::StreamAck>(&reply)) {
    if (ack->op.value() != operation) return std::unexpected(std::string("reply route operation mismatch"));
    return stream_ack(operation, ack->ok, raw_sids(ack->sids), hc::outcome::viewer_code_of(ack->reason));
  }
  if (const auto* ack = std::get_if<hc::outcome::WorkspaceAck>(&reply)) {
    return stream_ack(operation, ack->ok, raw_sids(ack->sids), hc::outcome::viewer_code_of(ack->reason));
  }
  return std::unexpected("unexpected control reply: " + printed(reply));
}

FrameBuf window_resize_ack(const ClientMessage::WindowResize& request, const ResizeOutcome& outcome) {
  // Keys in ascending byte order.
  std::string json = "{";
  if (const auto* applied = std::get_if<ResizeApplied>(&outcome)) {
    const bool constrained = applied->w != request.w || applied->h != request.h;
    json += R"("constrained":)";
    json += constrained ? "true" : "false";
    json +=
        R"(,"gen":)" + std::to_string(request.gen) + R"(,"h":)" + std::to_string(applied->h) + R"(,"ok":true,"op":)";
    append_json_string(json, request.op);
    json += R"(,"sid":)" + std::to_string(request.sid) + R"(,"t":"window_resize_ack","w":)" +
            std::to_string(applied->w) + "}";
    return framed_json(json);
  }
  const std::string reason =
      std::holds_alternative<ResizeRefused>(outcome) ? std::get<ResizeRefused>(outcome).reason : "not_available";
  json += R"("gen":)" + std::to_string(request.gen) + R"(,"ok":false,"op":)";
  append_json_string(json, request.op);
  json += R"(,"reason":)";
  append_json_string(json, reason);
  json += R"(,"sid":)" + std::to_string(request.sid) + R"(,"t":"window_resize_ack"})";
  return framed_json(json);
}

Flow ActorControl::dispatch(ClientMessage& message) {
  if (!outbox_) rt::panic("initialized");
  if (handler_family(message.index()) == HandlerFamily::input) return forward_input(message);
  if (message.is<ClientMessage::Refocus>()) return Flow::handled();
  if (message.is<ClientMessage::Claim>()) return Flow::wait(submit_claim(parts_.session));
  if (const auto* resize = message.get_if<ClientMessage::WindowResize>()) return window_resize(*resize);
  if (is_request(message)) {
    std::string op;
    auto command = command_of(message, op);
    return request(std::move(op), std::move(command));
  }
  return Flow::not_handled();
}

Flow ActorControl::request(std::string op, hc::command::SessionCommand command) {
  auto run = [](ActorControl* self, std::string op, hc::command::SessionCommand command) -> rt::Task<ControlResult> {
    auto route = co_await self->parts_.session->submit_request(std::move(command));
    co_return co_await self->reply(std::move(op), std::move(route));
  };
  return Flow::wait(run(this, std::move(op), std::move(command)));
}

rt::Task<ControlResult> ActorControl::reply(
    std::string operation, std::expected<hc::handles::WireReplyRoute, hc::handles::RefusedCommand> route) {
  if (!route) co_return std::unexpected(ControlError{"Actor request was not enqueued: " + printed(route.error())});
  auto [tx, rx] = rt::oneshot::channel<ActorReplyBody>();
  rt::spawn(relay_reply(std::move(*route), std::move(tx))).detach();
  auto sent = co_await outbox_->send(SessionFrame{SessionFrame::ActorReply{std::move(operation), std::move(rx)}});
  if (!sent) co_return std::unexpected(ControlError{std::string(kOutboxClosed)});
  co_return ControlResult{};
}

Flow ActorControl::forward_input(ClientMessage& message) {
  if (!parts_.may_act() || !parts_.input) return Flow::handled();
  ClassifiedInput classified = classify_input(std::move(message));
  PointerBatch batch;
  if (auto* pointer = std::get_if<PointerBatch>(&classified)) {
    batch = std::move(*pointer);
  } else {
    batch.messages.push_back(std::move(std::get<ClientMessage>(classified)));
  }
  return Flow::wait(submit_input(parts_.input, std::move(batch)));
}

rt::Task<ControlResult> ActorControl::queue_frame(FrameBuf frame) {
  auto sent =
      co_await outbox_->send(SessionFrame{SessionFrame::Frame{std::make_shared<const FrameBuf>(std::move(frame))}});
  if (!sent) co_return std::unexpected(ControlError{std::string(kOutboxClosed)});
  co_return ControlResult{};
}

Flow ActorControl::window_resize(const ClientMessage::WindowResize& request) {
  auto refuse = [&](std::string reason) {
    return Flow::wait(queue_frame(window_resize_ack(request, ResizeRefused{std::move(reason)})));
  };
  if (!parts_.may_act()) return refuse("not_authorized");
  if (parts_.is_display_row(request.sid, request.gen)) return refuse("not_resizable");
  const rt::Instant now = rt::now();
  if (last_resize_ && now - *last_resize_ < kResizeInterval) return refuse("rate_limited");
  if (!parts_.input) return refuse("not_authorized");
  // Set before the outcome is known: a failed attempt also starts the window.
  last_resize_ = now;
  auto run = [](ActorControl* self, ClientMessage::WindowResize request) -> rt::Task<ControlResult> {
    auto [tx, rx] = rt::oneshot::channel<ResizeOutcome>();
    std::vector<ClientMessage> batch;
    batch.emplace_back(request);
    ResizeOutcome outcome = ResizeNotApplied{};
    if (co_await self->parts_.input->submit_wait(std::move(batch), std::move(tx), request.sid, false)) {
      auto applied = co_await rx;
      if (applied) outcome = std::move(*applied);
    }
    co_return co_await self->queue_frame(window_resize_ack(request, outcome));
  };
  return Flow::wait(run(this, request));
}

}  // namespace tavric_host::control::authority
