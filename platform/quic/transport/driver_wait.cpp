#include "platform/quic/transport/driver_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <utility>

namespace platform::quic::transport {

namespace {

// Pacing deadlines are tens of microseconds apart on a fast path; the
// kernel's default 50 µs of timer slack would make each paced burst late.
constexpr unsigned long kTimerSlackNs = 1000;

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

}  // namespace

std::optional<DriverWait> DriverWait::open(int socket_fd, int known_wake_fd) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return std::nullopt;
  const int known = known_wake_fd;
  const int ev = known >= 0 ? known : ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event sock{};
  sock.events = EPOLLIN;
  sock.data.fd = socket_fd;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = ev;
  if (ev < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, socket_fd, &sock) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &wake) != 0) {
    if (ev >= 0 && known < 0) ::close(ev);
    ::close(ep);
    return std::nullopt;
  }
  return DriverWait(ep, socket_fd, ev);
}

DriverWait::DriverWait(DriverWait&& o) noexcept
    : epoll_fd_(std::exchange(o.epoll_fd_, -1)),
      socket_fd_(o.socket_fd_),
      wake_fd_(o.wake_fd_),
      watching_writable_(o.watching_writable_),
      precise_timeout_(o.precise_timeout_) {}

DriverWait::~DriverWait() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void DriverWait::wait(bool socket_full, std::optional<ngtcp2_tstamp> deadline) {
  if (socket_full != watching_writable_) {
    // Level-triggered: while sends wait for room a readable socket must not
    // end every wait (the pass reads nothing until the sends are out).
    epoll_event sock{};
    sock.events = socket_full ? EPOLLOUT : EPOLLIN;
    sock.data.fd = socket_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, socket_fd_, &sock) == 0) watching_writable_ = socket_full;
  }
  timespec limit{};
  const timespec* limit_ptr = nullptr;
  int limit_ms = -1;
  if (deadline) {
    const ngtcp2_tstamp now = timestamp();
    const std::uint64_t ns = *deadline > now ? *deadline - now : 0;
    limit.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    limit.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    limit_ptr = &limit;
    // Rounded up: waking early only costs a pass that finds nothing due.
    const std::uint64_t ms = (ns + 999'999) / 1'000'000;
    limit_ms = static_cast<int>(std::min<std::uint64_t>(ms, std::numeric_limits<int>::max()));
  }
  std::array<epoll_event, 2> events{};
  int n = -1;
  if (precise_timeout_) {
    n = ::epoll_pwait2(epoll_fd_, events.data(), static_cast<int>(events.size()), limit_ptr, nullptr);
    if (n < 0 && errno == ENOSYS) precise_timeout_ = false;  // a kernel before 5.11
  }
  if (!precise_timeout_) n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), limit_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[static_cast<std::size_t>(i)];
    if (e.data.fd == wake_fd_) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    } else if ((e.events & EPOLLERR) != 0) {
      // A pending socket error is reported until it is read: left there it
      // would end every wait at once.
      int error = 0;
      socklen_t len = sizeof error;
      (void)::getsockopt(socket_fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  }
}

std::optional<ngtcp2_tstamp> hold_until(const PassOutcome& pass, ngtcp2_tstamp start) {
  if (pass.finished || pass.socket_full || pass.packets_sent < kBusyPassPackets) return std::nullopt;
  const ngtcp2_tstamp until = start + kBusyGapNs;
  return pass.next && *pass.next < until ? *pass.next : until;
}

void run_driver(DriverWait& wait, PassRunner& passes) {
  (void)::prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  for (;;) {
    const ngtcp2_tstamp start = timestamp();
    const PassOutcome pass = passes.run_pass();
    if (pass.finished) return;
    if (const auto hold = hold_until(pass, start)) {
      if (const ngtcp2_tstamp now = timestamp(); *hold > now) {
        const std::uint64_t ns = *hold - now;
        timespec pause{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
      }
    }
    if (pass.socket_full) {
      // As the task loop does: nothing else moves until the socket drains.
      wait.wait(true, std::nullopt);
      continue;
    }
    if (pass.next && *pass.next <= timestamp()) continue;
    wait.wait(false, pass.next);
  }
}

}  // namespace platform::quic::transport
