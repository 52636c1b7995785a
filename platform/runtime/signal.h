// A stream of deliveries of one POSIX signal (SIGINT, SIGUSR1, ...), received
// through the runtime's reactor rather than in a signal handler.
//
//   SignalStream interrupts(SIGINT);               // on a runtime
//   co_await interrupts.recv();                    // one delivery
//
// Deliveries that arrive while nobody waits are counted and handed out one
// per recv. Create it inside a runtime.
#pragma once

#include <memory>

#include "platform/runtime/internal/poll.h"

namespace platform::runtime {

class SignalStream {
 public:
  struct Impl;

  class Recv : public internal::LeafAwaiter<Recv> {
   public:
    explicit Recv(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
    bool poll(const Waker& w);
    void await_resume() noexcept {}

   private:
    std::shared_ptr<Impl> impl_;
  };

  explicit SignalStream(int signo);
  SignalStream(SignalStream&&) noexcept = default;
  ~SignalStream();

  Recv recv() const { return Recv(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::runtime
