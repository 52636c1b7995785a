// The driver on a thread of its own. A driver task on the runtime's shared
// workers pays, on every packet event, for the reactor handing its loop from
// one worker to the other (a futex wake and a context switch) and for
// re-arming a timerfd around every deadline; on a real clock the driver
// instead blocks in one epoll_pwait2 on the socket, a wake-up eventfd and
// its next deadline, and runs its passes where it woke.
//
//   auto wait = DriverWait::open(sock.fd, -1);  // nullopt: use the task loop
//   wake_fd = wait->wake_fd();                   // handles now write to it
//   run_driver(*wait, passes);                   // until a pass says finished
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/runtime/time.h"

namespace platform::quic::transport {

// ngtcp2's clock: the runtime's, so virtual time reaches the library too.
inline ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(runtime::now().time_since_epoch()).count());
}

// What one driver pass leaves for the wait that follows it.
struct PassOutcome {
  std::optional<ngtcp2_tstamp> next;  // the earliest connection deadline
  bool socket_full = false;           // wait for the socket to drain first
  bool finished = false;              // stopped and every connection gone, or quit
  std::uint64_t packets_sent = 0;     // QUIC packets the pass wrote
};

// The epoll set a driver thread waits on: the socket (readable, or writable
// while sends wait for room) and the eventfd that handles write to.
class DriverWait {
 public:
  // Waits on `socket_fd` and on `known_wake_fd`, or on a new eventfd when
  // that is -1 (an endpoint served again keeps the one its handles know).
  // Nullopt when the kernel gives no epoll set or eventfd.
  static std::optional<DriverWait> open(int socket_fd, int known_wake_fd);
  DriverWait(DriverWait&& o) noexcept;
  DriverWait& operator=(DriverWait&&) = delete;
  DriverWait(const DriverWait&) = delete;
  DriverWait& operator=(const DriverWait&) = delete;
  // Closes the epoll set; the eventfd goes to the Core that took it.
  ~DriverWait();

  // The eventfd, for the endpoint's handles (the endpoint closes it).
  int wake_fd() const { return wake_fd_; }

  // Waits for the socket (writable when `socket_full`, else readable), a
  // wake-up or `deadline` (none: no limit), whichever comes first.
  void wait(bool socket_full, std::optional<ngtcp2_tstamp> deadline);

 private:
  DriverWait(int epoll_fd, int socket_fd, int wake_fd)
      : epoll_fd_(epoll_fd), socket_fd_(socket_fd), wake_fd_(wake_fd) {}

  int epoll_fd_ = -1;
  int socket_fd_ = -1;
  int wake_fd_ = -1;
  bool watching_writable_ = false;
  bool precise_timeout_ = true;  // epoll_pwait2 (nanoseconds) is there
};

// After a busy pass (a bulk send: many packets) the driver lets kBusyGapNs
// go by from the pass's start before it looks at the socket and the handles
// again, or less when a deadline comes first. The acknowledgements and
// writes that arrive meanwhile then take one pass instead of one each: on a
// fast path a pass per acknowledgement costs a context switch each way,
// most of the driver's CPU. A quiet pass (a request, an input event) holds
// nothing back, so interactive traffic sees no added delay.
constexpr std::uint64_t kBusyGapNs = 300'000;
constexpr std::uint64_t kBusyPassPackets = 8;

// When the driver may wait again after `pass`, begun at `start`; none: at
// once. Never later than the pass's next deadline.
std::optional<ngtcp2_tstamp> hold_until(const PassOutcome& pass, ngtcp2_tstamp start);

// The endpoint's side of the driver loop: one pass over its connections.
class PassRunner {
 public:
  virtual PassOutcome run_pass() = 0;

 protected:
  ~PassRunner() = default;
};

// Runs passes until one reports finished, waiting between them (and
// holding back after a busy one). Sets this thread's timer slack to 1 µs.
void run_driver(DriverWait& wait, PassRunner& passes);
}  // namespace platform::quic::transport
