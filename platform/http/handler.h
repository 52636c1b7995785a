// What the router calls: handlers that answer a request, and gates that run
// before every handler of a router group and may answer and stop the route.
//
// Both are shared by every connection of every transport at once, so they
// must be safe to call concurrently. A handler may stay suspended for as
// long as it likes (a WebTransport session lasts hours); the request and
// response it is given live until it returns.
//
//   auto hello = handler_fn([](Request&, Response& res) -> runtime::Task<void> {
//     res.set_text("hello");
//     co_return;
//   });
//   auto lan_only = gate_fn([](Request& req, Response& res) -> runtime::Task<GateDecision> {
//     if (req.peer_addr() && req.peer_addr()->is_loopback()) co_return GateDecision::proceed;
//     res.set_status(403);
//     co_return GateDecision::stop;
//   });
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/runtime/task.h"

namespace platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual runtime::Task<void> handle(Request& req, Response& res) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

enum class GateDecision { proceed, stop };

class Gate {
 public:
  virtual ~Gate() = default;
  // proceed: the next gate (or the handler) runs. stop: the response as the
  // gate left it is sent; no further gate or handler runs.
  virtual runtime::Task<GateDecision> check(Request& req, Response& res) = 0;
};
using GatePtr = std::shared_ptr<Gate>;

namespace detail {
template <typename F>
class FnHandler final : public Handler {
 public:
  explicit FnHandler(F f) : f_(std::move(f)) {}
  runtime::Task<void> handle(Request& req, Response& res) override { return f_(req, res); }

 private:
  F f_;
};
template <typename F>
class FnGate final : public Gate {
 public:
  explicit FnGate(F f) : f_(std::move(f)) {}
  runtime::Task<GateDecision> check(Request& req, Response& res) override { return f_(req, res); }

 private:
  F f_;
};
}  // namespace detail

// A handler from a callable `Task<void>(Request&, Response&)`. The callable
// (and its captures) lives as long as the handler, so a coroutine lambda may
// use its captures.
template <typename F>
HandlerPtr handler_fn(F f) {
  return std::make_shared<detail::FnHandler<std::decay_t<F>>>(std::move(f));
}

// A gate from a callable `Task<GateDecision>(Request&, Response&)`.
template <typename F>
GatePtr gate_fn(F f) {
  return std::make_shared<detail::FnGate<std::decay_t<F>>>(std::move(f));
}

}  // namespace platform::http
