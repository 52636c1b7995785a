/*
 * Sets up the UDP socket and TLS credentials of the endpoint and runs the loop that drives it.
 * bind() fills a shared Core, and serve() drives that Core either on a thread of its own or as a
 * task on the runtime. stop() only sets a flag under the Core's lock and wakes the driver, so it
 * returns without waiting for serve() to end.
 */
#include "platform/quic/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/log/log.h"
#include "platform/quic/internal/conn_io.h"
#include "platform/quic/internal/driver_thread.h"
#include "platform/quic/internal/lock.h"
#include "platform/quic/internal/state.h"
#include "platform/quic/transport/udp_socket.h"
#include "platform/runtime/fd_watch.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/thread.h"
#include "platform/runtime/time.h"

namespace platform::quic {

using internal::Core;
using runtime::Task;

namespace {

// Binds a fresh non-blocking UDP socket on the configured address and port.
std::expected<int, Error> bind_socket(const ServerConfig& config) {
  sockaddr_in6 a6{};
  sockaddr_in a4{};
  // A colon occurs only in IPv6 literals, so "::" selects AF_INET6 and a dotted address AF_INET.
  // Host names are not resolved; inet_pton turns them down below.
  const bool v6 = config.address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(
        Error{std::string("The UDP socket could not be created: ") + std::generic_category().message(errno)});
  int on = 1, off = 0;
  // The kernel may grant less than these 4 MiB. The results are not checked, so a smaller buffer
  // does not fail the bind.
  int buf = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)on;
  int rv;
  // IPV6_V6ONLY is switched off before the bind, so a socket on "::" also receives IPv4 traffic,
  // as mapped addresses.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(config.port);
    if (inet_pton(AF_INET6, config.address.c_str(), &a6.sin6_addr) != 1) {
      ::close(fd);
      return std::unexpected(Error{"The listen address is not valid."});
    }
    rv = ::bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6);
  } else {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(config.port);
    if (inet_pton(AF_INET, config.address.c_str(), &a4.sin_addr) != 1) {
      ::close(fd);
      return std::unexpected(Error{"The listen address is not valid."});
    }
    rv = ::bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  }
  if (rv != 0) {
    // The message is built before close(), which may overwrite errno.
    std::string e = std::generic_category().message(errno);
    ::close(fd);
    return std::unexpected(Error{"The UDP port could not be bound: " + e});
  }
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<Server>, Error> Server::bind(ServerConfig config, Handler handler) {
  // A socket handed over is ours from here on, whatever happens.
  struct Handed {
    int fd;
    ~Handed() {
      if (fd >= 0) ::close(fd);
    }
    // Leaves -1 behind, so the destructor no longer closes the socket; a failure after this call
    // has to close it explicitly.
    int take() { return std::exchange(fd, -1); }
  } handed{config.bound_socket};
  auto core = std::make_shared<Core>();
  core->config = std::move(config);
  core->handler = std::move(handler);
  if (core->config.transport.congestion == CongestionControl::bbr) {
    // A logged threshold of 0.0 means that none was configured.
    TAVRIC_INFO("platform::quic", "congestion controller BBRv3 mapped to ngtcp2 BBRv2",
                {"loss_threshold", core->config.transport.bbr_loss_threshold.value_or(0.0)});
  }
  if (core->config.transport.send_window == 0) {
    TAVRIC_INFO("platform::quic", "send window left to the library default", {"window", "10MB"});
  }
  if (gnutls_certificate_allocate_credentials(&core->cred) != 0) return std::unexpected(Error{"Out of memory."});
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(core->config.certificate_pem.data()),
                      static_cast<unsigned>(core->config.certificate_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(core->config.private_key_pem.data()),
                     static_cast<unsigned>(core->config.private_key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(core->cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
    return std::unexpected(Error{std::string("The certificate or key could not be loaded: ") + gnutls_strerror(rv)});

  int fd = -1;
  if (handed.fd >= 0) {
    fd = handed.take();
    int buf = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // A socket handed over may still be blocking, which would stall the driver on an empty read.
    // The current flags are read first so that only O_NONBLOCK is added.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      std::string e = std::generic_category().message(errno);
      ::close(fd);
      return std::unexpected(Error{"The UDP socket could not be made non-blocking: " + e});
    }
  } else {
    auto bound = bind_socket(core->config);
    if (!bound) return std::unexpected(bound.error());
    fd = *bound;
  }
  // Asks the kernel for the address really in use: with port 0 it picked the port itself, and for
  // a socket handed over the configured port says nothing.
  core->local_len = sizeof core->local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&core->local), &core->local_len);
  core->port = ntohs(core->local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(core->local).sin6_port
                                                       : reinterpret_cast<sockaddr_in&>(core->local).sin_port);
  // Kernels that know UDP_SEGMENT (4.18 and later) answer this query.
  core->sock.gso = transport::gso_available(fd);
  core->sock.fd = fd;
  return std::make_shared<Server>(std::move(core));
}

Server::~Server() { stop(); }

std::uint16_t Server::local_port() const { return core_->port; }

std::size_t Server::connection_count() const {
  std::lock_guard lk(core_->mu);
  return core_->conns.size();
}

void Server::stop() const {
  {
    std::lock_guard lk(core_->mu);
    // Set before the wake, so the pass that follows sees it. Calling stop() again, as the
    // destructor does, just repeats both steps.
    core_->stopping = true;
  }
  internal::notify_driver(*core_);
}

namespace {

// The driver as a task on the runtime: on a virtual clock, whose deadlines
// only the runtime's timers keep, or where the kernel gave no epoll set.
Task<void> drive_on_runtime(std::shared_ptr<Core> core) {
  if (!core->watch) core->watch = runtime::FdWatch(core->sock.fd);
  // One timer for the whole loop: it is re-armed only when the deadline
  // moves earlier (or it fired). A later deadline leaves it as it is, and an
  // early wake just recomputes: re-arming on every packet costs a syscall.
  runtime::Sleep timer(std::nullopt);
  std::optional<runtime::Instant> armed;
  internal::DriverBuffers buffers;
  for (;;) {
    // Enabled before the pass so that work queued while it runs still completes this notification.
    // Created after the pass, it could miss that wake and leave the work until the next deadline,
    // up to an hour away.
    auto woken = core->wake.notified();
    woken.enable();
    const internal::PassOutcome pass = internal::run_pass(*core, buffers);
    if (pass.finished) co_return;
    // Sending cannot go on until the socket has room, so the wait is for that or for incoming
    // packets. Work queued meanwhile is picked up by the next pass.
    if (pass.socket_full) {
      co_await runtime::select_biased(core->watch.writable(), core->watch.readable());
      continue;
    }
    const ngtcp2_tstamp now = internal::timestamp();
    // A deadline already due gets another pass at once. This also keeps the unsigned subtraction
    // below from wrapping.
    if (pass.next && *pass.next <= now) {
      continue;
    }
    // Carries the deadline from the QUIC clock to the runtime's by way of the time left: 5,000,000
    // ns to go becomes 5 ms from now.
    const runtime::Instant deadline =
        runtime::now() +
        (pass.next ? runtime::Duration(static_cast<std::int64_t>(*pass.next - now)) : std::chrono::hours(1));
    // Say the timer is armed for 50 ms and the deadline moves to 80 ms: it stays as it is, fires
    // at 50, and is then re-armed for 80 because it has elapsed. Without the is_elapsed() test, a
    // fired timer would complete every later wait at once and the loop would spin.
    if (!armed || deadline < *armed || timer.is_elapsed()) {
      timer.reset(deadline);
      armed = deadline;
    }
    co_await runtime::select_biased(core->watch.readable(), woken, timer);
  }
}

// Shared by the driver thread and the task awaiting it. The flag records the end, and the
// notification only prompts the task to look at it.
struct DriverDone {
  runtime::Notify notify;
  std::atomic<bool> finished{false};
};

// Owns the driver thread for its task: a cancelled task asks the thread to
// return and waits for it, so no pass runs after the task is gone.
struct DriverThread {
  std::shared_ptr<Core> core;
  runtime::Thread<void> thread;

  DriverThread(std::shared_ptr<Core> c, runtime::Thread<void> t) : core(std::move(c)), thread(std::move(t)) {}
  DriverThread(const DriverThread&) = delete;
  DriverThread& operator=(const DriverThread&) = delete;
  ~DriverThread() {
    // After a normal end the task has already joined, so the rest runs only when the task is
    // destroyed while still waiting.
    if (!thread.joinable()) return;
    {
      std::lock_guard lk(core->mu);
      core->driver_quit = true;
    }
    internal::notify_driver(*core);
    (void)thread.join();
  }
};

Task<void> drive_on_thread(std::shared_ptr<Core> core, internal::DriverWait wait) {
  {
    std::lock_guard lk(core->mu);
    // A cancelled serve() leaves this set on the shared Core, and a new thread would otherwise
    // start with a request to quit.
    core->driver_quit = false;
  }
  // Has to happen before `wait` is moved into the thread's closure below.
  core->wake_fd.store(wait.wake_fd(), std::memory_order_release);
  auto done = std::make_shared<DriverDone>();
  DriverThread driver(core, runtime::spawn_thread("quic-driver", [core, done, wait = std::move(wait),
                                                                  handle = runtime::Handle::current()]() mutable {
                        // Its destructor runs on every way out of the thread body, exceptions
                        // included, so the task is not left waiting. Declared before `entered`, it
                        // signals after the runtime has been left.
                        struct Signal {
                          DriverDone& d;
                          explicit Signal(DriverDone& done) : d(done) {}
                          Signal(const Signal&) = delete;
                          Signal& operator=(const Signal&) = delete;
                          ~Signal() {
                            d.finished.store(true, std::memory_order_release);
                            d.notify.notify_one();
                          }
                        } signal(*done);
                        const runtime::EnterGuard entered = handle.enter();
                        internal::run_driver(*core, wait);
                      }));
  while (!done->finished.load(std::memory_order_acquire)) co_await done->notify.notified();
  // The thread has already signalled its end, so this join blocks the worker only for the thread's
  // last steps. A panic over there is raised again here and reaches whoever awaits serve().
  auto joined = driver.thread.join();
  if (!joined && joined.error().is_panic()) runtime::panic(joined.error().text());
}

}  // namespace

Task<void> Server::serve() const {
  // The coroutine's own reference keeps the Core alive if the Server is destroyed while serve() is
  // suspended; nothing below uses `this`.
  auto core = core_;
  if (core->config.driver_thread && !runtime::Handle::current().is_virtual_time()) {
    // If no wait object can be opened, control falls through to the runtime driver, so the
    // endpoint is served either way.
    if (auto wait = internal::DriverWait::open(core->sock.fd, core->wake_fd.load(std::memory_order_acquire))) {
      co_await drive_on_thread(core, std::move(*wait));
      co_return;
    }
  }
  co_await drive_on_runtime(core);
}

}  // namespace platform::quic
