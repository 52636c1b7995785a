// Awaiting Boost.Asio operations from runtime tasks, for the components that
// drive sockets on the runtime's reactor (HTTP, QUIC, WebRTC). Include it in
// .cpp files only: it pulls in Asio.
//
//   auto& ioc = runtime::asio_context();            // the current runtime's
//   tcp::socket sock(ioc);
//   auto [ec] = co_await runtime::await_asio<boost::system::error_code>(
//       [&](auto done) { sock.async_connect(endpoint, std::move(done)); },
//       [&] { sock.cancel(); });
//
// The operation starts when first awaited. If the awaiting task is
// cancelled first, the cancel function runs (typically `cancel()` on the I/O
// object) and the late completion is discarded; buffers the operation writes
// into must therefore stay alive until that completion arrives (own them in
// a shared_ptr, or prefer FdWatch-style readiness waits). When the operation
// completes on a worker of a multi-thread runtime, the awaiting task is
// polled on that worker as soon as the completion handler has stored the
// result, within that handler.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/runtime/internal/asio_core.h"
#include "platform/runtime/internal/poll.h"

namespace platform::runtime {

// The io_context of the runtime this task or worker runs on.
inline boost::asio::io_context& asio_context() { return internal::io_context(internal::require_core()); }

template <typename... Results>
class AsioOp : public internal::LeafAwaiter<AsioOp<Results...>> {
  struct State {
    std::mutex mu;
    std::optional<std::tuple<Results...>> result;
    Waker waker;
  };

 public:
  using Start = std::function<void(std::function<void(Results...)>)>;

  AsioOp(Start start, std::function<void()> cancel) : start_(std::move(start)), cancel_(std::move(cancel)) {}
  AsioOp(AsioOp&& o) noexcept : start_(std::move(o.start_)), cancel_(std::move(o.cancel_)), st_(std::move(o.st_)) {}
  ~AsioOp() {
    if (!st_ || done_) return;
    bool pending = false;
    {
      std::lock_guard lk(st_->mu);
      pending = !st_->result.has_value();
      st_->waker.reset();
    }
    if (pending && cancel_) cancel_();
  }

  bool poll(const Waker& w) {
    if (!st_) {
      st_ = std::make_shared<State>();
      st_->waker = w;
      start_([st = st_, core = &internal::require_core()](Results... r) {
        Waker wake;
        {
          std::lock_guard lk(st->mu);
          st->result.emplace(std::move(r)...);
          wake = std::move(st->waker);
        }
        core->wake_here(std::move(wake));
      });
      start_ = nullptr;
    }
    std::lock_guard lk(st_->mu);
    if (st_->result) return done_ = true;
    st_->waker.update(w);
    return false;
  }
  std::tuple<Results...> await_resume() {
    std::lock_guard lk(st_->mu);
    return std::move(*st_->result);
  }

 private:
  Start start_;
  std::function<void()> cancel_;
  std::shared_ptr<State> st_;
  bool done_ = false;
};

// See the header comment. `Results` are the completion handler's argument
// types, e.g. <boost::system::error_code, std::size_t> for a read.
template <typename... Results, typename StartFn>
AsioOp<Results...> await_asio(StartFn&& start, std::function<void()> cancel = {}) {
  return AsioOp<Results...>(
      [s = std::forward<StartFn>(start)](std::function<void(Results...)> done) mutable { s(std::move(done)); },
      std::move(cancel));
}

}  // namespace platform::runtime
