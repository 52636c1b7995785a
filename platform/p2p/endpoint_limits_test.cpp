// Two endpoints on loopback in one process: hostile input, stream limits
// and credit, and handles used from many threads at once.
#include "platform/p2p/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/p2p/internal/core.h"
#include "platform/p2p/testing/endpoint_pair.h"
#include "platform/quic/transport/driver_wait.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::p2p {
namespace {

using testing::bind_local;
using testing::close_both;
using testing::connected_pair;
using testing::dial;
using testing::EndpointTest;
using testing::kAlpn;
using testing::kEchoChunk;
using testing::Task;

// Hostile input: garbage datagrams and more half-open handshakes than the
// endpoint keeps leave it serving a real peer, with the handshakes in
// progress held at the cap.
TEST_F(EndpointTest, GarbageAndAFloodOfHalfOpenHandshakesLeaveOtherPeersServed) {
  run([]() -> Task<void> {
    auto b = bind_local();
    auto echo = runtime::spawn([](std::shared_ptr<Endpoint> b) -> Task<void> {
      auto conn = co_await b->accept();
      if (!conn) co_return;
      auto st = co_await conn->accept_bi();
      if (!st) co_return;
      auto all = co_await st->recv.read_to_end(1024);
      if (all) (void)co_await st->send.write_all(*all);
      (void)st->send.finish();
    }(b));

    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(b->local_port());
    auto send_raw = [&](const std::uint8_t* data, std::size_t len) {
      (void)::sendto(raw, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    // Garbage: short and long headers naming no connection, an Initial cut
    // short, random bytes.
    std::vector<std::vector<std::uint8_t>> garbage = {
        {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
        {0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0},
        {0xff},
        {},
    };
    std::vector<std::uint8_t> noise(1200);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    garbage.push_back(noise);
    for (const auto& g : garbage) send_raw(g.data(), g.size());

    // Client Initials that are never followed up, from one address.
    const auto flood_identity = internal::TlsIdentity::create(SecretKey::generate().value()).value();
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // The garbage's sends bound the socket: its address is the path's.
    ::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &local_len);
    sockaddr_storage remote{};
    std::memcpy(&remote, &to, sizeof to);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    path.local.addrlen = local_len;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    path.remote.addrlen = sizeof to;
    const std::size_t flood = internal::kMaxHandshakesInProgress + 64;
    for (std::size_t i = 0; i < flood; ++i) {
      auto c = internal::PeerConn::dial(*flood_identity, b->id(), kAlpn, path, quic::transport::timestamp()).value();
      std::array<std::uint8_t, 1500> buf{};
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      const ngtcp2_ssize n = c->write(ps, buf.data(), buf.size(), quic::transport::timestamp());
      if (n > 0) send_raw(buf.data(), static_cast<std::size_t>(n));
      // Small batches, each taken in before the next, so that the socket's
      // buffer drops none of them.
      if (i % 16 == 15) {
        for (int k = 0; k < 10'000; ++k) {
          {
            std::lock_guard lk(b->core_->mu);
            if (b->core_->handshaking >= std::min(i + 1, internal::kMaxHandshakesInProgress)) break;
          }
          co_await runtime::yield_now();
        }
      }
    }
    {
      std::lock_guard lk(b->core_->mu);
      EXPECT_EQ(b->core_->handshaking, internal::kMaxHandshakesInProgress);  // the flood reached the cap
    }

    auto a = bind_local();
    // connect() has no time-out of its own; a refused Initial would leave it
    // waiting, so the test bounds it.
    auto dialling = dial(a, b);
    auto bounded = co_await runtime::timeout(std::chrono::seconds(20), std::move(dialling));
    EXPECT_TRUE(bounded) << "the dial got no answer";
    if (!bounded) co_return;
    auto conn = std::move(*bounded);
    EXPECT_TRUE(conn) << conn.error().message;
    if (conn) {
      auto st = co_await conn->open_bi();
      EXPECT_TRUE(st);
      if (st) {
        EXPECT_TRUE(co_await st->send.write_all(std::string_view("still served")));
        EXPECT_TRUE(st->send.finish());
        auto back = co_await st->recv.read_to_end(1024);
        EXPECT_TRUE(back && *back == "still served");
      }
    }
    {
      std::lock_guard lk(b->core_->mu);
      EXPECT_LE(b->core_->handshaking, internal::kMaxHandshakesInProgress);
      EXPECT_LE(b->core_->conns.size(), internal::kMaxHandshakesInProgress + 1);
    }
    ::close(raw);
    (void)co_await echo;
    auto ca = a->close();
    co_await std::move(ca);
    auto cb = b->close();
    co_await std::move(cb);
  });
}

// A peer holding every stream the endpoint allows it open, none finished,
// leaves another peer served; its next stream waits for the limit and opens
// once its streams have ended.
TEST_F(EndpointTest, APeerAtItsStreamLimitLeavesOtherPeersServed) {
  run([]() -> Task<void> {
    constexpr std::uint64_t kLimit = 8;
    TransportConfig cfg;
    cfg.max_concurrent_bidi_streams = kLimit;
    auto b = bind_local({}, cfg);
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
                auto chunk = co_await st.recv.read_chunk(kEchoChunk);
                if (!chunk || !*chunk) break;
                if (!co_await st.send.write_all(**chunk)) co_return;
              }
              (void)st.send.finish();
            }(*st));
          }
        }(*conn));
      }
    }(b));

    auto hog = bind_local();
    auto hogged = co_await dial(hog, b);
    EXPECT_TRUE(hogged) << hogged.error().message;
    if (!hogged) co_return;
    std::vector<BiStream> held;
    for (std::uint64_t i = 0; i < kLimit; ++i) {
      auto st = co_await hogged->open_bi();
      EXPECT_TRUE(st);
      if (!st) co_return;
      const std::string filler(1024, 'h');
      EXPECT_TRUE(co_await st->send.write_all(filler));
      held.push_back(*st);
    }
    // One more waits on the limit (it would open at once without one).
    auto extra =
        runtime::spawn([](Connection conn) -> Task<Result<BiStream>> { co_return co_await conn.open_bi(); }(*hogged));
    auto early = co_await runtime::timeout(std::chrono::milliseconds(300), [](Connection conn) -> Task<bool> {
      auto st = co_await conn.open_bi();
      co_return static_cast<bool>(st);
    }(*hogged));
    EXPECT_FALSE(early) << "a stream opened past the peer's limit";

    auto other = bind_local();
    auto conn = co_await dial(other, b);
    EXPECT_TRUE(conn) << conn.error().message;
    if (conn) {
      auto st = co_await conn->open_bi();
      EXPECT_TRUE(st);
      if (st) {
        EXPECT_TRUE(co_await st->send.write_all(std::string_view("still served")));
        EXPECT_TRUE(st->send.finish());
        auto back = co_await st->recv.read_to_end(1024);
        EXPECT_TRUE(back && *back == "still served");
      }
    }

    // The held streams end both ways: the waiting one opens.
    for (auto& st : held) {
      EXPECT_TRUE(st.send.finish());
      auto back = co_await st.recv.read_to_end(4096);
      EXPECT_TRUE(back && back->size() == 1024);
    }
    auto opened = co_await runtime::timeout(std::chrono::seconds(30), std::move(extra));
    EXPECT_TRUE(opened && *opened && **opened) << "the waiting stream never opened";

    for (auto* ep : {&hog, &other, &b}) {
      auto closing = (*ep)->close();
      co_await std::move(closing);
    }
    (void)co_await echo;
  });
}

// Streams whose handles were all dropped are let go: a send half is
// finished after what was written, a receive half's unread bytes are
// credited back. Three times the peer's stream limit (and more bytes than
// the connection window), dropped in every state, leave the next stream
// opening, and an echo whose send half is only dropped ends cleanly.
TEST_F(EndpointTest, DroppedStreamsGiveTheirCreditBack) {
  run([]() -> Task<void> {
    constexpr std::uint64_t kLimit = 4;
    constexpr int kDropped = 3 * static_cast<int>(kLimit);
    constexpr std::size_t kBody = 1000;
    TransportConfig cfg;
    cfg.max_concurrent_bidi_streams = kLimit;
    cfg.stream_receive_window = 2048;
    cfg.receive_window = 4096;
    auto b = bind_local({}, cfg);
    auto server = runtime::spawn([](std::shared_ptr<Endpoint> b) -> Task<void> {
      auto conn = co_await b->accept();
      if (!conn) co_return;
      for (int i = 0;; ++i) {
        auto st = co_await conn->accept_bi();
        if (!st) co_return;
        if (i < kDropped) {
          // Dropped unread, part read, or read to the end.
          if (i % 3 == 1) (void)co_await st->recv.read_chunk(10);
          if (i % 3 == 2) (void)co_await st->recv.read_to_end(kBody);
          continue;
        }
        auto body = co_await st->recv.read_to_end(kBody);
        if (body) (void)co_await st->send.write_all(*body);
      }
    }(b));

    auto a = bind_local();
    auto conn = co_await dial(a, b);
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) co_return;
    const std::string body(kBody, 'd');
    auto flood = [](Connection conn, std::string body) -> Task<Result<std::string>> {
      for (int i = 0; i < kDropped; ++i) {
        auto st = co_await conn.open_bi();
        if (!st) co_return std::unexpected(st.error());
        if (auto w = co_await st->send.write_all(body); !w) co_return std::unexpected(w.error());
        if (auto f = st->send.finish(); !f) co_return std::unexpected(f.error());
      }
      auto last = co_await conn.open_bi();
      if (!last) co_return std::unexpected(last.error());
      if (auto w = co_await last->send.write_all(std::string_view("last")); !w) co_return std::unexpected(w.error());
      (void)last->send.finish();
      co_return co_await last->recv.read_to_end(kBody);
    };
    auto done = co_await runtime::timeout(std::chrono::seconds(30), flood(*conn, body));
    EXPECT_TRUE(done) << "a stream waited on credit that never came back";
    if (done) {
      EXPECT_TRUE(*done) << done->error().message;
      if (*done) EXPECT_EQ(**done, "last");
    }
    EXPECT_FALSE(conn->close_reason());
    for (auto* ep : {&a, &b}) {
      auto closing = (*ep)->close();
      co_await std::move(closing);
    }
    (void)co_await server;
  });
}

// A peer's streams that the library closes before the application accepts
// them (data and FIN in, then the opener drops its handles, so its
// STOP_SENDING has our side reset) still count against the peer's limit
// until they are taken: the next stream waits, and opens once the
// application accepts them, each still carrying its bytes.
TEST_F(EndpointTest, StreamsClosedBeforeTheyAreAcceptedHoldTheirCredit) {
  run([]() -> Task<void> {
    constexpr std::uint64_t kLimit = 4;
    TransportConfig cfg;
    cfg.max_concurrent_bidi_streams = kLimit;
    auto b = bind_local({}, cfg);
    auto a = bind_local();
    auto conn = co_await dial(a, b);
    EXPECT_TRUE(conn) << conn.error().message;
    if (!conn) co_return;
    auto accepted = co_await b->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;

    for (std::uint64_t i = 0; i < kLimit; ++i) {
      auto st = co_await conn->open_bi();
      EXPECT_TRUE(st);
      if (!st) co_return;
      EXPECT_TRUE(co_await st->send.write_all(std::string_view("queued")));
      EXPECT_TRUE(st->send.finish());
    }
    auto extra =
        runtime::spawn([](Connection conn) -> Task<Result<BiStream>> { co_return co_await conn.open_bi(); }(*conn));
    auto early = co_await runtime::timeout(std::chrono::milliseconds(300), [](Connection conn) -> Task<bool> {
      auto st = co_await conn.open_bi();
      co_return static_cast<bool>(st);
    }(*conn));
    EXPECT_FALSE(early) << "streams waiting for accept gave their credit back";

    for (std::uint64_t i = 0; i < kLimit; ++i) {
      auto st = co_await accepted->accept_bi();
      EXPECT_TRUE(st);
      if (!st) co_return;
      auto body = co_await st->recv.read_to_end(64);
      EXPECT_TRUE(body && *body == "queued");
    }
    auto opened = co_await runtime::timeout(std::chrono::seconds(30), std::move(extra));
    EXPECT_TRUE(opened && *opened && **opened) << "the waiting stream never opened";
    EXPECT_FALSE(conn->close_reason());
    for (auto* ep : {&a, &b}) {
      auto closing = (*ep)->close();
      co_await std::move(closing);
    }
  });
}

// One connection's handles used from eight workers at once: streams
// opened, written and read, stats and the RTT read, while the driver runs
// (the TSan preset checks this for races).
TEST(EndpointThreads, HandlesUsedFromEightWorkersAtOnce) {
  auto rt = runtime::Runtime::multi_thread(8);
  rt.block_on([]() -> Task<void> {
    auto p = co_await connected_pair();
    if (!p.ba) co_return;
    auto echo = runtime::spawn([](Connection conn) -> Task<void> {
      for (;;) {
        auto st = co_await conn.accept_bi();
        if (!st) co_return;
        (void)runtime::spawn([](BiStream st) -> Task<void> {
          auto all = co_await st.recv.read_to_end(1 << 20);
          if (all) (void)co_await st.send.write_all(*all);
          (void)st.send.finish();
        }(*st));
      }
    }(p.ba));
    std::atomic<int> good{0};
    std::vector<runtime::JoinHandle<void>> workers;
    workers.reserve(8);
    for (int w = 0; w < 8; ++w) {
      workers.push_back(runtime::spawn([](Connection conn, int w, std::atomic<int>* good) -> Task<void> {
        for (int round = 0; round < 4; ++round) {
          auto st = co_await conn.open_bi();
          if (!st) co_return;
          const std::string payload(4096 + w * 100 + round, static_cast<char>('a' + w));
          auto wrote = co_await st->send.write_all(payload);
          if (!wrote || !st->send.finish()) co_return;
          (void)conn.stats();
          (void)conn.rtt_ms();
          (void)conn.close_reason();
          auto back = co_await st->recv.read_to_end(1 << 20);
          if (back && *back == payload) ++*good;
        }
      }(p.ab, w, &good)));
    }
    for (auto& h : workers) (void)co_await h;
    EXPECT_EQ(good.load(), 32);
    EXPECT_TRUE(p.ab.close(0, "done"));
    (void)co_await echo;
    co_await close_both(p);
  }());
}

}  // namespace
}  // namespace platform::p2p
