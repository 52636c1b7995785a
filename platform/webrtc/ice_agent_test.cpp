/*
 * Checks URL parsing and pair text on their own, then drives pairs of agents over real sockets,
 * both agents on one shared loop. make_peer creates an agent and takes its event receiver, gather
 * reads events into the candidate list, introduce swaps credentials and candidates, and
 * until_completed reads on from the same receiver until the state is completed and a pair is
 * known. That order matters: introduce hands over whatever gather stored, so both sides gather
 * first. Two of the tests then run DTLS over the agents' links.
 */
#include "platform/webrtc/ice_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace platform::webrtc {
namespace {

// One packet as a write request. (g++ 12 cannot keep a braced list of
// vectors alive across co_await, so no `{packet}` at the call.)
std::vector<Bytes> ice_packets(Bytes packet) {
  std::vector<Bytes> v;
  v.push_back(std::move(packet));
  return v;
}

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// The DTLS side of one end, over a peer that announced `peer`.
DtlsTransportConfig ice_dtls_config(DtlsRole role, std::shared_ptr<const DtlsCertificate> cert, Fingerprint peer) {
  DtlsTransportConfig c;
  c.dtls.role = role;
  c.dtls.certificate = std::move(cert);
  c.dtls.remote_fingerprint = std::move(peer);
  return c;
}

// gtest's ASSERT macros use a plain return, which a coroutine may not contain, so this records the
// failure and leaves by co_return. It returns no value and therefore fits only coroutines of
// Task<void>; the condition is evaluated once and may itself co_await.
#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Generous bound that only a failing test reaches (libnice runs in real time).
constexpr auto kIceLimit = 30s;

TEST(IceServerTest, UrlsParseIntoServers) {
  struct Case {
    const char* url;
    const char* host;
    IceServer::Kind kind;
    std::uint16_t port;
    bool ok;
  };
  // Rows with ok false leave host, kind and port blank, since the loop compares those only for
  // URLs that parse. Port 70000 is past the 65535 that 16 bits hold.
  const Case cases[] = {
      {"stun:192.0.2.1", "192.0.2.1", IceServer::Kind::stun, 3478, true},
      {"stun:192.0.2.1:19302", "192.0.2.1", IceServer::Kind::stun, 19302, true},
      {"turn:[2001:db8::1]:3479?transport=udp", "2001:db8::1", IceServer::Kind::turn, 3479, true},
      {"turn:192.0.2.1?transport=udp", "192.0.2.1", IceServer::Kind::turn, 3478, true},
      {"turn:192.0.2.1?transport=tcp", "", {}, 0, false},
      {"turns:192.0.2.1", "", {}, 0, false},
      {"stun:stun.example.org", "", {}, 0, false},
      {"stun:192.0.2.1:0", "", {}, 0, false},
      {"stun:192.0.2.1:70000", "", {}, 0, false},
      {"stun:192.0.2.1:", "", {}, 0, false},
      {"stun:192.0.2.1?transport=udp", "", {}, 0, false},
      {"stun:[2001:db8::1", "", {}, 0, false},
      {"http://192.0.2.1", "", {}, 0, false},
  };
  for (const Case& c : cases) {
    // Every row gets credentials, so a turn: row can fail only for its URL; the check after the
    // loop covers their absence.
    auto s = IceServer::parse_url(c.url, "user", "secret");
    ASSERT_EQ(s.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(s.error().code, ErrorCode::invalid_input);
      continue;
    }
    EXPECT_EQ(s->kind, c.kind) << c.url;
    EXPECT_EQ(s->host, c.host) << c.url;
    EXPECT_EQ(s->port, c.port) << c.url;
  }
  EXPECT_FALSE(IceServer::parse_url("turn:192.0.2.1"));  // no credentials
}

TEST(IceServerTest, PairTextNamesProtocolTypeAndAddressOfBothSides) {
  // An empty sdp shows the text is built from the other fields. IPv6 gets no brackets, so address
  // 2001:db8::7 and port 3478 run together as 2001:db8::7:3478.
  CandidatePair p{{.sdp = "", .type = CandidateType::host, .protocol = "udp", .address = "127.0.0.1", .port = 5000},
                  {.sdp = "", .type = CandidateType::relay, .protocol = "udp", .address = "2001:db8::7", .port = 3478}};
  EXPECT_EQ(p.to_string(), "(local) udp host 127.0.0.1:5000 <-> (remote) udp relay 2001:db8::7:3478");
}

struct Peer {
  std::unique_ptr<IceAgent> agent;
  std::optional<rt::mpsc::Receiver<IceEvent>> events;
  std::vector<Candidate> candidates;
  std::optional<CandidatePair> selected;
  bool completed = false;
};

Peer make_peer(std::shared_ptr<IceLoop> loop, bool controlling, std::vector<IceServer> servers = {},
               std::vector<std::string> local_addresses = {"127.0.0.1"}) {
  auto a = IceAgent::create(
      std::move(loop),
      {.controlling = controlling, .servers = std::move(servers), .local_addresses = std::move(local_addresses)});
  EXPECT_TRUE(a) << a.error().message;
  Peer p;
  p.agent = std::move(*a);
  p.events.emplace(p.agent->take_events());
  return p;
}

// Reads events until gathering is done.
rt::Task<bool> gather(Peer& p) {
  if (!p.agent->gather()) co_return false;
  for (;;) {
    auto ev = co_await rt::timeout(kIceLimit, p.events->recv());
    // Two layers: the outer one is empty when the time limit passes, the inner one when the
    // channel has closed. The limit applies to each event, not to the whole wait.
    if (!ev || !*ev) co_return false;
    // State changes read here are dropped; the completed state that until_completed waits for
    // cannot come yet, as the peer's credentials are given only after gathering.
    if (auto* c = std::get_if<IceCandidateGathered>(&**ev)) p.candidates.push_back(c->candidate);
    if (std::holds_alternative<IceGatheringDone>(**ev)) co_return true;
  }
}

// Reads events until the component completes (or fails).
rt::Task<bool> until_completed(Peer* p) {
  // Takes a pointer because it is spawned as its own task: the Peer has to stay in place until
  // that task is awaited, which the tests do before leaving on a failure.
  for (;;) {
    auto ev = co_await rt::timeout(kIceLimit, p->events->recv());
    if (!ev || !*ev) co_return false;
    if (auto* s = std::get_if<IceSelectedPairChanged>(&**ev)) p->selected = s->pair;
    if (auto* s = std::get_if<IceStateChanged>(&**ev)) {
      if (s->state == IceState::failed) co_return false;
      if (s->state == IceState::completed) {
        p->completed = true;
        // Covers a pair reported before completion; the check at the end of the loop covers one
        // reported after it.
        if (p->selected) co_return true;
      }
    }
    if (p->completed && p->selected) co_return true;
  }
}

rt::Task<bool> introduce(Peer& a, Peer& b) {
  if (!a.agent->set_remote_credentials(b.agent->local_credentials())) co_return false;
  if (!b.agent->set_remote_credentials(a.agent->local_credentials())) co_return false;
  for (const Candidate& c : b.candidates) {
    if (!a.agent->add_remote_candidate(c.sdp)) co_return false;
  }
  for (const Candidate& c : a.candidates) {
    // The a= prefix is added on this side only, so one run covers both forms add_remote_candidate
    // accepts.
    if (!b.agent->add_remote_candidate("a=" + c.sdp)) co_return false;
  }
  co_return true;
}

// Two agents on one loop reach each other over loopback, report the pair in
// its text form, and carry a DTLS handshake whose SRTP keys agree.
TEST(IceAgentTest, LoopbackAgentsSelectAPairAndCarryDtls) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    Peer a = make_peer(loop, true);
    Peer b = make_peer(loop, false);
    CO_ASSERT(co_await gather(a));
    CO_ASSERT(co_await gather(b));
    CO_ASSERT(!a.candidates.empty() && !b.candidates.empty());
    EXPECT_EQ(a.candidates[0].type, CandidateType::host);
    EXPECT_EQ(a.candidates[0].address, "127.0.0.1");
    EXPECT_TRUE(a.candidates[0].sdp.starts_with("candidate:")) << a.candidates[0].sdp;
    CO_ASSERT(co_await introduce(a, b));
    // Spawned so that both receivers are read at the same time. Awaiting a spawned task yields a
    // wrapper around its bool, hence the check of ra and then *ra.
    auto wa = rt::spawn(until_completed(&a));
    auto wb = rt::spawn(until_completed(&b));
    auto ra = co_await wa;
    auto rb = co_await wb;
    CO_ASSERT(ra && *ra && rb && *rb);
    // The remote side may be prflx as well as host: a check can arrive from an address not yet
    // known as a candidate, and it is then learnt from the packet.
    std::regex form(R"(\(local\) udp host 127\.0\.0\.1:\d+ <-> \(remote\) udp (host|prflx) 127\.0\.0\.1:\d+)");
    EXPECT_TRUE(std::regex_match(a.selected->to_string(), form)) << a.selected->to_string();
    // No address translation lies between the two on loopback, so the port a sends from is the one
    // b sees.
    EXPECT_EQ(a.selected->local.port, b.selected->remote.port);
    // The agent's current pair (libnice may report the pair again, with the
    // remote learnt as prflx first, after the event we stopped at).
    auto current = a.agent->selected_pair();
    CO_ASSERT(current);
    EXPECT_TRUE(std::regex_match(current->to_string(), form)) << current->to_string();

    auto ca = *DtlsCertificate::generate();
    auto cb = *DtlsCertificate::generate();
    auto da = DtlsTransport::start(ice_dtls_config(DtlsRole::client, ca, cb->fingerprint()), a.agent->link(),
                                   a.agent->take_datagrams());
    auto db = DtlsTransport::start(ice_dtls_config(DtlsRole::server, cb, ca->fingerprint()), b.agent->link(),
                                   b.agent->take_datagrams());
    CO_ASSERT(da && db);
    // Both transports are already started by now; waiting on a before starting b would leave the
    // handshake with no one to answer.
    auto ok_a = co_await rt::timeout(kIceLimit, (*da)->connected());
    auto ok_b = co_await rt::timeout(kIceLimit, (*db)->connected());
    CO_ASSERT(ok_a && *ok_a && ok_b && *ok_b);
    EXPECT_EQ((*da)->srtp_keying_material()->exported, (*db)->srtp_keying_material()->exported);
    EXPECT_EQ(*(*da)->peer_certificate_der(), cb->certificate_der());
    Bytes hello{1, 2, 3};  // not braced inside the co_await: g++ 12 loses the list
    CO_ASSERT(co_await (*da)->write_packets_with_custody(ice_packets(hello)));
    auto got = co_await rt::timeout(kIceLimit, (*db)->recv());
    CO_ASSERT(got && *got);
    EXPECT_EQ(**got, (Bytes{1, 2, 3}));
  }());
}

// Two agents naming no address, on a machine whose only links are the two
// ends of a veth pair (a container's usual link), gather on them and connect.
// Run inside a network namespace made for it (ice_veth_test.sh), which names
// the pair's addresses; elsewhere the machine's own links would answer.
TEST(IceAgentTest, AgentsNamingNoAddressGatherOnVethLinksAndConnect) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts any thread
  const char* want = std::getenv("TAVRIC_ICE_VETH_ADDRESSES");
  if (want == nullptr) GTEST_SKIP() << "run by ice_veth_test.sh inside a namespace of veth links";
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  // want is copied into the closure, which the coroutine refers to each time it resumes; the
  // temporary closure lives until block_on returns, so the capture stays valid throughout.
  runtime.block_on([want = std::string(want)]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    Peer a = make_peer(loop, true, {}, {});
    Peer b = make_peer(loop, false, {}, {});
    CO_ASSERT(co_await gather(a));
    CO_ASSERT(co_await gather(b));
    std::string seen;
    for (const Candidate& c : a.candidates) seen += c.address + " ";
    // The variable holds two addresses with a space between them. With no space, find gives npos
    // and npos + 1 wraps to 0, so both halves are the whole text.
    for (const std::string& addr : {want.substr(0, want.find(' ')), want.substr(want.find(' ') + 1)}) {
      EXPECT_NE(seen.find(addr + " "), std::string::npos) << "no host candidate on " << addr << "; had: " << seen;
    }
    CO_ASSERT(co_await introduce(a, b));
    auto wa = rt::spawn(until_completed(&a));
    auto wb = rt::spawn(until_completed(&b));
    auto ra = co_await wa;
    auto rb = co_await wb;
    CO_ASSERT(ra && *ra && rb && *rb);
  }());
}

// A raw UDP socket on loopback, for playing a hostile peer or a STUN server.
struct UdpSocket {
  // fd is opened by its initializer before the constructor body runs. addr starts with port 0,
  // which makes bind pick a free port, and getsockname then writes that port back into addr.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  UdpSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback UDP socket";
    }
  }
  ~UdpSocket() { ::close(fd); }
  void send_to(const Bytes& d, std::uint16_t port) const {
    sockaddr_in to = addr;
    to.sin_port = htons(port);
    EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  }
};

// Malformed STUN and DTLS sent straight at an agent's port never disturb
// the connection it serves.
TEST(IceAgentTest, HostileDatagramsAtTheAgentPortLeaveTheConnectionServing) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto loop = IceLoop::start();
    Peer a = make_peer(loop, true);
    Peer b = make_peer(loop, false);
    CO_ASSERT(co_await gather(a));
    CO_ASSERT(co_await gather(b));
    CO_ASSERT(co_await introduce(a, b));
    auto wa = rt::spawn(until_completed(&a));
    auto wb = rt::spawn(until_completed(&b));
    auto ra = co_await wa;
    auto rb = co_await wb;
    CO_ASSERT(ra && *ra && rb && *rb);

    UdpSocket attacker;
    const std::vector<Bytes> hostile{
        Bytes{0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
        Bytes{0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x80, 0x28, 0, 9},
        Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9, 0x40, 0x00, 1, 2, 3},
        Bytes(1500, 0xFF),
    };
    // Sent before b's datagrams are taken, so whatever the agent passes on waits in its queue
    // ahead of the first handshake message.
    for (const Bytes& d : hostile) attacker.send_to(d, b.candidates[0].port);

    auto ca = *DtlsCertificate::generate();
    auto cb = *DtlsCertificate::generate();
    auto da = DtlsTransport::start(ice_dtls_config(DtlsRole::client, ca, cb->fingerprint()), a.agent->link(),
                                   a.agent->take_datagrams());
    auto db = DtlsTransport::start(ice_dtls_config(DtlsRole::server, cb, ca->fingerprint()), b.agent->link(),
                                   b.agent->take_datagrams());
    CO_ASSERT(da && db);
    auto ok_a = co_await rt::timeout(kIceLimit, (*da)->connected());
    auto ok_b = co_await rt::timeout(kIceLimit, (*db)->connected());
    CO_ASSERT(ok_a && *ok_a && ok_b && *ok_b);
    for (const Bytes& d : hostile) attacker.send_to(d, b.candidates[0].port);
    Bytes nine{9};
    CO_ASSERT(co_await (*da)->write_packets_with_custody(ice_packets(nine)));
    auto got = co_await rt::timeout(kIceLimit, (*db)->recv());
    CO_ASSERT(got && *got);
    // The first data b delivers has to be a's packet, so nothing from the hostile set came up as
    // data before it.
    EXPECT_EQ(**got, Bytes{9});
    EXPECT_EQ((*db)->state(), DtlsState::connected);
  }());
}

}  // namespace
}  // namespace platform::webrtc
