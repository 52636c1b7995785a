/*
 * Turns one-shot reactor waits into pollable readiness for a descriptor, tracked separately for
 * reading and writing. A poll that finds no readiness stores the task's waker and starts a wait
 * unless one is pending; the completion handler sets the flag and wakes the task, whose next poll
 * consumes it. Polls, handlers and close share this state under one mutex.
 */
#include "platform/runtime/fd_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>

#include "platform/runtime/internal/asio_core.h"
#include "platform/runtime/internal/runtime_core.h"

namespace platform::runtime {

struct FdWatch::Impl : std::enable_shared_from_this<FdWatch::Impl> {
  Impl(boost::asio::io_context& ioc, int fd) : desc(ioc, fd) {}

  struct Side {
    bool in_flight = false;
    bool ready = false;
    Waker waker;
  };

  std::mutex mu;
  boost::asio::posix::stream_descriptor desc;
  Side sides[2];
  bool closed = false;
};

bool FdWatch::Ready::poll(const Waker& w) {
  const int i = dir_ == Direction::read ? 0 : 1;
  std::lock_guard lk(impl_->mu);
  Impl::Side& side = impl_->sides[i];
  if (side.ready || impl_->closed) {
    // Consumed here, so a retry that hits EAGAIN waits afresh; `closed` stays set, so later polls
    // still return at once.
    side.ready = false;
    return true;
  }
  side.waker.update(w);
  if (!side.in_flight) {
    side.in_flight = true;
    const auto type = dir_ == Direction::read ? boost::asio::posix::stream_descriptor::wait_read
                                              : boost::asio::posix::stream_descriptor::wait_write;
    // The handler's own reference keeps the state alive if the task is cancelled or the watch
    // closed first. Asio never runs it inside this call, so holding the mutex cannot deadlock.
    impl_->desc.async_wait(type, [impl = impl_, i](const boost::system::error_code&) {
      Waker wake;
      {
        std::lock_guard lk2(impl->mu);
        impl->sides[i].in_flight = false;
        impl->sides[i].ready = true;  // the caller retries its syscall either way
        wake = std::move(impl->sides[i].waker);
      }
      // Woken after unlocking, since the woken task's poll takes the same mutex.
      wake.wake();
    });
  }
  return false;
}

FdWatch::FdWatch(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  impl_ = std::make_shared<Impl>(internal::io_context(internal::require_core()), fd);
}

FdWatch& FdWatch::operator=(FdWatch&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

FdWatch::~FdWatch() { close(); }

int FdWatch::fd() const noexcept { return impl_ ? const_cast<Impl&>(*impl_).desc.native_handle() : -1; }

void FdWatch::close() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    boost::system::error_code ec;
    // Cancels pending waits; their handlers still run, with an error, and wake the waiters.
    impl_->desc.close(ec);
  }
  impl_.reset();
}

}  // namespace platform::runtime
