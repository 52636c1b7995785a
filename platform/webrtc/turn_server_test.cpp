// ICE through a real STUN/TURN server: Debian's coturn, started here on
// loopback with a configuration of the test's own and its own ports. Agents
// gather relayed candidates through it and two agents connect over the relay
// with DTLS on top; wrong TURN credentials cost the relay candidate and
// nothing else. Skipped when turnserver (package coturn) is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
#include "tests/support/scratch_dir.h"

namespace platform::webrtc {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

constexpr auto kTurnLimit = 60s;  // only a failing run gets near it
constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr const char* kTurnUser = "tavric";
constexpr const char* kTurnPassword = "relay-secret";

// A UDP port nobody holds right now on loopback (the server binds it a moment
// later; another process taking it in between shows as a server that never
// reports its listener).
std::uint16_t free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A one-client NAT on loopback in front of a server: agents send to
// `inside_port`, the server sees them come from `outside_port`, so the
// server-reflexive address it reports differs from the agent's host address
// (which the agent would otherwise drop as redundant).
class UdpNat {
 public:
  explicit UdpNat(std::uint16_t server_port) : server_(loopback(server_port)) {
    inside_ = bound_socket();
    outside_ = bound_socket();
    if (inside_ < 0 || outside_ < 0 || ::pipe(stop_) != 0) return;
    inside_port_ = port_of(inside_);
    outside_port_ = port_of(outside_);
    thread_ = std::jthread([this] { forward(); });
  }
  ~UdpNat() {
    if (thread_.joinable()) {
      const char bye = 0;
      (void)::write(stop_[1], &bye, 1);
      thread_.join();
    }
    for (int fd : {inside_, outside_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  UdpNat(const UdpNat&) = delete;
  UdpNat& operator=(const UdpNat&) = delete;

  bool ok() const { return thread_.joinable() && inside_port_ != 0 && outside_port_ != 0; }
  std::uint16_t inside_port() const { return inside_port_; }
  std::uint16_t outside_port() const { return outside_port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }

  void forward() {
    std::array<unsigned char, 65536> buf{};
    sockaddr_in client{};
    bool have_client = false;
    for (;;) {
      std::array<pollfd, 3> fds{{{inside_, POLLIN, 0}, {outside_, POLLIN, 0}, {stop_[0], POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[2].revents != 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        socklen_t len = sizeof client;
        const ssize_t n = ::recvfrom(inside_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
        have_client = n >= 0;
        if (n >= 0) {
          (void)::sendto(outside_, buf.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
        }
      }
      if ((fds[1].revents & POLLIN) != 0) {
        const ssize_t n = ::recv(outside_, buf.data(), buf.size(), 0);
        if (n >= 0 && have_client) {
          (void)::sendto(inside_, buf.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&client), sizeof client);
        }
      }
    }
  }

  sockaddr_in server_;
  int inside_ = -1;
  int outside_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t inside_port_ = 0;
  std::uint16_t outside_port_ = 0;
  std::jthread thread_;
};

// coturn on 127.0.0.1, UDP only, long-term credentials for one user. Its log
// goes to stdout, which a task drains into `log` so the server never blocks
// on it and a test can wait for what the server says it did.
struct TurnServer {
  std::optional<rt::Child> child;
  std::optional<rt::JoinHandle<void>> drain;
  std::optional<rt::mpsc::UnboundedReceiver<std::string>> log;
  std::uint16_t port = 0;
};

rt::Task<void> drain_lines(rt::LineReader lines, rt::mpsc::UnboundedSender<std::string> log) {
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) co_return;
    (void)log.send(std::move(**line));
  }
}

// Waits for a line of the server's log that holds `text`.
rt::Task<bool> server_logs(TurnServer& s, std::string_view text) {
  for (;;) {
    auto line = co_await rt::timeout(kTurnLimit, s.log->recv());
    if (!line || !*line) co_return false;
    if ((*line)->find(text) != std::string::npos) co_return true;
  }
}

rt::Task<std::optional<TurnServer>> start_turn_server(const test_support::ScratchDir& dir, std::string extra = {}) {
  TurnServer s;
  s.port = free_udp_port();
  const std::uint16_t alt = free_udp_port();
  if (s.port == 0 || alt == 0) co_return std::nullopt;
  const std::string conf = dir.write("turnserver.conf",
                                     "listening-ip=127.0.0.1\n"
                                     "listening-port=" +
                                         std::to_string(s.port) +
                                         "\n"
                                         "alt-listening-port=" +
                                         std::to_string(alt) +
                                         "\n"
                                         "relay-ip=127.0.0.1\n"
                                         "relay-threads=1\n"
                                         "lt-cred-mech\n"
                                         "user=" +
                                         kTurnUser + ":" + kTurnPassword +
                                         "\n"
                                         "realm=tavric.test\n"
                                         // Both agents live on loopback.
                                         "allow-loopback-peers\n"
                                         "no-tcp\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\n"
                                         "log-file=stdout\nsimple-log\nverbose\n" +
                                         extra);
  auto child = rt::Child::spawn({.program = kTurnServer,
                                 .args = {"-c", conf, "--pidfile", (dir.path() / "turnserver.pid").string(), "--userdb",
                                          (dir.path() / "turndb").string()},
                                 .pipe_stdout = true,
                                 .kill_on_drop = true,
                                 .stderr_to_stdout = true,
                                 .stdin_from_null = true});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    co_return std::nullopt;
  }
  rt::LineReader lines(*child->take_stdout());
  const std::string ready = "UDP listener opened on: 127.0.0.1:" + std::to_string(s.port);
  for (;;) {
    auto line = co_await rt::timeout(kTurnLimit, lines.next_line());
    if (!line || !*line || !**line) {
      ADD_FAILURE() << "turnserver never reported its listener on " << s.port;
      co_return std::nullopt;
    }
    if (***line == ready || (***line).ends_with(ready)) break;
  }
  auto [log_tx, log_rx] = rt::mpsc::unbounded_channel<std::string>();
  s.log.emplace(std::move(log_rx));
  s.drain = rt::spawn(drain_lines(std::move(lines), std::move(log_tx)));
  s.child.emplace(std::move(*child));
  co_return s;
}

// SIGTERM by its PID, then the wait for it to end (SIGKILL if it will not).
rt::Task<void> stop_turn_server(TurnServer& s) {
  if (!s.child) co_return;
  ::kill(s.child->id(), SIGTERM);
  auto ended = co_await rt::timeout(kTurnLimit, s.child->wait());
  if (!ended) {
    ADD_FAILURE() << "turnserver did not end on SIGTERM";
    s.child->kill();
    (void)co_await s.child->wait();
  }
  if (s.drain) (void)co_await std::move(*s.drain);
}

struct RelayPeer {
  std::unique_ptr<IceAgent> agent;
  std::optional<rt::mpsc::Receiver<IceEvent>> events;
  std::vector<Candidate> candidates;
  std::optional<CandidatePair> selected;
};

// An agent on loopback that asks the STUN server on `port` and the TURN
// server on `turn_host` at the same port. A server URL or agent that cannot
// be made is a failure, and the peer then has no agent.
RelayPeer relay_peer(std::shared_ptr<IceLoop> loop, bool controlling, std::uint16_t port, std::string password,
                     const std::string& turn_host = "127.0.0.1") {
  RelayPeer p;
  std::vector<IceServer> servers;
  auto stun = IceServer::parse_url("stun:127.0.0.1:" + std::to_string(port));
  auto turn = IceServer::parse_url("turn:" + turn_host + ":" + std::to_string(port) + "?transport=udp", kTurnUser,
                                   std::move(password));
  if (!stun || !turn) {
    ADD_FAILURE() << (stun ? turn.error().message : stun.error().message);
    return p;
  }
  servers.push_back(*stun);
  servers.push_back(*turn);
  auto a = IceAgent::create(std::move(loop),
                            {.controlling = controlling, .servers = servers, .local_addresses = {"127.0.0.1"}});
  if (!a) {
    ADD_FAILURE() << a.error().message;
    return p;
  }
  p.agent = std::move(*a);
  p.events.emplace(p.agent->take_events());
  return p;
}

rt::Task<bool> gather_all(RelayPeer& p) {
  if (!p.agent->gather()) co_return false;
  for (;;) {
    auto ev = co_await rt::timeout(kTurnLimit, p.events->recv());
    if (!ev || !*ev) co_return false;
    if (auto* c = std::get_if<IceCandidateGathered>(&**ev)) p.candidates.push_back(c->candidate);
    if (std::holds_alternative<IceGatheringDone>(**ev)) co_return true;
  }
}

std::vector<Candidate> of_type(const RelayPeer& p, CandidateType type) {
  std::vector<Candidate> out;
  for (const Candidate& c : p.candidates) {
    if (c.type == type) out.push_back(c);
  }
  return out;
}

rt::Task<bool> until_connected(RelayPeer* p) {
  for (bool up = false;;) {
    auto ev = co_await rt::timeout(kTurnLimit, p->events->recv());
    if (!ev || !*ev) co_return false;
    if (auto* s = std::get_if<IceSelectedPairChanged>(&**ev)) p->selected = s->pair;
    if (auto* s = std::get_if<IceStateChanged>(&**ev)) {
      if (s->state == IceState::failed) co_return false;
      up = up || s->state == IceState::connected || s->state == IceState::completed;
    }
    if (up && p->selected) co_return true;
  }
}

std::vector<Bytes> relay_packets(Bytes packet) {
  std::vector<Bytes> v;
  v.push_back(std::move(packet));
  return v;
}

// A loop that waits less for dropped agents' goodbyes than the product's. A
// dropped agent's deallocation leaves on a timer one pacing tick (5 ms) out,
// armed as the agent is dropped and so before the stopping loop's grace: the
// loop cannot quit before it has left, and coturn's own log shows it arrived.
// The server's answer is never heard (libnice no longer reads a removed
// stream's sockets), so the product's grace would run to its end each time.
std::shared_ptr<IceLoop> start_loop() { return IceLoop::start({.close_grace = std::chrono::milliseconds(200)}); }

// Each case runs against a coturn of its own, skipped where coturn is not
// installed. `serve` starts the server (with `extra` lines of
// configuration), runs the case's body on it and stops it, however the body
// ended.
class TurnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kTurnServer)) GTEST_SKIP() << kTurnServer << " is missing (Debian package coturn)";
  }

  template <typename Body>
  static void serve(std::string extra, Body body) {
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([](std::string extra, Body& body) -> rt::Task<void> {
      test_support::ScratchDir dir("tavric-turn");
      auto server = co_await start_turn_server(dir, std::move(extra));
      CO_ASSERT(server);
      co_await body(*server);
      co_await stop_turn_server(*server);
    }(std::move(extra), body));
  }
  template <typename Body>
  static void serve(Body body) {
    serve({}, std::move(body));
  }
};

// Each agent learns only the other's relayed candidates, so every path
// between them runs through the server's relay.
TEST_F(TurnServerTest, AgentsGatherRelayedCandidatesAndConnectOverTheRelay) {
  serve([](TurnServer& server) -> rt::Task<void> {
    auto loop = start_loop();
    RelayPeer a = relay_peer(loop, true, server.port, kTurnPassword);
    RelayPeer b = relay_peer(loop, false, server.port, kTurnPassword);
    CO_ASSERT(a.agent && b.agent);
    CO_ASSERT(co_await gather_all(a));
    CO_ASSERT(co_await gather_all(b));
    const auto hosts_a = of_type(a, CandidateType::host);
    const auto relays_a = of_type(a, CandidateType::relay);
    const auto relays_b = of_type(b, CandidateType::relay);
    CO_ASSERT(!hosts_a.empty() && !relays_a.empty() && !relays_b.empty());
    // The relayed address is the server's, on a port of its own; the
    // reflexive one (the host's own address on loopback, no NAT between)
    // is pruned by the agent as redundant, if the server's answer arrived.
    EXPECT_EQ(relays_a[0].address, "127.0.0.1");
    EXPECT_NE(relays_a[0].port, hosts_a[0].port);
    EXPECT_NE(relays_a[0].port, server.port);
    EXPECT_NE(relays_a[0].sdp.find(" typ relay"), std::string::npos) << relays_a[0].sdp;
    for (const Candidate& c : of_type(a, CandidateType::srflx)) {
      EXPECT_EQ(c.address, "127.0.0.1") << c.sdp;
    }

    CO_ASSERT(a.agent->set_remote_credentials(b.agent->local_credentials()));
    CO_ASSERT(b.agent->set_remote_credentials(a.agent->local_credentials()));
    for (const Candidate& c : relays_b) CO_ASSERT(a.agent->add_remote_candidate(c.sdp));
    for (const Candidate& c : relays_a) CO_ASSERT(b.agent->add_remote_candidate(c.sdp));
    auto wa = rt::spawn(until_connected(&a));
    auto wb = rt::spawn(until_connected(&b));
    auto ra = co_await wa;
    auto rb = co_await wb;
    CO_ASSERT(ra && *ra && rb && *rb);
    auto pair = a.agent->selected_pair();
    CO_ASSERT(pair);
    EXPECT_NE(pair->to_string().find(" relay 127.0.0.1:"), std::string::npos) << pair->to_string();
    EXPECT_TRUE(pair->local.type == CandidateType::relay || pair->remote.type == CandidateType::relay)
        << pair->to_string();

    // DTLS and application data through the relay.
    auto ca = *DtlsCertificate::generate();
    auto cb = *DtlsCertificate::generate();
    DtlsTransportConfig config_a;
    config_a.dtls = {.role = DtlsRole::client, .certificate = ca, .remote_fingerprint = cb->fingerprint()};
    DtlsTransportConfig config_b;
    config_b.dtls = {.role = DtlsRole::server, .certificate = cb, .remote_fingerprint = ca->fingerprint()};
    auto da = DtlsTransport::start(config_a, a.agent->link(), a.agent->take_datagrams());
    auto db = DtlsTransport::start(config_b, b.agent->link(), b.agent->take_datagrams());
    CO_ASSERT(da && db);
    auto ok_a = co_await rt::timeout(kTurnLimit, (*da)->connected());
    auto ok_b = co_await rt::timeout(kTurnLimit, (*db)->connected());
    CO_ASSERT(ok_a && *ok_a && ok_b && *ok_b);
    Bytes relayed(1000, 0x5A);
    CO_ASSERT(co_await (*da)->write_packets_with_custody(relay_packets(relayed)));
    auto got = co_await rt::timeout(kTurnLimit, (*db)->recv());
    CO_ASSERT(got && *got);
    EXPECT_EQ(**got, relayed);
  });
}

// A wrong TURN password: the server refuses the allocation, gathering still
// ends in bounded time with the host candidate, and no relay is claimed.
TEST_F(TurnServerTest, WrongCredentialsCostOnlyTheRelayCandidate) {
  serve([](TurnServer& server) -> rt::Task<void> {
    auto loop = start_loop();
    RelayPeer a = relay_peer(loop, true, server.port, "not-the-password");
    CO_ASSERT(a.agent);
    CO_ASSERT(co_await gather_all(a));
    EXPECT_FALSE(of_type(a, CandidateType::host).empty());
    EXPECT_TRUE(of_type(a, CandidateType::relay).empty());
  });
}

// The STUN server's answer is not lost beside a TURN server that refuses the
// agent: the host keeps its server-reflexive candidate (the address the
// server saw, here the NAT's outside port) and gathering ends on the answers,
// not on a timeout. The agent reaches both servers through the NAT, so the
// reflexive address is not the host's own.
TEST_F(TurnServerTest, ARefusedRelayLeavesTheServerReflexiveCandidate) {
  serve([](TurnServer& server) -> rt::Task<void> {
    UdpNat nat(server.port);
    CO_ASSERT(nat.ok());
    auto loop = start_loop();
    RelayPeer a = relay_peer(loop, true, nat.inside_port(), "not-the-password");
    CO_ASSERT(a.agent);
    CO_ASSERT(co_await gather_all(a));
    const auto hosts = of_type(a, CandidateType::host);
    const auto reflexive = of_type(a, CandidateType::srflx);
    EXPECT_FALSE(hosts.empty());
    EXPECT_TRUE(of_type(a, CandidateType::relay).empty());
    CO_ASSERT(reflexive.size() == 1U);
    EXPECT_EQ(reflexive[0].address, "127.0.0.1") << reflexive[0].sdp;
    EXPECT_EQ(reflexive[0].port, nat.outside_port()) << reflexive[0].sdp;
    EXPECT_NE(reflexive[0].sdp.find(" typ srflx"), std::string::npos) << reflexive[0].sdp;
    // The server saw the refused allocation, so the relay was asked for.
    EXPECT_TRUE(co_await server_logs(server, "401"));
  });
}

// A TURN server of the other address family than every host candidate can be
// asked by none of them: gathering still ends once the STUN server has
// answered, with no relayed candidate.
TEST_F(TurnServerTest, ARelayNoHostCandidateCanReachDoesNotHoldGatheringOpen) {
  serve([](TurnServer& server) -> rt::Task<void> {
    auto loop = start_loop();
    RelayPeer a = relay_peer(loop, true, server.port, kTurnPassword, "[::1]");
    CO_ASSERT(a.agent);
    CO_ASSERT(co_await gather_all(a));
    EXPECT_FALSE(of_type(a, CandidateType::host).empty());
    EXPECT_TRUE(of_type(a, CandidateType::relay).empty());
  });
}

// One allocation per user on the server: a dropped agent must give its
// allocation back (not leave it to expire after ten minutes), or the next
// agent of the same user gets none.
TEST_F(TurnServerTest, ADroppedAgentGivesItsAllocationBack) {
  serve("user-quota=1\n", [](TurnServer& server) -> rt::Task<void> {
    for (int round = 0; round < 2; ++round) {
      {
        // Dropping the loop lets its agents finish their goodbyes first.
        auto loop = start_loop();
        RelayPeer a = relay_peer(loop, true, server.port, kTurnPassword);
        CO_ASSERT(a.agent);
        CO_ASSERT(co_await gather_all(a));
        EXPECT_FALSE(of_type(a, CandidateType::relay).empty()) << "round " << round;
      }
      // The server frees the quota when it deletes the allocation, shortly
      // after the agent's refresh with lifetime 0.
      EXPECT_TRUE(co_await server_logs(server, "lifetime=0")) << "round " << round;
      EXPECT_TRUE(co_await server_logs(server, "delete: realm=<tavric.test>, username=<tavric>")) << "round " << round;
    }
  });
}

}  // namespace
}  // namespace platform::webrtc
