// A stand-in for the RPC runtime in the reactor's tests: it takes each call
// from the event channel, decodes its header and answers by method name.
//
//   "echo"  the request payloads, concatenated, then an OK trailer (Final)
//   "slow"  the same after the test opens `gate`
//   "hold"  installs a cancel hook and never answers
//   "drop"  drops its response sender without a trailer
//
// An over-limit request frame is answered with status 3 "request payload: …".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/reactor/call.h"

namespace velid_transport_core::reactor::testing {

struct EchoStats {
  std::mutex mu;
  std::vector<std::uint64_t> call_ids;
  std::vector<std::uint64_t> closed;  // connection ids of ConnectionClosed events
  std::atomic<int> hooks{0};
  std::atomic<bool> cancelled_seen{false};
  std::shared_ptr<std::atomic<bool>> last_cancelled;
  platform::runtime::Notify changed;  // a call arrived, a hook ran or a connection closed
  std::atomic<bool> gate_open{false};
  platform::runtime::Notify gate;

  std::size_t calls() {
    std::lock_guard lk(mu);
    return call_ids.size();
  }
  void open_gate() {
    gate_open = true;
    gate.notify_waiters();
  }
  // Completes once `pred` holds, checked after each change.
  template <typename P>
  platform::runtime::Task<void> until(P pred) {
    for (;;) {
      auto n = changed.notified();
      n.enable();
      if (pred()) co_return;
      co_await n;
    }
  }
};

class CountingHook final : public CancelHook {
 public:
  explicit CountingHook(std::shared_ptr<EchoStats> s) : s_(std::move(s)) {}
  void cancelled() override {
    s_->hooks.fetch_add(1);
    s_->changed.notify_waiters();
  }

 private:
  std::shared_ptr<EchoStats> s_;
};

inline Bytes final_answer(const Bytes& payload, const envelope::RpcStatus& status) {
  Bytes out;
  if (!payload.empty()) out = framing::encode_payload_frame(payload, 0).value();
  const Bytes trailer =
      framing::encode_frame(envelope::encode_rpc_status(status).value(), framing::FLAG_TRAILER).value();
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

inline platform::runtime::Task<void> serve_call(IncomingCall call, std::shared_ptr<EchoStats> stats) {
  auto header = envelope::decode_stream_header(call.header);
  std::shared_ptr<CountingHook> hook;
  {
    std::lock_guard lk(stats->mu);
    stats->call_ids.push_back(call.call_id);
    stats->last_cancelled = call.cancelled;
  }
  if (header && header->method == "hold") {
    hook = std::make_shared<CountingHook>(stats);
    call.cancel->on_cancel(hook);
  }
  stats->changed.notify_waiters();
  if (!header) {
    call.responses.end_with(
        framing::encode_frame(envelope::encode_rpc_status(envelope::RpcStatus::error(3, "bad header")).value(),
                              framing::FLAG_TRAILER)
            .value());
    co_return;
  }
  if (call.first_over_limit) {
    auto status = envelope::RpcStatus::error(3, fmt::format("request payload: {}", to_string(*call.first_over_limit)));
    ResponseItem item = ResponseItem::final_(final_answer(Bytes(), status));
    (void)co_await call.responses.send(std::move(item));
    co_return;
  }
  Bytes payload = framing::payload_of(call.first_payload, call.first_flags).value_or(Bytes{});
  for (;;) {
    auto more = co_await call.requests.recv();
    if (!more) break;
    if (more->over_limit) {
      auto status = envelope::RpcStatus::error(3, fmt::format("request payload: {}", to_string(*more->over_limit)));
      ResponseItem item = ResponseItem::final_(final_answer(Bytes(), status));
      (void)co_await call.responses.send(std::move(item));
      co_return;
    }
    Bytes part = framing::payload_of(more->payload, more->flags).value_or(Bytes{});
    payload.insert(payload.end(), part.begin(), part.end());
  }
  if (header->method == "drop") co_return;
  if (header->method == "hold") {
    auto n = call.cancel->notify().notified();
    n.enable();
    if (!call.cancelled->load()) co_await n;  // the flag is set before the signal fires
    co_return;
  }
  if (header->method == "slow") {
    for (;;) {
      auto n = stats->gate.notified();
      n.enable();
      if (stats->gate_open) break;
      co_await n;
    }
  }
  const envelope::RpcStatus ok;
  ResponseItem item = ResponseItem::final_(final_answer(payload, ok));
  (void)co_await call.responses.send(std::move(item));
}

// Serves every event until the channel closes.
inline platform::runtime::Task<void> run_echo(EventReceiver events, std::shared_ptr<EchoStats> stats,
                                              std::shared_ptr<ReactorControl> control) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) break;
    if (auto* call = std::get_if<IncomingCall>(&*ev)) {
      platform::runtime::spawn(serve_call(std::move(*call), stats)).detach();
      continue;
    }
    auto& closed = std::get<ConnectionClosed>(*ev);
    {
      std::lock_guard lk(stats->mu);
      stats->closed.push_back(closed.conn_id);
    }
    if (control) control->reaped(closed.conn_id);
    stats->changed.notify_waiters();
  }
}

}  // namespace velid_transport_core::reactor::testing
