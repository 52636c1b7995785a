// Two endpoints on loopback in one process, each with its own socket and
// driver task: dialling by key, streams, closes and hooks as a caller sees
// them.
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
using testing::connections_of;
using testing::dial;
using testing::EndpointTest;
using testing::kAlpn;
using testing::kEchoChunk;
using testing::Task;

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
                auto chunk = co_await st.recv.read_chunk(kEchoChunk);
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
    // 1 MiB per stream passes too (about 80 s under the sanitizers); the
    // test keeps a size the sanitizer build runs quickly.
    constexpr std::size_t kBytes = std::size_t{128} << 10;
    std::atomic<int> good{0};
    std::vector<runtime::JoinHandle<void>> set;
    set.reserve(kStreams);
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

// A peer's close shows its code, its reason bytes and ApplicationClosed;
// the closer sees LocallyClosed without a code. A code at 2^62 is refused
// and leaves the connection open; 2^62 - 1 goes through.
TEST_F(EndpointTest, CloseCodesAndKindsOnBothSides) {
  run([]() -> Task<void> {
    struct Case {
      std::uint64_t code;
      std::string reason;
    };
    const Case cases[] = {{42, std::string(1, '\x07')}, {kMaxVarint, "largest"}};
    for (const auto& c : cases) {
      auto p = co_await connected_pair();
      if (!p.ba) co_return;
      auto refused = p.ab.close(kMaxVarint + 1, "too large");
      EXPECT_FALSE(refused);
      if (!refused) EXPECT_EQ(refused.error().kind, ErrorKind::bounds);
      // Still open: a stream goes through.
      auto st = co_await p.ab.open_bi();
      EXPECT_TRUE(st);
      if (st) {
        auto wrote = co_await st->send.write_all(std::string_view("ping"));
        EXPECT_TRUE(wrote);
        auto in = co_await p.ba.accept_bi();
        EXPECT_TRUE(in);
      }
      EXPECT_TRUE(p.ab.close(c.code, c.reason));
      const ConnectionStats closer = co_await p.ab.closed();
      const ConnectionStats peer = co_await p.ba.closed();
      const auto own = p.ab.close_reason();
      const auto theirs = p.ba.close_reason();
      EXPECT_TRUE(own && theirs);
      if (own && theirs) {
        EXPECT_EQ(own->kind, CloseKind::LocallyClosed);
        EXPECT_EQ(static_cast<int>(own->kind), 1);
        EXPECT_FALSE(own->code);
        EXPECT_EQ(theirs->kind, CloseKind::ApplicationClosed);
        EXPECT_EQ(static_cast<int>(theirs->kind), 2);
        EXPECT_EQ(theirs->code, c.code);
        EXPECT_EQ(theirs->reason, c.reason);
      }
      // closed() carries the final counts: at least the stream's bytes went
      // each way, and what one side sent the other received.
      EXPECT_GT(closer.bytes_sent, 4u);
      EXPECT_GT(closer.bytes_received, 0u);
      EXPECT_GE(closer.bytes_sent, peer.bytes_received);
      EXPECT_GT(peer.bytes_received, 0u);
      co_await close_both(p);
    }
  });
}

// Bytes the peer acknowledged before a reset are read before the reset's
// error, even when the reset arrived first (a ping on a second stream,
// sent after the reset, is read before the first stream is).
TEST_F(EndpointTest, BytesDeliveredBeforeAResetAreReadBeforeIt) {
  run([]() -> Task<void> {
    auto p = co_await connected_pair();
    if (!p.ba) co_return;
    auto s = (co_await p.ab.open_bi()).value();
    const std::string sent(3000, 'z');
    EXPECT_TRUE(co_await s.send.write_all(sent));
    auto r = (co_await p.ba.accept_bi()).value();
    EXPECT_TRUE(co_await s.send.delivered());
    EXPECT_TRUE(s.send.reset(7));
    auto ping = (co_await p.ab.open_bi()).value();
    EXPECT_TRUE(co_await ping.send.write_all(std::string_view("p")));
    EXPECT_TRUE(ping.send.finish());
    auto pinged = (co_await p.ba.accept_bi()).value();
    EXPECT_EQ(co_await pinged.recv.read_to_end(16), std::string("p"));
    std::string got;
    Result<std::optional<std::string>> chunk;
    for (;;) {
      chunk = co_await r.recv.read_chunk(1024);
      if (!chunk || !*chunk) break;
      got += **chunk;
    }
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(chunk);
    if (!chunk) EXPECT_EQ(chunk.error().code, 7u);
  });
}

// reset(7) reads as reset-by-peer 7; stop(9) reaches the writer as
// stopped-by-peer 9 (stopped() and the next write); a second finish is the
// closed-stream error; a stop code at 2^62 is refused and the stream reads on.
TEST_F(EndpointTest, StreamResetStopAndFinishAsThePeerSeesThem) {
  run([]() -> Task<void> {
    auto p = co_await connected_pair();
    if (!p.ba) co_return;

    auto s1 = (co_await p.ab.open_bi()).value();
    EXPECT_TRUE(co_await s1.send.write_all(std::string_view("x")));
    auto r1 = (co_await p.ba.accept_bi()).value();
    EXPECT_TRUE(s1.send.reset(7));
    Result<std::optional<std::string>> got;
    do {
      got = co_await r1.recv.read_chunk(16);
    } while (got && *got);
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::reset_by_peer);
      EXPECT_EQ(got.error().code, 7u);
    }
    EXPECT_EQ(s1.send.reset(7).error().kind, ErrorKind::closed_stream);
    EXPECT_EQ(s1.send.finish().error().kind, ErrorKind::closed_stream);

    auto s2 = (co_await p.ab.open_bi()).value();
    EXPECT_TRUE(co_await s2.send.write_all(std::string_view("y")));
    auto r2 = (co_await p.ba.accept_bi()).value();
    auto too_large = r2.recv.stop(kMaxVarint + 1);
    EXPECT_FALSE(too_large);
    if (!too_large) EXPECT_EQ(too_large.error().kind, ErrorKind::bounds);
    auto first = co_await r2.recv.read_chunk(16);  // still readable
    EXPECT_TRUE(first && *first && **first == "y");
    EXPECT_TRUE(r2.recv.stop(9));
    const std::optional<std::uint64_t> stopped = co_await s2.send.stopped();
    EXPECT_EQ(stopped, 9u);
    auto after = co_await s2.send.write_all(std::string_view("more"));
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().kind, ErrorKind::stopped_by_peer);
      EXPECT_EQ(after.error().code, 9u);
    }

    auto s3 = (co_await p.ab.open_bi()).value();
    EXPECT_TRUE(co_await s3.send.write_all(std::string_view("z")));
    EXPECT_TRUE(s3.send.finish());
    auto again = s3.send.finish();
    EXPECT_FALSE(again);
    if (!again) EXPECT_EQ(again.error().kind, ErrorKind::closed_stream);
    auto r3 = (co_await p.ba.accept_bi()).value();
    auto all = co_await r3.recv.read_to_end(16);
    EXPECT_TRUE(all && *all == "z");
    EXPECT_EQ(co_await s3.send.stopped(), std::nullopt);
    EXPECT_TRUE(r2.recv.stop(kMaxVarint).error().kind == ErrorKind::closed_stream);
    co_await close_both(p);
  });
}

// `delivered` completes once the peer acknowledged what was written, so a
// reset after it leaves the written bytes with the peer.
TEST_F(EndpointTest, DeliveredWaitsForThePeersAcknowledgement) {
  run([]() -> Task<void> {
    auto p = co_await connected_pair();
    if (!p.ba) co_return;
    auto s = (co_await p.ab.open_bi()).value();
    EXPECT_TRUE(co_await s.send.write_all(std::string_view("last word")));
    EXPECT_TRUE(co_await s.send.delivered());
    auto r = (co_await p.ba.accept_bi()).value();
    auto got = co_await r.recv.read_chunk(64);
    EXPECT_TRUE(got && *got && **got == "last word");
    EXPECT_TRUE(s.send.reset(7));
    auto after = co_await r.recv.read_chunk(64);
    EXPECT_FALSE(after);
    EXPECT_TRUE(co_await s.send.delivered());  // nothing left unacknowledged

    co_await close_both(p);
  });
}

// A chunked read takes everything that has arrived, up to its max, in one
// call (not a packet's worth), and then the end. The sender's bytes are all
// acknowledged, so all here, before the first read.
TEST_F(EndpointTest, AChunkedReadTakesWhatHasArrivedUpToItsMax) {
  run([]() -> Task<void> {
    auto p = co_await connected_pair();
    if (!p.ba) co_return;
    std::string sent(std::size_t{40} << 10, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + 7);
    auto s = (co_await p.ab.open_bi()).value();
    EXPECT_TRUE(co_await s.send.write_all(sent));
    EXPECT_TRUE(s.send.finish());
    EXPECT_EQ(co_await s.send.stopped(), std::nullopt);
    auto r = (co_await p.ba.accept_bi()).value();
    auto head = co_await r.recv.read_chunk(100);
    EXPECT_TRUE(head && *head && **head == sent.substr(0, 100));
    const std::size_t more_than_sent = sent.size() * 2;
    auto rest = co_await r.recv.read_chunk(more_than_sent);
    EXPECT_TRUE(rest && *rest && **rest == sent.substr(100))
        << "read " << (rest && *rest ? (*rest)->size() : 0) << " of " << sent.size() - 100 << " bytes";
    auto end = co_await r.recv.read_chunk(16);
    EXPECT_TRUE(end && !*end);
    co_await close_both(p);
  });
}

// The idle time-out ends both sides as TimedOut, without a code; with a
// keep-alive shorter than it the connection outlives it.
TEST(EndpointIdle, AnIdleConnectionTimesOutUnlessKeptAlive) {
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    TransportConfig cfg;
    cfg.idle_timeout = std::chrono::milliseconds(2'000);
    auto p = co_await connected_pair(cfg);
    if (!p.ba) co_return;
    (void)co_await p.ab.closed();
    (void)co_await p.ba.closed();
    for (const auto& c : {p.ab, p.ba}) {
      auto why = c.close_reason();
      EXPECT_TRUE(why);
      if (!why) continue;
      EXPECT_EQ(why->kind, CloseKind::TimedOut);
      EXPECT_EQ(static_cast<int>(why->kind), 0);
      EXPECT_FALSE(why->code);
    }
    co_await close_both(p);

    cfg.keep_alive_interval = std::chrono::milliseconds(500);
    auto kept = co_await connected_pair(cfg);
    if (!kept.ba) co_return;
    co_await runtime::sleep(std::chrono::seconds(10));  // virtual: five idle time-outs
    EXPECT_FALSE(kept.ab.close_reason());
    EXPECT_FALSE(kept.ba.close_reason());
    co_await close_both(kept);
  }());
}

// No path before a handshake: the RTT reads 0.0 until one exists.
TEST_F(EndpointTest, RttIsZeroBeforeAPathExists) {
  run([]() -> Task<void> {
    auto a = bind_local();
    // A socket nobody reads: the dial never gets an answer.
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    sockaddr_storage to{};
    socklen_t to_len = sizeof to;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&to), &to_len);
    Connection pending;
    {
      std::lock_guard lk(a->core_->mu);
      auto started = internal::start_dial(*a->core_, SecretKey::generate().value().public_id(), kAlpn, to, to_len);
      EXPECT_TRUE(started);
      if (started) pending.c_ = *started;
    }
    if (pending) EXPECT_EQ(pending.rtt_ms(), 0.0);
    auto p = co_await connected_pair();
    if (p.ba) EXPECT_GT(p.ab.rtt_ms(), 0.0);
    co_await close_both(p);
    auto closing = a->close();
    co_await std::move(closing);
    ::close(silent);
  });
}

// A dial's handshake runs on packets alone: on the virtual clock, which
// moves only when every task waits for a timer, no dial takes any time,
// first or later, though each side's flights follow its earlier ones
// closely. A flight held for a timer (pacing at the initial RTT's rate
// held each by ~22 ms; a delayed acknowledgement would hold one up to
// 25 ms) shows as that much clock.
TEST(EndpointDial, AHandshakeWaitsForNoTimer) {
  auto rt = runtime::Runtime::virtual_time();
  rt.block_on([]() -> Task<void> {
    auto a = bind_local();
    auto b = bind_local();
    for (int i = 0; i < 4; ++i) {
      const runtime::Instant start = runtime::now();
      auto conn = co_await dial(a, b);
      const auto took = runtime::now() - start;
      EXPECT_TRUE(conn) << conn.error().message;
      EXPECT_LT(took, std::chrono::milliseconds(1))
          << "dial " << i << " waited " << std::chrono::duration_cast<std::chrono::microseconds>(took).count()
          << " us for a timer";
      auto accepted = co_await b->accept();
      EXPECT_TRUE(accepted);
      if (conn) EXPECT_TRUE(conn->close(0, "next"));
    }
    co_await a->close();
    co_await b->close();
  }());
}

// Hooks that refuse: a before-connect refusal sends nothing; an
// after-handshake refusal on the acceptor reaches the dialler as its
// application close; with two hooks one refusal is enough.
struct Hook : EndpointHooks {
  bool allow_connect = true;
  std::optional<HookDecision> decision;
  std::atomic<int> calls{0};
  Task<bool> before_connect(const EndpointId&, std::string_view) override {
    ++calls;
    co_return allow_connect;
  }
  Task<HookDecision> after_handshake(const Connection&) override {
    ++calls;
    co_return decision.value_or(HookDecision::accepted());
  }
};

TEST_F(EndpointTest, ABeforeConnectRefusalSendsNothing) {
  run([]() -> Task<void> {
    auto hook = std::make_shared<Hook>();
    hook->allow_connect = false;
    auto a = bind_local({hook});
    auto b = bind_local();
    auto conn = co_await dial(a, b);
    EXPECT_FALSE(conn);
    if (!conn) EXPECT_EQ(conn.error().kind, ErrorKind::connect);
    EXPECT_EQ(hook->calls.load(), 1);
    EXPECT_EQ(connections_of(*a), 0u);  // no connection, so no packet
    EXPECT_EQ(connections_of(*b), 0u);
    auto ca = a->close();
    co_await std::move(ca);
    auto cb = b->close();
    co_await std::move(cb);
  });
}

TEST_F(EndpointTest, AnAfterHandshakeRefusalReachesThePeerAsItsClose) {
  run([]() -> Task<void> {
    struct Case {
      const char* what;
      bool two_hooks;
      bool on_dialler;
    };
    const Case cases[] = {{"acceptor's hook", false, false},
                          {"one of the acceptor's two hooks", true, false},
                          {"dialler's hook", false, true}};
    for (const auto& c : cases) {
      auto refusing = std::make_shared<Hook>();
      refusing->decision = HookDecision::refused(403, "hook unavailable");
      std::vector<std::shared_ptr<EndpointHooks>> hooks;
      if (c.two_hooks) hooks.push_back(std::make_shared<Hook>());
      hooks.push_back(refusing);
      auto a = c.on_dialler ? bind_local(hooks) : bind_local();
      auto b = c.on_dialler ? bind_local() : bind_local(hooks);
      auto conn = co_await dial(a, b);
      Connection peer_side;
      if (c.on_dialler) {
        EXPECT_FALSE(conn) << c.what;
        // The acceptor had taken it in: its side ends with the code.
        auto in = co_await b->accept();
        EXPECT_TRUE(in) << c.what;
        if (in) peer_side = *in;
      } else {
        EXPECT_TRUE(conn) << c.what;  // the dialler's handshake completes first
        if (conn) peer_side = *conn;
      }
      if (peer_side) {
        (void)co_await peer_side.closed();
        auto why = peer_side.close_reason();
        EXPECT_TRUE(why) << c.what;
        if (why) {
          EXPECT_EQ(why->kind, CloseKind::ApplicationClosed) << c.what;
          EXPECT_EQ(why->code, 403u) << c.what;
          EXPECT_EQ(why->reason, "hook unavailable") << c.what;
        }
      }
      auto ca = a->close();
      co_await std::move(ca);
      auto cb = b->close();
      co_await std::move(cb);
    }
  });
}

// A dial to an address whose endpoint holds another key than the one
// dialled fails the handshake, and the acceptor hands out nothing.
TEST_F(EndpointTest, APeerHoldingAnotherKeyFailsTheDial) {
  run([]() -> Task<void> {
    auto a = bind_local();
    auto b = bind_local();
    const EndpointId other = SecretKey::generate().value().public_id();
    (void)a->add_address(other, "127.0.0.1:" + std::to_string(b->local_port()));
    auto connecting = a->connect(other, std::string(kAlpn));
    auto conn = co_await std::move(connecting);
    EXPECT_FALSE(conn);
    if (!conn) EXPECT_EQ(conn.error().kind, ErrorKind::connect);
    auto cb = b->close();
    co_await std::move(cb);  // accept() below then ends instead of waiting
    auto in = co_await b->accept();
    EXPECT_FALSE(in);
    auto ca = a->close();
    co_await std::move(ca);
  });
}

// A required bind on a port in use fails bind(); settings out of range
// fail it with a bounds error naming the setting.
TEST_F(EndpointTest, BindFailuresAndSettingsOutOfRange) {
  run([]() -> Task<void> {
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&in), &len);
    auto busy = Builder().bind_addr_v4("127.0.0.1:" + std::to_string(ntohs(in.sin_port))).bind();
    EXPECT_FALSE(busy);
    if (!busy) EXPECT_EQ(busy.error().kind, ErrorKind::bind);
    ::close(taken);

    auto bad_addr = Builder().bind_addr_v4("127.0.0.1").bind();
    EXPECT_FALSE(bad_addr);
    if (!bad_addr) EXPECT_EQ(bad_addr.error().message, "invalid bind_addr '127.0.0.1': no port");

    struct Case {
      const char* what;
      TransportConfig config;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto change) {
      TransportConfig c;
      change(c);
      cases.push_back({what, c});
    };
    add("stream_receive_window", [](TransportConfig& c) { c.stream_receive_window = kMaxVarint + 1; });
    add("receive_window", [](TransportConfig& c) { c.receive_window = kMaxVarint + 1; });
    add("send_window", [](TransportConfig& c) { c.send_window = kMaxVarint + 1; });
    add("max_concurrent_uni_streams", [](TransportConfig& c) { c.max_concurrent_uni_streams = kMaxVarint + 1; });
    add("idle_timeout", [](TransportConfig& c) { c.idle_timeout = std::chrono::milliseconds(0); });
    add("initial_mtu", [](TransportConfig& c) { c.initial_mtu = 1199; });
    add("mtu_discovery_upper_bound", [](TransportConfig& c) { c.mtu_discovery_upper_bound = 65528; });
    for (const auto& c : cases) {
      auto r = Builder().bind_addr_v4("127.0.0.1:0").transport_config(c.config).bind();
      EXPECT_FALSE(r) << c.what;
      if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::bounds) << c.what;
        EXPECT_NE(r.error().message.find(c.what), std::string::npos) << r.error().message;
      }
    }
    TransportConfig edge;
    edge.stream_receive_window = kMaxVarint;
    edge.mtu_discovery_upper_bound = 65527;
    EXPECT_TRUE(validate(edge));
    co_return;
  });
}

// The router hands each connection to its ALPN's handler; one with no
// handler is closed; shutdown shuts the handlers down and closes the
// endpoint.
TEST_F(EndpointTest, TheRouterDispatchesByAlpn) {
  run([]() -> Task<void> {
    struct Handler : ProtocolHandler {
      std::atomic<int> accepted{0};
      std::atomic<bool> down{false};
      Task<void> accept(Connection conn) override {
        ++accepted;
        auto st = co_await conn.accept_bi();
        if (!st) co_return;
        auto all = co_await st->recv.read_to_end(64);
        if (all) (void)co_await st->send.write_all(*all);
        (void)st->send.finish();
      }
      Task<void> shutdown() override {
        down = true;
        co_return;
      }
    };
    auto b = Builder()
                 .secret_key(SecretKey::generate().value())
                 .alpns({"one", "two"})
                 .bind_addr_v4("127.0.0.1:0")
                 .bind()
                 .value();
    auto a = bind_local();
    auto handler = std::make_shared<Handler>();
    auto router = std::make_shared<Router>(b);
    router->accept("one", handler);
    auto routing = runtime::spawn([](std::shared_ptr<Router> r) -> Task<void> {
      auto running = r->run();
      co_await std::move(running);
    }(router));
    (void)a->add_address(b->id(), "127.0.0.1:" + std::to_string(b->local_port()));

    auto c1 = (co_await a->connect(b->id(), "one")).value();
    auto st = (co_await c1.open_bi()).value();
    EXPECT_TRUE(co_await st.send.write_all(std::string_view("hello")));
    EXPECT_TRUE(st.send.finish());
    auto back = co_await st.recv.read_to_end(64);
    EXPECT_TRUE(back && *back == "hello");

    auto c2 = (co_await a->connect(b->id(), "two")).value();
    (void)co_await c2.closed();
    auto why = c2.close_reason();
    EXPECT_TRUE(why && why->kind == CloseKind::ApplicationClosed);
    EXPECT_EQ(handler->accepted.load(), 1);

    auto down = router->shutdown();
    co_await std::move(down);
    EXPECT_TRUE(handler->down.load());
    (void)co_await routing;
    auto ca = a->close();
    co_await std::move(ca);
  });
}

}  // namespace
}  // namespace platform::p2p
