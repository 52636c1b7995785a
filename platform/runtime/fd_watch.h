// Readiness of a non-blocking file descriptor on the runtime's reactor, as a
// runtime awaitable. Reads and writes stay ordinary syscalls; only the wait
// for readiness goes through the reactor, so nothing is in flight in a
// buffer when a waiting task is cancelled.
//
//   FdWatch watch(socket_fd);                       // owns the fd from here on
//   for (;;) {
//     ssize_t n = ::recv(watch.fd(), buf, size, 0);
//     if (n >= 0) break;
//     if (errno != EAGAIN && errno != EWOULDBLOCK) return error(errno);
//     co_await watch.readable();                    // select_biased works too
//   }
//
// Readiness is a hint: after a wake the caller retries its syscall and waits
// again on EAGAIN. Closing the watch (or destroying it) wakes every waiter.
#pragma once

#include <memory>

#include "platform/runtime/awaitable.h"

namespace platform::runtime {

class FdWatch {
 public:
  struct Impl;
  enum class Direction { read, write };

  class Ready : public Awaitable<Ready> {
   public:
    Ready(std::shared_ptr<Impl> impl, Direction d) noexcept : impl_(std::move(impl)), dir_(d) {}
    bool poll(const Waker& w);
    void await_resume() noexcept {}

   private:
    std::shared_ptr<Impl> impl_;
    Direction dir_;
  };

  FdWatch() = default;
  // Takes ownership of `fd` (made non-blocking) on the current runtime.
  explicit FdWatch(int fd);
  FdWatch(FdWatch&&) noexcept = default;
  FdWatch& operator=(FdWatch&& o) noexcept;
  ~FdWatch();

  int fd() const noexcept;
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  Ready readable() const { return Ready(impl_, Direction::read); }
  Ready writable() const { return Ready(impl_, Direction::write); }
  void close();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::runtime
