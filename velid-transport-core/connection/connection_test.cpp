// Connections between two real endpoints on loopback: the close record,
// pool keys, the dialer's hold, the pool lending real streams, and tunnels
// opened by a peer and served through the stream acceptance, against a
// socat TCP target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/filter.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/connection/core_connection.h"
#include "velid-transport-core/connection/log_watch.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"
#include "velid-transport-core/tunnel/http_relay.h"
#include "velid-transport-core/tunnel/tcp_tunnel.h"

namespace velid_transport_core {
namespace {

using platform::runtime::Task;
using stream_io::StreamFailure;
using namespace std::chrono_literals;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testing::LogWatch>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("velid_transport_core=debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  template <typename F>
  void run(F body, platform::p2p::TransportConfig config = {}) {
    rt_.block_on([](F body, platform::p2p::TransportConfig config) -> Task<void> {
      auto pair = co_await testing::EndpointPair::start(config);
      co_await body(pair);
    }(std::move(body), config));
  }

  std::shared_ptr<testing::LogWatch> log_;
  platform::runtime::Runtime rt_ = platform::runtime::Runtime::multi_thread(2);
};

// ---- the connection record ----

TEST_F(ConnectionTest, CloseCodesAndCloseRecords) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    CoreConnection a(pair.a_conn);
    CoreConnection b(pair.b_conn);
    EXPECT_FALSE(a.close_info());
    auto refused = a.close(std::uint64_t{1} << 62, text("too big"));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().source<platform::p2p::Error>()->kind, platform::p2p::ErrorKind::bounds);
    EXPECT_FALSE(a.close_info());  // nothing was sent
    EXPECT_TRUE(a.reverse_call_admitted());

    // The peer's application closes with 42 and one byte of reason.
    EXPECT_TRUE(b.close(42, Bytes(1, 0x7e)));
    (void)co_await pair.a_conn.closed();
    auto peer = a.close_info();
    CO_ASSERT(peer);
    EXPECT_EQ(peer->kind, CoreClosedKind::ApplicationClosed);
    EXPECT_EQ(static_cast<int>(peer->kind), 2);
    EXPECT_EQ(peer->code, std::optional<std::uint64_t>(42));
    EXPECT_EQ(peer->reason, Bytes(1, 0x7e));
    EXPECT_FALSE(a.reverse_call_admitted());

    // This side's own close: no code, and the close's text as reason.
    auto own = b.close_info();
    CO_ASSERT(own);
    EXPECT_EQ(own->kind, CoreClosedKind::LocallyClosed);
    EXPECT_FALSE(own->code);
    EXPECT_FALSE(own->reason.empty());
  });
}

TEST_F(ConnectionTest, LargestCodeClosesAndIdleTimesOut) {
  platform::p2p::TransportConfig quick;
  quick.idle_timeout = 300ms;
  run(
      [](const testing::EndpointPair& pair) -> Task<void> {
        CoreConnection a(pair.a_conn);
        EXPECT_TRUE(a.close((std::uint64_t{1} << 62) - 1, text("bye")));
        // The endpoint records the close once its driver has sent it.
        (void)co_await pair.a_conn.closed();
        auto own = a.close_info();
        CO_ASSERT(own);
        EXPECT_EQ(own->kind, CoreClosedKind::LocallyClosed);

        // The other side hears nothing more and times out.
        (void)co_await pair.b_conn.closed();
        CoreConnection b(pair.b_conn);
        auto info = b.close_info();
        CO_ASSERT(info);
        EXPECT_TRUE(info->kind == CoreClosedKind::TimedOut || info->kind == CoreClosedKind::ApplicationClosed);
        if (info->kind == CoreClosedKind::TimedOut) EXPECT_FALSE(info->code);
      },
      quick);
}

TEST_F(ConnectionTest, IdleConnectionTimesOut) {
  platform::p2p::TransportConfig quick;
  quick.idle_timeout = 300ms;
  run(
      [](const testing::EndpointPair& pair) -> Task<void> {
        (void)co_await pair.a_conn.closed();
        auto info = CoreConnection(pair.a_conn).close_info();
        CO_ASSERT(info);
        EXPECT_EQ(info->kind, CoreClosedKind::TimedOut);
        EXPECT_EQ(static_cast<int>(info->kind), 0);
        EXPECT_FALSE(info->code);
      },
      quick);
}

TEST(SessionPoolKey, LeastSignificantByteFirst) {
  EXPECT_EQ(CoreConnection::session_pool_key(1), (Bytes{0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(CoreConnection::session_pool_key(0x01020304), (Bytes{0x04, 0x03, 0x02, 0x01}));
}

TEST_F(ConnectionTest, DialerHoldSignalsWhenTheDialerLetsGo) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    auto dialer = std::make_optional<CoreConnection>(pair.a_conn);
    auto [reverse, signal] = dialer->hold_for_dialer();
    EXPECT_FALSE(reverse.holds_dialer_hold());  // the reverse side's copy does not keep it
    EXPECT_TRUE(dialer->holds_dialer_hold());
    auto later = std::make_optional<CoreConnection>(*dialer);
    dialer.reset();
    EXPECT_EQ(signal.try_recv().error(), platform::runtime::oneshot::TryRecvError::empty);
    later.reset();
    EXPECT_EQ(signal.try_recv().error(), platform::runtime::oneshot::TryRecvError::closed);
    EXPECT_FALSE(reverse.close_info());  // the connection itself stays open

    // The admission predicate is asked first; a closed connection never admits.
    auto yes = std::make_shared<const CoreConnection::ReverseAdmission>([](const CoreConnection&) { return true; });
    auto no = std::make_shared<const CoreConnection::ReverseAdmission>([](const CoreConnection&) { return false; });
    reverse.set_reverse_admission(no);
    EXPECT_FALSE(reverse.reverse_call_admitted());
    reverse.set_reverse_admission(yes);
    EXPECT_TRUE(reverse.reverse_call_admitted());
    EXPECT_TRUE(reverse.close(0, {}));
    (void)co_await pair.a_conn.closed();
    EXPECT_FALSE(reverse.reverse_call_admitted());
    co_return;
  });
}

// ---- the pool over real streams ----

TEST_F(ConnectionTest, NineCallsOnTheDefaultKeyShareEightStreams) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    CoreConnection a(pair.a_conn);
    std::vector<CorePool::AcquireResult> held;
    held.reserve(8);
    for (int i = 0; i < 8; ++i) held.push_back(co_await a.pool().acquire(std::nullopt));
    for (auto& h : held) CO_ASSERT(h);
    EXPECT_EQ(a.pool().open_count(std::nullopt), 8U);
    auto ninth = platform::runtime::spawn(a.pool().acquire(std::nullopt));
    EXPECT_FALSE(ninth.is_finished());
    const std::int64_t handed = held[5]->item().send.id();
    held[5] = std::unexpected(pool::AcquireError{});  // that call ended well
    auto got = co_await std::move(ninth);
    CO_ASSERT(got && *got);
    EXPECT_EQ((*got)->item().send.id(), handed);
    EXPECT_EQ(a.pool().open_count(std::nullopt), 8U);

    // One session key: the second call waits for, then reuses, the first's stream.
    const pool::Key session = CoreConnection::session_pool_key(0x01020304);
    auto first = co_await a.pool().acquire(session);
    CO_ASSERT(first);
    const std::int64_t sid = first->item().send.id();
    auto second = platform::runtime::spawn(a.pool().acquire(session));
    first = std::unexpected(pool::AcquireError{});
    auto reused = co_await std::move(second);
    CO_ASSERT(reused && *reused);
    EXPECT_EQ((*reused)->item().send.id(), sid);
  });
}

// ---- tunnels ----

// A socat TCP target on a port of its own, its log lines readable. After one
// side's end it waits up to 5 s for the other's, so a loaded machine cannot
// cut a reply short.
struct Socat {
  platform::runtime::Child child;
  platform::runtime::LineReader log;
  std::uint16_t port;
};

Task<std::optional<Socat>> start_socat(std::string exec) {
  platform::runtime::Command cmd{
      .program = "socat",
      .args = {"-d", "-d", "-t", "5", "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr", std::move(exec)},
      .kill_on_drop = true,
      .pipe_stderr = true,
      .search_path = true};
  auto child = platform::runtime::Child::spawn(cmd);
  if (!child) co_return std::nullopt;
  platform::runtime::LineReader log(*child->take_stderr());
  for (;;) {
    auto line = co_await log.next_line();
    if (!line || !*line) co_return std::nullopt;
    const auto at = (*line)->find("listening on AF=2 127.0.0.1:");
    if (at == std::string::npos) continue;
    const int port = std::stoi((*line)->substr(at + std::string_view("listening on AF=2 127.0.0.1:").size()));
    co_return Socat{std::move(*child), std::move(log), static_cast<std::uint16_t>(port)};
  }
}

// A port nothing listens on: bound, then let go.
std::uint16_t refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// The acceptance loop of B's connection, as the reactor will run it.
Task<void> serve(CoreConnection conn) {
  for (;;) {
    auto call = co_await conn.accept_velid_bi();
    if (!call) co_return;
  }
}

// Opens a tunnel stream from A: the open frame with FLAG_TUNNEL.
Task<StreamPair> open_tunnel(const testing::EndpointPair& pair, std::uint8_t subtype, Bytes body) {
  auto bi = co_await pair.a_conn.open_bi();
  StreamPair s{CoreSendStream(bi->send), CoreRecvStream(bi->recv)};
  Bytes payload(1, subtype);
  payload.insert(payload.end(), body.begin(), body.end());
  (void)co_await s.send.write_all(*framing::encode_frame(payload, framing::FLAG_TUNNEL));
  co_return s;
}

Task<Bytes> read_to_end(CoreRecvStream recv) {
  Bytes all;
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk || !*chunk) co_return all;
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

tunnel::TunnelTicket ticket_of(std::uint8_t seed) {
  tunnel::TunnelTicket t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

Bytes bytes_of(const tunnel::TunnelTicket& t) { return Bytes(t.begin(), t.end()); }

TEST_F(ConnectionTest, TcpTunnelToSocatBothWaysWithFailoverAndHalfClose) {
  auto log = log_;
  run([log](const testing::EndpointPair& pair) -> Task<void> {
    auto socat = co_await start_socat("SYSTEM:cat; printf bye");
    CO_ASSERT(socat);
    CoreConnection b(pair.b_conn);
    const std::uint16_t dead = refusing_port();
    b.tunnels()->insert(ticket_of(1), {{"127.0.0.1", dead}, {"127.0.0.1", socat->port}},
                        platform::runtime::now() + 120s);
    platform::runtime::spawn(serve(b)).detach();

    auto s = co_await open_tunnel(pair, 0, bytes_of(ticket_of(1)));
    EXPECT_TRUE(co_await s.send.write_all(text("ping over the tunnel")));
    Bytes echo(20);
    EXPECT_TRUE(co_await s.recv.read_exact_into(echo));
    EXPECT_EQ(echo, text("ping over the tunnel"));
    // The opener's finish reaches socat as end of data; its reply still comes.
    EXPECT_TRUE(co_await s.send.finish());
    EXPECT_EQ(co_await read_to_end(s.recv), text("bye"));

    const std::string failed = "tunnel splice: connect to 127.0.0.1:" + std::to_string(dead) + " failed: ";
    EXPECT_EQ(log->count(failed), 1U);
    EXPECT_EQ(log->count("tunnel splice: connect to 127.0.0.1:" + std::to_string(socat->port)), 0U);
    EXPECT_EQ(log->count("no reachable targets"), 0U);
  });
}

TEST_F(ConnectionTest, OpenersResetResetsTheTcpTarget) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    auto socat = co_await start_socat("EXEC:cat");
    CO_ASSERT(socat);
    CoreConnection b(pair.b_conn);
    b.tunnels()->insert(ticket_of(2), {{"127.0.0.1", socat->port}}, platform::runtime::now() + 120s);
    platform::runtime::spawn(serve(b)).detach();

    auto s = co_await open_tunnel(pair, 0, bytes_of(ticket_of(2)));
    EXPECT_TRUE(co_await s.send.write_all(text("x")));
    Bytes one(1);
    EXPECT_TRUE(co_await s.recv.read_exact_into(one));  // spliced
    EXPECT_TRUE(co_await s.send.reset(99));
    auto after = co_await s.recv.read_chunk(100);
    CO_ASSERT(!after);
    EXPECT_EQ(StreamFailure::of(after.error()), StreamFailure::reset(tunnel::kTunnelAbandoned));
    EXPECT_EQ(StreamFailure::of(after.error())->code, 0x56450003U);
    // The target saw its connection reset, not ended.
    bool reset_seen = false;
    std::string seen;
    for (;;) {
      auto line = co_await socat->log.next_line();
      if (!line || !*line) break;
      seen += **line + "\n";
      if ((*line)->find("Connection reset by peer") != std::string::npos) {
        reset_seen = true;
        break;
      }
    }
    EXPECT_TRUE(reset_seen) << seen;
  });
}

TEST_F(ConnectionTest, BadAndReusedTicketsAreRefused) {
  auto log = log_;
  run([log](const testing::EndpointPair& pair) -> Task<void> {
    CoreConnection b(pair.b_conn);
    b.tunnels()->insert(ticket_of(3), {{"127.0.0.1", refusing_port()}}, platform::runtime::now() + 120s);
    platform::runtime::spawn(serve(b)).detach();
    struct Case {
      Bytes body;
      const char* line;
    };
    const Case cases[] = {
        {Bytes(31, 1), "tunnel redeem error: tunnel handshake: expected 32-byte ticket, got 31"},
        {Bytes(33, 1), "tunnel redeem error: tunnel handshake: expected 32-byte ticket, got 33"},
        {bytes_of(ticket_of(9)), "tunnel redeem error: tunnel handshake: ticket unknown or expired"},
    };
    for (const Case& c : cases) {
      auto s = co_await open_tunnel(pair, 0, c.body);
      co_await log->wait_for(c.line);
    }
    // The ticket works once (its one target refuses), then never again.
    auto first = co_await open_tunnel(pair, 0, bytes_of(ticket_of(3)));
    co_await log->wait_for("tunnel splice: no reachable targets");
    auto second = co_await open_tunnel(pair, 0, bytes_of(ticket_of(3)));
    co_await log->wait_for("tunnel redeem error: tunnel handshake: ticket unknown or expired", 2);
    // Unknown subtypes are dropped.
    auto odd = co_await open_tunnel(pair, 7, Bytes());
    co_await log->wait_for("unknown FLAG_TUNNEL subtype Some(7), dropping stream");
    EXPECT_EQ(log->count("tunnel handshake: expected 32-byte ticket"), 2U);
  });
}

// An acceptor that refuses while told to, counts its questions, and holds
// each admitted stream until released.
class TestAcceptor final : public tunnel::LocalTunnelAcceptor {
 public:
  Task<Result<void>> authorize(tunnel::PeerContext peer) override {
    ++asked;
    last_peer = peer.peer;
    last_metadata = peer.metadata;
    if (deny) co_return fail("not on the roster");
    co_return Result<void>{};
  }
  Task<void> accept(const CoreConnection& conn, CoreSendStream send, CoreRecvStream recv) override {
    EXPECT_FALSE(conn.remote_id().empty());
    ++inside;
    auto hold = release.notified();
    hold.enable();
    (void)co_await send.write_all(text("admitted"));
    co_await hold;
    (void)co_await send.finish();
    (void)recv;
    --inside;
  }
  std::atomic<int> asked{0};
  std::atomic<int> inside{0};
  std::atomic<bool> deny{false};
  std::string last_peer;
  Bytes last_metadata;
  platform::runtime::Notify release;
};

Bytes relay_body(std::string_view service, Bytes metadata) {
  Bytes b{static_cast<std::uint8_t>(service.size()), static_cast<std::uint8_t>(service.size() >> 8)};
  b.insert(b.end(), service.begin(), service.end());
  b.push_back(static_cast<std::uint8_t>(metadata.size()));
  b.push_back(static_cast<std::uint8_t>(metadata.size() >> 8));
  b.insert(b.end(), metadata.begin(), metadata.end());
  return b;
}

// The opener's view of a refused relay stream: its reads reset and its
// writes stopped, both with the refusal's code.
Task<void> expect_refused(StreamPair s, std::uint32_t code) {
  auto read = co_await s.recv.read_chunk(100);
  CO_ASSERT(!read);
  EXPECT_EQ(StreamFailure::of(read.error()), StreamFailure::reset(code));
  auto stopped = co_await s.send.stopped();
  CO_ASSERT(stopped);
  EXPECT_EQ(*stopped, std::optional<std::uint64_t>(code));
}

Task<void> expect_admitted(StreamPair s) {
  Bytes hello(8);
  EXPECT_TRUE(co_await s.recv.read_exact_into(hello));
  EXPECT_EQ(hello, text("admitted"));
}

TEST_F(ConnectionTest, RelayRefusalsAuthorisationAndTheStreamCap) {
  auto log = log_;
  platform::p2p::TransportConfig many;
  many.max_concurrent_bidi_streams = 600;
  run(
      [log](const testing::EndpointPair& pair) -> Task<void> {
        CoreConnection b(pair.b_conn);
        auto acceptor = std::make_shared<TestAcceptor>();
        b.local_targets()->register_acceptor("signal", acceptor);
        platform::runtime::spawn(serve(b)).detach();

        // An unknown service: stopped and reset with 0x56450004, no acceptor code runs.
        co_await expect_refused(co_await open_tunnel(pair, 1, relay_body("nobody", Bytes())),
                                tunnel::kRelayUnknownService);
        EXPECT_EQ(log->count("http-relay: unknown service 'nobody', refusing stream"), 1U);
        EXPECT_EQ(acceptor->asked.load(), 0);

        // Denied: 0x56450005, and the next stream asks again.
        acceptor->deny = true;
        co_await expect_refused(co_await open_tunnel(pair, 1, relay_body("signal", text("edge-1"))),
                                tunnel::kRelayDenied);
        EXPECT_EQ(log->count("http-relay: authorize denied for 'signal': not on the roster"), 1U);
        acceptor->deny = false;
        std::vector<StreamPair> open;
        open.push_back(co_await open_tunnel(pair, 1, relay_body("signal", text("edge-2"))));
        co_await expect_admitted(open.back());
        EXPECT_EQ(acceptor->asked.load(), 2);
        EXPECT_EQ(acceptor->last_peer, pair.a->id().to_string());
        EXPECT_EQ(acceptor->last_metadata, text("edge-2"));

        // Authorised for the connection: 255 more are admitted without asking.
        for (int i = 0; i < 255; ++i) open.push_back(co_await open_tunnel(pair, 1, relay_body("signal", Bytes())));
        for (std::size_t i = 1; i < open.size(); ++i) co_await expect_admitted(open[i]);
        EXPECT_EQ(acceptor->asked.load(), 2);
        EXPECT_EQ(acceptor->inside.load(), 256);

        // The 257th is over the cap.
        co_await expect_refused(co_await open_tunnel(pair, 1, relay_body("signal", Bytes())), tunnel::kRelayStreamCap);
        EXPECT_EQ(log->count("http-relay: per-service stream cap 256 reached for 'signal', refusing"), 1U);

        // A malformed open record is dropped without codes.
        auto bad = co_await open_tunnel(pair, 1, Bytes(1, 0x01));
        co_await log->wait_for("http-relay error: http-relay first frame too short for service_id length");

        // When the streams end, the next is admitted again.
        acceptor->release.notify_waiters();
        for (auto& s : open) (void)co_await read_to_end(s.recv);
        auto next = co_await open_tunnel(pair, 1, relay_body("signal", Bytes()));
        co_await expect_admitted(next);
        EXPECT_EQ(acceptor->asked.load(), 2);
        acceptor->release.notify_waiters();
      },
      many);
}

TEST_F(ConnectionTest, CallStreamsReachTheDispatchWithTheirFirstFrame) {
  run([](const testing::EndpointPair& pair) -> Task<void> {
    CoreConnection b(pair.b_conn);
    auto bi = co_await pair.a_conn.open_bi();
    CoreSendStream send(bi->send);
    const Bytes header = *framing::encode_frame(text("header"), framing::FLAG_HEADER);
    const Bytes body = *framing::encode_payload_frame(text("request"), framing::FLAG_END_STREAM);
    Bytes wire = header;
    wire.insert(wire.end(), body.begin(), body.end());
    EXPECT_TRUE(co_await send.write_all(wire));
    auto call = co_await b.accept_velid_bi();
    CO_ASSERT(call);
    auto first = co_await call->recv.read_one_frame_capped(framing::kOpeningFrameCap);
    CO_ASSERT(first);
    EXPECT_EQ(first->flags, framing::FLAG_HEADER);
    EXPECT_EQ(first->payload, text("header"));
    auto next = co_await call->recv.read_body_frame(65536);
    CO_ASSERT(next);
    EXPECT_EQ(std::get<Bytes>(next->body), text("request"));
  });
}

}  // namespace
}  // namespace velid_transport_core
