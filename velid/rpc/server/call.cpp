/*
 * Serves one call: hands out its request payloads, then ends it with a status. recv_request gives
 * the stored first payload, then reads the request channel. respond and finish take the call by
 * value, build the trailer in trailer_for and pass the bytes to send_final, which sets finished_
 * once the send succeeds. When a call is destroyed with finished_ unset and no cancellation, the
 * destructor sends a status itself. It then reports a code to obs_, preferring recorded_, which
 * keeps the first code set.
 */
#include "velid/rpc/server/call.h"

#include <algorithm>
#include <utility>

#include "velid-transport-core/framing/framing.h"
#include "velid/rpc/codec.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/server/status_send.h"

namespace velid::rpc::server {

namespace rt = platform::runtime;
namespace framing = velid_transport_core::framing;
namespace reactor = velid_transport_core::reactor;

std::size_t payload_limit(std::optional<std::uint32_t> max_frame_size) {
  constexpr std::size_t kCeiling = framing::kMaxLengthField;
  if (!max_frame_size) return kCeiling;
  // The zero check comes before the subtraction because the type is unsigned: 0 - 1 would wrap to
  // 4294967295 and be cut to the ceiling, turning a limit of 0 into the largest one.
  return std::min<std::size_t>(*max_frame_size == 0 ? 0 : *max_frame_size - 1, kCeiling);
}

std::expected<Bytes, std::string> first_payload(reactor::WireFrame& first, std::size_t limit) {
  if (first.over_limit) return std::unexpected(framing::to_string(*first.over_limit));
  if ((first.flags & framing::FLAG_COMPRESSED) != 0) {
    auto inflated = framing::decompress_with_limit(first.payload, limit);
    if (!inflated) return std::unexpected(inflated.error().message());
    // The payload handed back is plain, so the flag is cleared in the caller's frame; the other
    // flags, such as FLAG_END_STREAM, stay for the constructor to read.
    first.flags &= static_cast<std::uint8_t>(~framing::FLAG_COMPRESSED);
    return std::move(*inflated);
  }
  if (first.payload.size() > limit) {
    return std::unexpected(framing::to_string(framing::FrameOverLimit{first.payload.size(), limit}));
  }
  return std::move(first.payload);
}

Call::Call(CallParts parts, std::optional<Bytes> first_payload, context::CallContext ctx, observe::CallObs obs,
           std::shared_ptr<drain::DrainShared> drain, std::size_t limit)
    : first_payload_(std::move(first_payload)),
      ctx_(std::move(ctx)),
      responses_(std::move(parts.responses)),
      drain_(std::move(drain)),
      requests_(std::move(parts.requests)),
      payload_limit_(limit),
      clock_(std::move(parts.clock)),
      request_ended_((parts.first.flags & framing::FLAG_END_STREAM) != 0) {
  obs_.emplace(std::move(obs));
}

// Taking live_ from the source makes its destructor return at once. Without that, every move would
// run the drop path and report the call as ended while the new object still serves it.
Call::Call(Call&& o) noexcept
    : first_payload_(std::move(o.first_payload_)),
      ctx_(std::move(o.ctx_)),
      responses_(std::move(o.responses_)),
      drain_(std::move(o.drain_)),
      requests_(std::move(o.requests_)),
      payload_limit_(o.payload_limit_),
      frames_received_(o.frames_received_),
      clock_(std::move(o.clock_)),
      recorded_(o.recorded_),
      request_ended_(o.request_ended_),
      finished_(o.finished_),
      live_(std::exchange(o.live_, false)) {
  if (o.obs_) obs_.emplace(std::move(*o.obs_));
  o.obs_.reset();
}

rt::Task<std::optional<Bytes>> Call::recv_request() {
  // The exchange empties the optional, so the payload is given out once; a plain move would leave
  // it engaged and the next read would return a hollow payload.
  if (first_payload_) co_return std::exchange(first_payload_, std::nullopt);
  if (request_ended_ || !requests_) co_return std::nullopt;
  std::optional<RequestFrame> frame = co_await requests_->recv();
  if (!frame) co_return std::nullopt;
  if (frame->over_limit) {
    co_await corrupt_end(framing::to_string(*frame->over_limit));
    co_return std::nullopt;
  }
  if ((frame->flags & framing::FLAG_COMPRESSED) == 0) {
    ++frames_received_;
    co_return std::move(frame->payload);
  }
  auto inflated = framing::decompress_with_limit(frame->payload, payload_limit_);
  if (!inflated) {
    co_await corrupt_end(inflated.error().message());
    co_return std::nullopt;
  }
  ++frames_received_;
  co_return std::move(*inflated);
}

rt::Task<void> Call::corrupt_end(std::string error) {
  requests_.reset();  // no further frame is accepted
  request_ended_ = true;
  ++frames_received_;
  const auto& h = ctx_.header();
  warn_corrupt(h.service, h.method, h.call_id, ctx_.caller(), frames_received_, error);
  const RpcStatus status = hlc::stamped(corrupt_frame_status(error), clock_.get());
  if (!recorded_) recorded_ = 3;
  // Cancelling before the send keeps end_on_drop from adding a second status, even when the send
  // fails. The code was recorded above, so the destructor does not report this as a cancellation
  // (1).
  ctx_.cancel();
  if (co_await emit_rpc_status(responses_, status)) finished_ = true;
}

std::expected<Bytes, velid::error::Error> Call::trailer_for(const RpcStatus& status) {
  // Recorded before encoding and sending, so the destructor reports this code even if one of them
  // fails. A code already set wins: after a corrupt frame it stays 3 whatever status is passed
  // here.
  if (!recorded_) recorded_ = static_cast<std::int32_t>(status.status_code());
  std::optional<RpcStatus> copy;
  const RpcStatus& stamped = hlc::stamp_status(status, clock_.get(), copy);
  auto encoded = codec::encode_rpc_status(stamped);
  if (!encoded) return std::unexpected(codec::to_error(encoded.error()));
  auto frame = framing::encode_frame(*encoded, framing::FLAG_TRAILER);
  if (!frame) return std::unexpected(velid::error::Error::transport(frame.error()));
  return std::move(*frame);
}

rt::Task<CallResult> Call::send_final(Bytes bytes, bool with_payload) {
  auto item =
      with_payload ? reactor::ResponseItem::final_(std::move(bytes)) : reactor::ResponseItem::trailer(std::move(bytes));
  auto sent = co_await responses_.send(std::move(item));
  // finished_ stays false here, so the destructor still tries to end the call unless it is
  // cancelled.
  if (!sent) co_return std::unexpected(channel_closed());
  finished_ = true;
  co_return CallResult{};
}

rt::Task<CallResult> Call::finish(Call call, RpcStatus status) {
  auto trailer = call.trailer_for(status);
  if (!trailer) co_return std::unexpected(std::move(trailer.error()));
  co_return co_await call.send_final(std::move(*trailer), false);
}

rt::Task<CallResult> Call::respond(Call call, Bytes payload, RpcStatus status) {
  // Both frames are encoded before anything is sent, so a failure in either leaves no payload on
  // the channel without its trailer.
  auto trailer = call.trailer_for(status);
  if (!trailer) co_return std::unexpected(std::move(trailer.error()));
  if (payload.empty()) co_return co_await call.send_final(std::move(*trailer), false);
  auto frame = framing::encode_payload_frame(payload, 0);
  if (!frame) co_return std::unexpected(velid::error::Error::transport(frame.error()));
  frame->insert(frame->end(), trailer->begin(), trailer->end());
  co_return co_await call.send_final(std::move(*frame), true);
}

void Call::end_on_drop() {
  // The order below decides the status: a closed server wins over a passed deadline, and 13 is
  // left for a call that has neither.
  if (finished_ || ctx_.is_cancelled()) return;
  RpcStatus status;
  if (drain_ && drain_->is_closed()) {
    status = drain::server_closed_status();
  } else if (ctx_.deadline_passed()) {
    status = RpcStatus::error(4, "deadline exceeded");
  } else {
    status = RpcStatus::error(13, "handler dropped call");
  }
  (void)end_now(responses_, hlc::stamped(std::move(status), clock_.get()));
}

Call::~Call() {
  if (!live_) return;
  end_on_drop();
  std::int32_t code = 13;
  if (recorded_) {
    code = *recorded_;
  } else if (ctx_.deadline_passed()) {
    code = 4;
  } else if (ctx_.is_cancelled()) {
    code = 1;
  }
  // An observation already made is not repeated.
  if (obs_ && !obs_->observed()) {
    const auto& h = ctx_.header();
    obs_->finish(h.service, h.method, h.call_id, ctx_.caller(), code);
  }
}

}  // namespace velid::rpc::server
