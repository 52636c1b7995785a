/*
 * Checks the rules for binding one port number on both TCP and UDP, first with scripted binders
 * and then with real sockets. The scripted part feeds a list of TCP errors to the retry loop and
 * compares the ports tried, the number of attempts and the exact error text. The last test
 * occupies a port for real and goes through the whole listener bind, so it also covers how system
 * errors reach the caller and whether the other socket is released.
 */
#include "host/web/actor_listener/internal/bind_retry.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "host/web/actor_listener/listener.h"
#include "host/web/actor_listener/router.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::actor_listener {
namespace {

namespace rt = platform::runtime;
using internal::BindFailure;
using internal::UdpSocket;

// The system's binders, played: the UDP side hands out ephemeral ports 40001,
// 40002, ... (or fails), the TCP side fails with the scripted errors in turn
// and then succeeds. Records what was tried.
struct ScriptedBinds {
  std::vector<int> tcp_errors;  // errno of each failing TCP attempt, in order
  bool udp_fails = false;
  std::vector<std::uint16_t> udp_ports;
  std::vector<std::uint16_t> tcp_ports;

  // Both lambdas hold a pointer to this object, so it must outlive the returned task; the tests
  // keep it in a local while block_on runs.
  rt::Task<std::expected<internal::BoundPort<std::uint16_t>, std::string>> bind(std::uint16_t port) {
    auto udp = [this](std::uint16_t p) -> std::expected<UdpSocket, BindFailure> {
      udp_ports.push_back(p);
      if (udp_fails) return std::unexpected(BindFailure{"no UDP", EADDRINUSE});
      // The attempt is recorded just before this, so the size is already 1 on the first call and
      // the first port given is 40001. A fixed port is handed back unchanged.
      const std::uint16_t given = p == 0 ? static_cast<std::uint16_t>(40000 + udp_ports.size()) : p;
      // A real descriptor, so that closing it can be counted.
      return UdpSocket(::dup(STDERR_FILENO), given);
    };
    auto tcp = [this](std::uint16_t p) -> rt::Task<std::expected<std::uint16_t, BindFailure>> {
      tcp_ports.push_back(p);
      // The count includes the current attempt, so attempt n takes error n - 1, and the first
      // attempt past the end of the list succeeds. With two errors, the third try gets through.
      if (tcp_ports.size() <= tcp_errors.size()) {
        co_return std::unexpected(BindFailure{"taken", tcp_errors[tcp_ports.size() - 1]});
      }
      co_return p;
    };
    return internal::bind_one_port<std::uint16_t>("::", port, udp, tcp);
  }
};

TEST(BindOnePortTest, AnEphemeralPortIsRetriedWithAFreshUdpPortUpTo128Attempts) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  // The two sides of the limit: after 127 failures the 128th attempt still runs and succeeds,
  // while 128 failures use up every attempt.
  const std::vector<int> in_use_127(127, EADDRINUSE);
  const std::vector<int> in_use_128(128, EADDRINUSE);
  struct Case {
    const char* name;
    std::vector<int> tcp_errors;
    std::string error;      // the failure, when the bind fails
    std::size_t tcp_tries;  // TCP binds made
    int attempts;           // 0: the bind fails
    std::uint16_t port;
  } cases[] = {
      {"port 0, free at once", {}, "", 1, 1, 0},
      {"port 0, in use, then free", {EADDRINUSE, EADDRINUSE}, "", 3, 3, 0},
      {"port 0, permission denied is retried", {EACCES}, "", 2, 2, 0},
      {"port 0, free on the last attempt", in_use_127, "", 128, 128, 0},
      {"port 0, in use on every attempt", in_use_128, "Actor listener TCP bind address=[::]:40128 attempt=128: taken",
       128, 0, 0},
      {"port 0, another error is not retried",
       {EADDRNOTAVAIL},
       "Actor listener TCP bind address=[::]:40001 attempt=1: taken",
       1,
       0,
       0},
      {"fixed port in use: no retry",
       {EADDRINUSE},
       "Actor listener TCP bind address=[::]:8443 attempt=1: taken",
       1,
       0,
       8443},
      {"fixed port free", {}, "", 1, 1, 8443},
  };
  for (const auto& c : cases) {
    ScriptedBinds binds{.tcp_errors = c.tcp_errors};
    auto bound = runtime.block_on(binds.bind(c.port));
    EXPECT_EQ(binds.tcp_ports.size(), c.tcp_tries) << c.name;
    if (c.attempts == 0) {
      ASSERT_FALSE(bound.has_value()) << c.name;
      EXPECT_EQ(bound.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(bound.has_value()) << c.name << ": " << bound.error();
    EXPECT_EQ(bound->attempts, c.attempts) << c.name;
    // The scripted TCP side returns the port it was given in place of a server, so this shows that
    // TCP was bound on the reported number.
    EXPECT_EQ(bound->tcp, bound->port) << c.name;
    EXPECT_EQ(bound->udp.port(), bound->port) << c.name;  // one number for both
    EXPECT_GE(bound->udp.fd(), 0) << c.name;
    if (c.port == 0) {
      // UDP first on a port the system picks, TCP on that number, each attempt fresh.
      EXPECT_EQ(binds.udp_ports, std::vector<std::uint16_t>(c.tcp_tries, 0)) << c.name;
      for (std::size_t i = 0; i < binds.tcp_ports.size(); ++i) {
        // Each retry must use the number of its own new UDP socket: 40001, then 40002 and so on. A
        // repeat would mean that the old socket was kept.
        EXPECT_EQ(binds.tcp_ports[i], 40001 + i) << c.name;
      }
    } else {
      EXPECT_EQ(binds.udp_ports, std::vector<std::uint16_t>{c.port}) << c.name;  // UDP after TCP
      EXPECT_EQ(bound->port, c.port) << c.name;
    }
  }
}

TEST(BindOnePortTest, AFailedUdpBindEndsWithItsContext) {
  rt::Runtime runtime = rt::Runtime::current_thread();
  // The binding order shows in the number of TCP tries. With port 0 UDP comes first, so its
  // failure leaves TCP untouched; with a fixed port TCP has already been bound once. Although the
  // scripted error is "address in use", both stop at attempt 1, because UDP failures are not
  // retried.
  for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{8443}}) {
    ScriptedBinds binds{.udp_fails = true};
    auto bound = runtime.block_on(binds.bind(port));
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), port == 0 ? "Actor listener ephemeral UDP bind address=[::]:0 attempt=1: no UDP"
                                       : "Actor listener explicit UDP bind address=[::]:8443 attempt=1: no UDP");
    EXPECT_EQ(binds.tcp_ports.size(), port == 0 ? 0U : 1U);
  }
}

// Real sockets: a fixed port whose TCP or UDP side another socket holds fails
// on the first attempt with the step's context, and leaves nothing bound.
TEST(BindOnePortTest, AFixedPortInUseFailsOnTheFirstAttempt) {
  test_support::ScratchDir home{"tavric-bind"};
  // Set before the certificate is loaded or created, so that anything stored under HOME goes to
  // the scratch folder and not to the real one.
  platform::env::ScopedVar home_var{"HOME", home.path().string()};
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  auto cert = wt_cert::WtCertificate::load_or_create();
  ASSERT_TRUE(cert.has_value());
  // The listener refuses to bind without a router, so one is built from placeholder handlers; no
  // request is sent to them here.
  auto unused =
      platform::http::handler_fn([](platform::http::Request&, platform::http::Response& res) -> rt::Task<void> {
        res.set_status(501);
        co_return;
      });
  auto table = router(
      {.slots = {unused, unused, unused}, .cert = *cert, .port = std::make_shared<std::atomic<std::uint16_t>>(0)});

  // Holding the TCP side makes the first step fail; holding only the UDP side lets TCP succeed and
  // fails the second step, which is where cleanup matters.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const int holder = ::socket(AF_INET, type, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) ASSERT_EQ(::listen(holder, 1), 0);
    // The holder was bound to port 0, so the number the system chose has to be read back before
    // the listener can be pointed at it.
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);

    auto bound =
        runtime.block_on(ActorListener::bind({.address = "127.0.0.1", .port = port, .router = table, .cert = *cert}));
    ASSERT_FALSE(bound.has_value());
    const std::string context = type == SOCK_STREAM ? "Actor listener TCP bind address=127.0.0.1:"
                                                    : "Actor listener explicit UDP bind address=127.0.0.1:";
    // Finding the context at position 0 is a prefix check. The rest of the message is the system's
    // own wording and is left open.
    EXPECT_EQ(bound.error().rfind(context + std::to_string(port) + " attempt=1: ", 0), 0U) << bound.error();
    ::close(holder);
    if (type == SOCK_DGRAM) {
      // The TCP side bound before the UDP failure was let go.
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      // Address reuse keeps remains of closed connections from failing the probe, while on Linux a
      // socket still listening on the port would make the bind fail.
      const int on = 1;
      ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(probe);
    }
  }
}

}  // namespace
}  // namespace tavric_host::actor_listener
