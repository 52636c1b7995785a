/*
 * Turns a final status into a trailer frame and hands it to a call's response sender. Every
 * sending path starts in trailer_frame, and a status that cannot be framed is not sent: reject_now
 * then returns silently, while the others report false. reject_now and emit_rpc_status queue the
 * trailer as a response item, whereas end_now and end_closed record it through end_with. The
 * remaining functions build the status, log entry and error for corrupt request frames and closed
 * channels.
 */
#include "velid/rpc/server/status_send.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "velid/rpc/drain.h"
#include "velid/rpc/hlc.h"

namespace velid::rpc::server {

namespace envelope = velid_transport_core::envelope;
namespace framing = velid_transport_core::framing;
namespace reactor = velid_transport_core::reactor;
namespace rt = platform::runtime;

std::expected<Bytes, std::string> trailer_frame(const RpcStatus& status) {
  auto encoded = envelope::encode_rpc_status(status);
  if (!encoded) return std::unexpected(encoded.error().display());
  // An encoding of exactly kMaxLengthField bytes is refused as well; only shorter ones go on to be
  // framed.
  if (encoded->size() >= framing::kMaxLengthField) {
    return std::unexpected("status of " + std::to_string(encoded->size()) + " bytes reaches the frame limit");
  }
  auto frame = framing::encode_frame(*encoded, framing::FLAG_TRAILER);
  if (!frame) return std::unexpected(frame.error().message());
  return std::move(*frame);
}

namespace {

// Owns the sender and the frame by value, because the detached task can run on after reject_now
// has returned.
rt::Task<void> send_when_room(ResponseSender responses, Bytes frame) {
  (void)co_await responses.send(reactor::ResponseItem::trailer(std::move(frame)));
}

}  // namespace

void reject_now(ResponseSender responses, const RpcStatus& status) {
  auto frame = trailer_frame(status);
  if (!frame) return;
  // Reserving needs only the size, so the frame is still whole if there is no room and can move
  // into the background send.
  auto permit = responses.try_reserve(frame->size());
  if (permit) {
    (void)std::move(*permit).send(reactor::ResponseItem::trailer(std::move(*frame)));
    return;
  }
  if (permit.error() == reactor::ReserveError::no_room) {
    rt::spawn(send_when_room(std::move(responses), std::move(*frame))).detach();
  }
}

bool end_now(const ResponseSender& responses, const RpcStatus& status) {
  auto frame = trailer_frame(status);
  if (!frame) return false;
  return responses.end_with(std::move(*frame));
}

bool end_closed(const ResponseSender& responses, const velid_transport_core::hlc::Hlc* clock) {
  return end_now(responses, hlc::stamped(drain::server_closed_status(), clock));
}

rt::Task<bool> emit_rpc_status(ResponseSender responses, RpcStatus status) {
  auto frame = trailer_frame(status);
  if (!frame) co_return false;
  auto sent = co_await responses.send(reactor::ResponseItem::trailer(std::move(*frame)));
  co_return sent.has_value();
}

RpcStatus corrupt_frame_status(std::string_view text) {
  return RpcStatus::error(3, "request payload: " + std::string(text));
}

// Goes through the text overload so that both kinds of fault carry the same code and prefix.
RpcStatus corrupt_frame_status(const framing::FrameOverLimit& over) {
  return corrupt_frame_status(framing::to_string(over));
}

void warn_corrupt(std::string_view service, std::string_view method, std::int32_t call_id, std::string_view peer,
                  std::uint64_t frame, std::string_view error) {
  TAVRIC_WARN("velid::rpc::dispatch", "corrupt request frame; failing the call with INVALID_ARGUMENT",
              {"service", service}, {"method", method}, {"call_id", call_id}, {"peer", peer}, {"frame", frame},
              {"error", error});
}

velid::error::Error channel_closed() {
  return velid::error::Error::connection("rpc response channel closed (call cancelled or connection gone)");
}

}  // namespace velid::rpc::server
