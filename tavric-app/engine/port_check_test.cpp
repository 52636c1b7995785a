// The viewer-port wait on the virtual clock: shown while the port is held,
// retried every 3 seconds, cleared and done within 3 seconds of its release.
#include "tavric-app/engine/port_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "tavric-app/engine/serve_error.h"

namespace tavric_app {
namespace {

namespace rt = ::platform::runtime;

// A listener holding an ephemeral IPv6 (dual-stack) port.
class HeldPort {
 public:
  // The port in `addr` stays zero, so the kernel picks a free one; `getsockname` then overwrites
  // `addr` with the address actually bound, and `port_` is read from there.
  HeldPort() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  // Runs `release()` again even after a test has called it; the descriptor is -1 by then, so
  // nothing is closed twice.
  ~HeldPort() { release(); }
  // A copy would hold the same descriptor, and the second destructor would close a number that may
  // already belong to another socket.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

class PortCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The serve error is process-wide, so text left by another test would be read here as this
    // one's.
    set_serve_error(std::nullopt);
    // Recorded from debug level up, so a test that expects no lines rules out debug lines too.
    log_ = std::make_shared<::platform::log::testing::RecordingReceiver>();
    ::platform::log::testing::replace_global(log_, ::platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    ::platform::log::testing::reset_global();
    set_serve_error(std::nullopt);
  }
  std::shared_ptr<::platform::log::testing::RecordingReceiver> log_;
};

TEST_F(PortCheckTest, AHeldPortIsShownAndRetriedUntilItIsReleased) {
  HeldPort held;
  const std::uint16_t port = held.port();
  // Only the start of the text, up to the bracket, and its end are compared; what stands between
  // them is left open.
  const std::string busy = "Can't serve \u2014 port " + std::to_string(port) + " is in use (";
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    const rt::Instant start = rt::now();
    std::optional<rt::Duration> done_at;
    // Arguments, not captures: the coroutine outlives the lambda object.
    auto waiter = rt::spawn([](std::uint16_t p, rt::Instant from, std::optional<rt::Duration>* at) -> rt::Task<void> {
      co_await wait_until_port_free(p);
      *at = rt::now() - from;
    }(port, start, &done_at));
    // Gives the spawned waiter its turn: its attempt at 0 fails and it goes to sleep before the
    // checks below read the text and the log.
    co_await rt::sleep(std::chrono::milliseconds(1));
    auto shown = serve_error();
    EXPECT_TRUE(shown && shown->starts_with(busy) && shown->ends_with("Address already in use (os error 98))"))
        << shown.value_or("nothing");
    EXPECT_EQ(log_->count("viewer port " + std::to_string(port) + " not bindable: Address already in use"), 1U)
        << ::testing::PrintToString(log_->lines());
    // Held for 7 seconds: attempts at 0, 3 and 6 fail, the one at 9 succeeds.
    co_await rt::sleep(std::chrono::milliseconds(7000 - 1));
    EXPECT_EQ(log_->count("viewer port " + std::to_string(port) + " not bindable"), 3U);
    EXPECT_FALSE(done_at.has_value());
    // Released at 7 seconds, between the attempts at 6 and 9, so the waiter notices after 2
    // seconds, inside the 3-second bound.
    held.release();
    const rt::Instant released = rt::now();
    // The waiter writes through a pointer to `done_at` in this coroutine's frame, so the frame has
    // to stay until the waiter is done.
    co_await waiter;
    EXPECT_LE(rt::now() - released, kPortRetry);
    EXPECT_EQ(done_at, std::optional<rt::Duration>(3 * kPortRetry));
    EXPECT_EQ(serve_error(), std::nullopt) << "cleared once the port is free";
  }());
}

TEST_F(PortCheckTest, AFreePortNeedsOneAttemptAndShowsNothing) {
  HeldPort probe_for_a_free_port;
  const std::uint16_t port = probe_for_a_free_port.port();
  probe_for_a_free_port.release();
  // Text from an earlier failure has to go even when the first attempt succeeds and no failure was
  // ever shown.
  set_serve_error("stale");
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([&]() -> rt::Task<void> {
    const rt::Instant start = rt::now();
    co_await wait_until_port_free(port);
    // Any retry sleep would have moved the virtual clock, so equal instants mean the first attempt
    // was enough.
    EXPECT_EQ(rt::now(), start);
  }());
  EXPECT_EQ(serve_error(), std::nullopt);
  EXPECT_EQ(log_->lines().size(), 0U);
}

TEST_F(PortCheckTest, AnIpv4HolderIsFoundToo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto r = probe_port(ntohs(addr.sin_port));
  ::close(fd);
  // The holder is closed before this check because a failing ASSERT leaves the test at once and
  // would skip the close.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace tavric_app
