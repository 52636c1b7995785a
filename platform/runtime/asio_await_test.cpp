/*
 * Exercises awaiting Asio operations from runtime tasks, first over real loopback sockets and then
 * with a timer that loses a select. In the echo test a spawned task accepts while the test's own
 * coroutine connects, and both sides drive the same io_context.
 */
#include "platform/runtime/asio_await.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

Task<void> echo_once(tcp::acceptor* acc) {
  tcp::socket peer(acc->get_executor());
  // If this task is dropped while the accept is pending, the second function cancels it on the
  // acceptor.
  auto [ec] = co_await await_asio<error_code>([&](auto done) { acc->async_accept(peer, std::move(done)); },
                                              [&] { acc->cancel(); });
  EXPECT_FALSE(ec);
  auto buf = std::make_shared<std::string>(5, '\0');
  auto [rec, n] = co_await await_asio<error_code, std::size_t>(
      [&](auto done) { asio::async_read(peer, asio::buffer(*buf), std::move(done)); });
  // async_read completes only when the buffer is full or an error occurs, so 5 means the whole
  // message arrived.
  EXPECT_EQ(n, 5U);
  auto [wec, m] = co_await await_asio<error_code, std::size_t>(
      [&](auto done) { asio::async_write(peer, asio::buffer(*buf), std::move(done)); });
  EXPECT_FALSE(wec);
  (void)rec;
  (void)m;
}

TEST(AsioAwait, LoopbackEchoOnTheRuntimeReactor) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> Task<void> {
    auto& ioc = asio_context();
    // Port 0 lets the system pick a free port. This constructor also listens, so the client may
    // connect before the spawned task reaches its accept.
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto server = spawn(echo_once(&acc));
    tcp::socket client(ioc);
    auto [cec] = co_await await_asio<error_code>(
        [&](auto done) { client.async_connect(acc.local_endpoint(), std::move(done)); });
    EXPECT_FALSE(cec);
    std::string out = "hello";
    (void)co_await await_asio<error_code, std::size_t>(
        [&](auto done) { asio::async_write(client, asio::buffer(out), std::move(done)); });
    auto in = std::make_shared<std::string>(5, '\0');
    auto [rec, n] = co_await await_asio<error_code, std::size_t>(
        [&](auto done) { asio::async_read(client, asio::buffer(*in), std::move(done)); });
    EXPECT_FALSE(rec);
    EXPECT_EQ(n, 5U);
    EXPECT_EQ(*in, "hello");
    // The task holds a raw pointer to acc, so it must finish before acc leaves scope.
    EXPECT_TRUE((co_await server).has_value());
  }());
}

TEST(AsioAwait, CancelledOperationIsCancelledOnTheObject) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([]() -> Task<void> {
    asio::steady_timer timer(asio_context(), std::chrono::hours(1));
    bool cancelled = false;
    // The one-hour wait is index 0 and the 1 ms sleep index 1. Destroying the losing AsioOp, which
    // has no result yet, runs the cancel function.
    auto r = co_await select_biased(await_asio<error_code>([&](auto done) { timer.async_wait(std::move(done)); },
                                                           [&] {
                                                             cancelled = true;
                                                             timer.cancel();
                                                           }),
                                    sleep(1ms));
    EXPECT_EQ(r.index(), 1U);
    EXPECT_TRUE(cancelled);
  }());
}

}  // namespace
}  // namespace platform::runtime
