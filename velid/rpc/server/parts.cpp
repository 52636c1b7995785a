/*
 * Turns a reactor call into the bundle that routing and completion work on, and closes the record
 * of a call that was refused. The bundle takes the call's channels and buffers by move, so they
 * have one owner from then on. The cancel wait pairs a shared flag with a notifier.
 */
#include "velid/rpc/server/parts.h"

#include "platform/log/log.h"
#include "platform/runtime/task.h"

namespace velid::rpc::server {

namespace envelope = velid_transport_core::envelope;
namespace rt = platform::runtime;

CallParts CallParts::from_incoming(velid_transport_core::reactor::IncomingCall call,
                                   std::shared_ptr<velid_transport_core::hlc::Hlc> clock) {
  return CallParts{call.conn_id,
                   std::move(call.peer),
                   std::move(call.header),
                   std::move(call.responses),
                   std::move(call.requests),
                   std::move(call.cancelled),
                   std::move(call.conn),
                   std::move(call.cancel),
                   std::move(clock),
                   {call.first_over_limit, std::move(call.first_payload), call.first_flags}};
}

void finish_refused(observe::CallObs& obs, const CallParts& parts, const RpcStatus& status) {
  const auto code = static_cast<std::int32_t>(status.status_code());
  // Without debug events the header is not decoded at all, so the record finishes with empty names
  // and call id 0.
  if (!observe::Telemetry::debug_enabled()) {
    obs.finish("", "", 0, parts.peer, code);
    return;
  }
  auto header = envelope::decode_stream_header(parts.header_bytes);
  // An undecodable header falls back to a default one, so the refusal is still recorded.
  const envelope::StreamHeader h = header ? *header : envelope::StreamHeader{};
  if (!obs.opened()) obs.open_inner(h, parts.peer);
  {
    auto in = obs.span().enter();
    TAVRIC_DEBUG("velid::rpc::dispatch", "rpc refused", {"service", h.service}, {"method", h.method},
                 {"call_id", h.call_id}, {"peer", parts.peer}, {"status", code}, {"message", status.message});
  }
  obs.finish(h.service, h.method, h.call_id, parts.peer, code);
}

rt::Task<void> peer_cancelled(std::shared_ptr<std::atomic<bool>> cancelled,
                              std::shared_ptr<velid_transport_core::reactor::CancelSignal> signal) {
  if (!signal) co_await rt::pending();
  for (;;) {
    // The waiter is enabled before the flag is read, so a cancel landing between the check and the
    // await still wakes it. A wake-up with the flag unset just loops.
    auto n = signal->notify().notified();
    n.enable();
    if (cancelled && cancelled->load(std::memory_order_acquire)) co_return;
    co_await n;
  }
}

}  // namespace velid::rpc::server
