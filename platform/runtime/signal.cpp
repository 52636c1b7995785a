/*
 * Turns deliveries of a signal into a count that Recv::poll takes from one at a time. A poll that
 * finds the count at zero stores its waker and starts one async_wait, whose handler raises the
 * count and wakes the task.
 */
#include "platform/runtime/signal.h"

#include <boost/asio/signal_set.hpp>
#include <mutex>

#include "platform/runtime/internal/asio_core.h"
#include "platform/runtime/internal/runtime_core.h"

namespace platform::runtime {

struct SignalStream::Impl {
  Impl(boost::asio::io_context& ioc, int signo) : set(ioc, signo) {}
  std::mutex mu;
  boost::asio::signal_set set;
  std::uint64_t pending = 0;
  // One wait at a time; it outlives a dropped Recv, whose delivery then goes to the next one.
  bool in_flight = false;
  bool closed = false;
  Waker waker;
};

SignalStream::SignalStream(int signo)
    : impl_(std::make_shared<Impl>(internal::io_context(internal::require_core()), signo)) {}

SignalStream::~SignalStream() {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->set.cancel(ec);
  impl_->set.clear(ec);
}

bool SignalStream::Recv::poll(const Waker& w) {
  std::lock_guard lk(impl_->mu);
  if (impl_->pending > 0) {
    --impl_->pending;
    return true;
  }
  impl_->waker.update(w);
  if (!impl_->in_flight && !impl_->closed) {
    impl_->in_flight = true;
    // The handler's copy of impl keeps the state alive after the stream is gone.
    impl_->set.async_wait([impl = impl_](const boost::system::error_code& ec, int) {
      Waker wake;
      {
        std::lock_guard lk2(impl->mu);
        impl->in_flight = false;
        if (!ec) ++impl->pending;
        wake = std::move(impl->waker);
      }
      wake.wake();
    });
  }
  return false;
}

}  // namespace platform::runtime
