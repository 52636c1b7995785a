#include <gtest/gtest.h>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/runtime.h"
#include "velid-transport-core/topology/address.h"
#include "velid-transport-core/topology/locality.h"
#include "velid-transport-core/topology/peer_state.h"

namespace velid_transport_core::topology {
namespace {

using namespace std::chrono_literals;
using locality::CoreDeclaredLocality;

TEST(ClassifyIp, Table) {
  const std::pair<const char*, std::uint8_t> rows[] = {
      {"127.255.0.1", 0},
      {"172.15.0.1", 2},
      {"172.16.0.1", 1},
      {"172.31.255.255", 1},
      {"172.32.0.1", 2},
      {"169.254.1.1", 1},
      {"100.64.0.1", 2},
      {"10.1.2.3", 1},
      {"192.168.0.1", 1},
      {"8.8.8.8", 2},
      {"::ffff:192.168.1.1", 1},
      {"::ffff:127.0.0.1", 0},
      {"::ffff:8.8.8.8", 2},
      {"::1", 0},
      {"fe80::1", 1},
      {"febf::1", 1},
      {"fec0::1", 2},
      {"fd00::1", 1},
      {"fc00::1", 1},
      {"::", 2},
      {"2001:db8::1", 2},
  };
  for (auto [text, want] : rows) {
    auto ip = IpAddr::parse(text);
    ASSERT_TRUE(ip.has_value()) << text;
    EXPECT_EQ(classify_ip(*ip), want) << text;
  }
  EXPECT_EQ(SocketAddr::parse("[::1]:7")->to_string(), "[::1]:7");
  EXPECT_EQ(SocketAddr::parse("1.2.3.4:5")->to_string(), "1.2.3.4:5");
  // A port is required and must fit in 16 bits, so 70000 is refused.
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4").has_value());
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:70000").has_value());
}

// Wall time dates the samples and monotonic time measures between them. tick moves both together;
// a test that needs them apart changes one by hand.
struct Clock {
  PeerTopoState::WallTime wall = PeerTopoState::WallTime(std::chrono::milliseconds(1'700'000'000'000));
  PeerTopoState::MonoTime mono{};
  void tick() {
    wall += 1s;
    mono += 1s;
  }
};

// The counters and path_id keep their defaults, so tests of levels need not care about them. The
// address must parse, as the result is used unchecked.
PeerSample direct(const char* addr, std::chrono::nanoseconds rtt) {
  PeerSample s;
  s.rtt = rtt;
  s.path = DirectPath{*SocketAddr::parse(addr)};
  return s;
}

TEST(PeerLevel, LanPeerMovesToLevelOneOnlyAfterThirtySamplesAndHoldsBelowTheCeiling) {
  PeerTopoState s;
  Clock c;
  // The first sample sets the level at once, since there is no earlier level to hold on to.
  s.apply_sample(direct("192.168.1.20:4433", 2ms), c.wall, c.mono);
  EXPECT_EQ(s.level(), 3);
  EXPECT_EQ(s.reason(), "rtt under region threshold");
  int proposing_one = 0;
  int samples = 0;
  while (s.level() == 3) {
    c.tick();
    s.apply_sample(direct("192.168.1.20:4433", 100us), c.wall, c.mono);
    ++samples;
    // Counted after the sample is applied, so the one that brings the change is included. The
    // smoothed value needs some samples to fall from 2000 to under 500, and those do not count
    // towards the 30.
    if (s.smoothed_rtt_us() < 500) ++proposing_one;
    // Ends the loop with a failure if the level never moves.
    ASSERT_LT(samples, 100);
  }
  EXPECT_EQ(proposing_one, 30) << "adopted on the 30th consecutive sample under 500 µs";
  EXPECT_EQ(s.level(), 1);
  EXPECT_EQ(s.reason(), "private path, rtt under LAN ceiling");
  // 950 µs is too slow to enter level 1, which takes under 500, but not slow enough to leave it.
  // The gap keeps a peer near one limit from flapping.
  for (int i = 0; i < 60; ++i) {
    c.tick();
    s.apply_sample(direct("192.168.1.20:4433", 950us), c.wall, c.mono);
  }
  // Shows that the smoothed value really climbed past the entry limit; without this the level
  // check below could pass for the wrong reason.
  EXPECT_GT(s.smoothed_rtt_us(), 900);
  EXPECT_EQ(s.level(), 1) << "stays while under 1000 µs";
}

TEST(PeerLevel, AlternatingProposalsNeverMoveIt) {
  PeerTopoState s;
  Clock c;
  s.apply_sample(direct("192.168.1.20:1", 100us), c.wall, c.mono);
  ASSERT_EQ(s.level(), 1);
  // The smoothed RTT swings across 12 ms: proposals alternate 3 and 4.
  for (int i = 0; i < 300; ++i) {
    c.tick();
    // Each switch between 3 and 4 starts the count of consecutive proposals again, so neither
    // reaches 30 and level 1 stays, though both proposals disagree with it.
    s.apply_sample(direct("192.168.1.20:1", i % 2 == 0 ? 25ms : 1us), c.wall, c.mono);
  }
  EXPECT_EQ(s.level(), 1);
}

TEST(PeerLevel, SameEgressRelayAndLoopbackRows) {
  PeerTopoState egress;
  Clock c;
  PeerSample s = direct("203.0.113.7:1", 80ms);
  // The peer's address matches the second of our two, so one match anywhere in the list is enough.
  // It outranks the RTT: 80 ms alone would be above the region threshold.
  s.own_public_ips = {*IpAddr::parse("198.51.100.1"), *IpAddr::parse("203.0.113.7")};
  egress.apply_sample(s, c.wall, c.mono);
  EXPECT_EQ(egress.level(), 2);
  EXPECT_EQ(egress.reason(), "same public egress");

  PeerTopoState relay;
  PeerSample r;
  r.rtt = 25ms;
  r.path = RelayPath{"https://relay.example/"};
  relay.apply_sample(r, c.wall, c.mono);
  EXPECT_EQ(relay.level(), 4);
  EXPECT_EQ(relay.reason(), "rtt above region threshold");
  auto view = relay.to_view("n", true, c.wall);
  EXPECT_EQ(view->relay_url, "https://relay.example/");
  EXPECT_FALSE(view->direct);

  PeerTopoState none;
  none.apply_sample(PeerSample{}, c.wall, c.mono);
  EXPECT_EQ(none.level(), std::nullopt) << "no RTT and no path: nothing to classify";
  EXPECT_EQ(none.to_view("n", true, c.wall), std::nullopt);
  // The empty sample left no level behind, so this one takes effect at once.
  none.apply_sample(direct("[::1]:9", 0ns), c.wall, c.mono);
  EXPECT_EQ(none.level(), 0) << "loopback needs no RTT";
}

TEST(PeerCounters, DeltasNeedTheSamePathAndThroughputATenthOfASecond) {
  PeerTopoState s;
  Clock c;
  // The first sample is only a baseline: loss and throughput come from the difference between two
  // samples.
  PeerSample a = direct("10.0.0.2:1", 1ms);
  a.path_id = 1;
  a.sent_packets = 1000;
  a.bytes_sent = 1000;
  a.cwnd_bytes = 12'500;
  s.apply_sample(a, c.wall, c.mono);
  PeerSample b = a;
  b.sent_packets = 2000;
  b.lost_packets = 10;  // 1 % of the new packets
  b.congestion_events = 2;
  b.bytes_sent = 126'000;  // 1 Mbit in a second
  c.tick();
  s.apply_sample(b, c.wall, c.mono);
  auto v = *s.to_view("n", true, c.wall);
  // 10 lost of 1000 new packets is 10000 ppm, and a new figure enters the average with weight 0.3,
  // which from zero gives 3000. Throughput goes the same way: 125000 new bytes in a second are
  // 1000000 bit/s, shown as 300000.
  EXPECT_EQ(v.loss_ppm, 3'000u);
  EXPECT_EQ(v.congestion_events, 2u);
  EXPECT_EQ(v.throughput_bps, 300'000u);
  EXPECT_EQ(v.cwnd_ceiling_bps, 100'000'000u) << "12.5 kB over 1 ms";

  // Counters of another path do not continue the old ones. Subtracting across the change would
  // report 50 - 2 congestion events and a huge loss that never happened.
  PeerSample moved = b;
  moved.path_id = 2;
  moved.sent_packets = 9000;
  moved.lost_packets = 9000;
  moved.congestion_events = 50;
  moved.bytes_sent = 9'000'000;
  c.tick();
  s.apply_sample(moved, c.wall, c.mono);
  v = *s.to_view("n", true, c.wall);
  EXPECT_EQ(v.loss_ppm, 3'000u) << "a new path skips the deltas";
  EXPECT_EQ(v.congestion_events, 2u);
  PeerSample soon = moved;
  soon.bytes_sent = 90'000'000;
  soon.sent_packets = 10'000;
  // From here on just the monotonic clock moves, so the elapsed time has to come from it and not
  // from the wall clock.
  c.mono += 50ms;
  s.apply_sample(soon, c.wall, c.mono);
  v = *s.to_view("n", true, c.wall);
  EXPECT_EQ(v.throughput_bps, 300'000u) << "50 ms is too short for a throughput figure";
  PeerSample later = soon;
  later.bytes_sent = 90'000'000 + 125'000;
  c.mono += 1s;
  s.apply_sample(later, c.wall, c.mono);
  // 125000 bytes over one second are again 1000000 bit/s, so the average becomes 0.7 * 300000 +
  // 0.3 * 1000000 = 510000. Measured from the sample before the short one, the 81 MB jump would be
  // in it too.
  EXPECT_EQ(s.to_view("n", true, c.wall)->throughput_bps, 510'000u) << "the baseline moved at the 50 ms sample";
}

TEST(PeerView, ConfidenceHalvesEveryMinuteWithoutASample) {
  struct Row {
    int samples;
    std::chrono::milliseconds age;
    std::uint32_t ppm;
  };
  // 15 samples are worth 500000 and 30 or more 990000, so certainty is never reached. One minute
  // of age halves 990000 to 495000 and two minutes leave 247500, while an age of up to a second
  // takes nothing off.
  for (const Row& r :
       {Row{15, 500ms, 500'000}, Row{60, 1000ms, 990'000}, Row{30, 60'000ms, 495'000}, Row{60, 120'000ms, 247'500}}) {
    PeerTopoState s;
    Clock c;
    for (int i = 0; i < r.samples; ++i) {
      c.tick();
      s.apply_sample(direct("10.0.0.2:1", 200us), c.wall, c.mono);
    }
    auto v = s.to_view("ab", false, c.wall + r.age);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->confidence_ppm, r.ppm) << r.samples << " samples, " << r.age.count() << " ms";
    EXPECT_EQ(v->samples, static_cast<std::uint64_t>(r.samples));
    // The clock ticks before each sample, so the last one lies as many seconds after the start as
    // there are samples. The level never changes, so it is held since the first, one second in.
    EXPECT_EQ(v->last_measured_unix_ms, 1'700'000'000'000u + static_cast<std::uint64_t>(r.samples) * 1000);
    EXPECT_EQ(v->held_since_unix_ms, 1'700'000'001'000u);
    EXPECT_EQ(v->rtt_us, 200u);
    // Jitter needs two samples to compare; with a constant RTT it is then 0, not absent.
    EXPECT_EQ(v->jitter_us, r.samples > 1 ? std::optional<std::uint64_t>(0) : std::nullopt);
    EXPECT_FALSE(v->is_connected);
  }
}

TEST(PeerView, DeclarationRows) {
  const CoreDeclaredLocality eu{"eu", std::nullopt};
  const CoreDeclaredLocality eu_a{"eu", "a"};
  const CoreDeclaredLocality eu_b{"eu", "b"};
  const CoreDeclaredLocality us{"us", std::nullopt};
  struct Row {  // NOLINT(clang-analyzer-optin.performance.Padding): the columns read in the order of the rule
    std::uint8_t measured;
    std::optional<CoreDeclaredLocality> own;
    std::optional<CoreDeclaredLocality> peer;
    std::uint8_t level;
    const char* reason;
    bool declared;
  };
  // Sharing a region caps the level at 3 and sharing a zone at 2, but a closer measurement stands.
  // Differing declarations push it outwards even from a measured 0: to 4 for regions, to 3 for
  // zones. A zone on one side alone counts as region only, a tie goes to the declaration, and
  // without both declarations the measurement stands.
  const Row rows[] = {
      {4, eu, eu, 3, "declared same region", true},
      {1, eu, eu, 1, "measured", false},
      {0, eu, us, 4, "declared different region", true},
      {0, eu_a, eu_b, 3, "declared same region, different zone", true},
      {4, eu_a, eu_a, 2, "declared same zone", true},
      {1, eu_a, eu_a, 1, "measured", false},
      {3, eu_a, eu, 3, "declared same region", true},
      {4, std::nullopt, eu, 4, "measured", false},
      {4, eu, std::nullopt, 4, "measured", false},
  };
  for (const Row& r : rows) {
    CorePeerView v;
    v.level = r.measured;
    v.level_reason = "measured";
    v = std::move(v).with_declarations(r.own, r.peer);
    EXPECT_EQ(v.level, r.level) << r.reason;
    EXPECT_EQ(v.level_reason, r.reason);
    EXPECT_EQ(v.level_declared, r.declared) << r.reason;
    // The peer's declaration is shown even where it did not decide the level.
    EXPECT_EQ(v.declared_region, r.peer ? std::optional<std::string>(r.peer->region) : std::nullopt);
    EXPECT_EQ(v.declared_zone, r.peer ? r.peer->zone : std::nullopt);
  }
}

// The samples of a real loopback connection, as the node's monitor takes them.
TEST(PeerView, ARealLoopbackConnectionIsLevelZero) {
  namespace rt = platform::runtime;
  namespace p2p = platform::p2p;
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto bind = [] {
      p2p::Builder b;
      b.secret_key(p2p::SecretKey::generate().value()).alpns({"topology-test"}).bind_addr_v4("127.0.0.1:0");
      return *b.bind();
    };
    auto server = bind();
    auto client = bind();
    (void)client->add_address(server->id(), "127.0.0.1:" + std::to_string(server->local_port()));
    // Accepting runs as its own task because connect needs the other side to answer; awaiting it
    // first would wait for a client that has not started.
    auto accepted = rt::spawn(server->accept());
    auto conn = co_await client->connect(server->id(), "topology-test");
    // The ASSERT macros use a plain return, which a coroutine may not contain, so each check is an
    // EXPECT followed by its own co_return.
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto peer_side = co_await accepted;
    PeerTopoState state;
    for (int i = 0; i < 3; ++i) {
      const p2p::ConnectionStats st = conn->stats();
      PeerSample s;
      // Scaled before the cast, so the fraction survives: 0.25 ms becomes 250 µs and not 0.
      s.rtt = std::chrono::microseconds(static_cast<std::int64_t>(conn->rtt_ms() * 1000));
      auto addr = SocketAddr::parse(conn->remote_address());
      EXPECT_TRUE(addr.has_value()) << conn->remote_address();
      if (!addr) co_return;
      s.path = DirectPath{*addr};
      s.path_id = conn->stable_id();
      s.sent_packets = st.datagrams_sent;
      s.lost_packets = st.lost_packets;
      s.congestion_events = st.congestion_events;
      s.bytes_sent = st.bytes_sent;
      s.bytes_received = st.bytes_received;
      state.apply_sample(std::move(s));
    }
    auto view = state.to_view(server->id().to_string(), true);
    EXPECT_TRUE(view.has_value());
    if (view) {
      EXPECT_EQ(view->level, 0);
      EXPECT_EQ(view->level_reason, "loopback path");
      EXPECT_TRUE(view->direct);
      EXPECT_EQ(view->samples, 3u);
    }
    (void)conn->close(0, "done");
    co_await client->close();
    co_await server->close();
  }());
}

}  // namespace
}  // namespace velid_transport_core::topology
