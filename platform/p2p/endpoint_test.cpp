// Two endpoints on loopback in one process, each with its own socket and
// driver task: dialling by key, streams, closes and hooks as a caller sees
// them.
#include "platform/p2p/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/p2p/internal/core.h"
#include "platform/runtime/runtime.h"

namespace platform::p2p {
namespace {

using runtime::Task;

constexpr std::string_view kAlpn = "velid/rpc/1";

std::shared_ptr<Endpoint> bind_local(std::vector<std::shared_ptr<EndpointHooks>> hooks = {},
                                     TransportConfig config = TransportConfig()) {
  Builder b;
  b.secret_key(SecretKey::generate().value()).alpns({std::string(kAlpn)}).bind_addr_v4("127.0.0.1:0");
  b.transport_config(config);
  for (auto& h : hooks) b.hooks(h);
  auto ep = b.bind();
  EXPECT_TRUE(ep) << ep.error().message;
  return ep ? *ep : nullptr;
}

// Dials `to` from `from` (teaching `from` the address first).
Task<Result<Connection>> dial(std::shared_ptr<Endpoint> from, std::shared_ptr<Endpoint> to) {
  const std::string addr = "127.0.0.1:" + std::to_string(to->local_port());
  (void)from->add_address(to->id(), addr);
  auto connecting = from->connect(to->id(), std::string(kAlpn));
  co_return co_await std::move(connecting);
}

[[maybe_unused]] std::size_t connections_of(const Endpoint& ep) {
  std::lock_guard lk(ep.core_->mu);
  return ep.core_->conns.size();
}

class EndpointTest : public ::testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    rt_.block_on(body());
  }
  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
};

// A dial by either text form of the id reaches the acceptor, which learns
// the dialler's key; 100 streams echo their bytes at once.
TEST_F(EndpointTest, DialByEitherIdFormAndEchoOnAHundredConcurrentStreams) {
  run([]() -> Task<void> {
    auto a = bind_local();
    auto b = bind_local();
    // The acceptor echoes every stream of every connection.
    auto echo = runtime::spawn([](std::shared_ptr<Endpoint> b) -> Task<void> {
      for (;;) {
        auto conn = co_await b->accept();
        if (!conn) co_return;
        (void)runtime::spawn([](Connection conn) -> Task<void> {
          for (;;) {
            auto st = co_await conn.accept_bi();
            if (!st) co_return;
            (void)runtime::spawn([](BiStream st) -> Task<void> {
              for (;;) {
                auto chunk = co_await st.recv.read_chunk(64 * 1024);
                if (!chunk || !*chunk) break;
                auto wrote = co_await st.send.write_all(**chunk);
                if (!wrote) co_return;
              }
              (void)st.send.finish();
            }(*st));
          }
        }(*conn));
      }
    }(b));

    const std::vector<std::string> texts = {b->id().to_string(), b->id().to_base32()};
    for (const auto& text : texts) {
      auto parsed = EndpointId::parse(text);
      EXPECT_TRUE(parsed) << text;
      EXPECT_EQ(*parsed, b->id());
    }
    auto conn = co_await dial(a, b);
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) co_return;
    EXPECT_EQ(conn->remote_id(), b->id());
    EXPECT_EQ(conn->alpn(), kAlpn);

    constexpr int kStreams = 100;
    constexpr std::size_t kBytes = std::size_t{1} << 20;
    std::atomic<int> good{0};
    std::vector<runtime::JoinHandle<void>> set;
    for (int i = 0; i < kStreams; ++i) {
      set.push_back(runtime::spawn([](Connection conn, int i, std::atomic<int>* good) -> Task<void> {
        auto st = co_await conn.open_bi();
        if (!st) co_return;
        std::string payload(kBytes, '\0');
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>((k * 31 + i) & 0xff);
        auto writer = runtime::spawn([](SendStream s, std::string p) -> Task<void> {
          auto wrote = co_await s.write_all(p);
          if (wrote) (void)s.finish();
        }(st->send, payload));
        auto back = co_await st->recv.read_to_end(kBytes + 1);
        (void)co_await writer;
        if (back && *back == payload) ++*good;
      }(*conn, i, &good)));
    }
    for (auto& h : set) (void)co_await h;
    EXPECT_EQ(good.load(), kStreams);

    // The acceptor's side names the dialler's key.
    auto b_conns = std::vector<std::shared_ptr<internal::Conn>>();
    {
      std::lock_guard lk(b->core_->mu);
      b_conns = b->core_->conns;
    }
    EXPECT_EQ(b_conns.size(), 1u);
    if (!b_conns.empty()) EXPECT_EQ(b_conns[0]->remote_id, a->id());
    co_await a->close();
    co_await b->close();
    (void)co_await echo;
  });
}
}  // namespace
}  // namespace platform::p2p
