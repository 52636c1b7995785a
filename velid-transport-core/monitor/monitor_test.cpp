#include "velid-transport-core/monitor/monitor.h"

#include <gtest/gtest.h>

#include "platform/blobs/transfer/protocol.h"
#include "platform/docs/sync/handler.h"
#include "platform/gossip/gossip.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/testing/co_assert.h"
#include "velid-transport-core/testing/endpoint_pair.h"

namespace velid_transport_core::monitor {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using rt::Task;

TEST(ProtocolFamilyTest, EachServiceAlpnHasItsFamilyAndEverythingElseIsFive) {
  static_assert(kBlobsAlpn == platform::blobs::transfer::kBlobsAlpn);
  static_assert(kGossipAlpn == platform::gossip::kGossipAlpn);
  static_assert(kDocsSyncAlpnV1 == platform::docs::sync::kSyncAlpnV1);
  static_assert(kDocsSyncAlpnV2 == platform::docs::sync::kSyncAlpnV2);
  const std::pair<std::string_view, int> cases[] = {
      {kBlobsAlpn, 0},      {kBlobsZstdAlpn, 1}, {kDocsSyncAlpnV1, 2},
      {kDocsSyncAlpnV2, 2}, {kGossipAlpn, 3},    {"velid/1", 4},
      {"velid/10", 5},      {"VELID/1", 5},      {"", 5},
  };
  for (auto [alpn, family] : cases) EXPECT_EQ(protocol_family(alpn), family) << alpn;
}

TEST(MonitorPiecesTest, FingerprintIsOrderFreeAndTheDirectPathBeatsARelayedOne) {
  EXPECT_EQ(fold_fingerprint(0, 1), 0x9E3779B97F4A7C15ULL);
  const std::uint64_t both = (1 * kGoldenRatio) ^ (2 * kGoldenRatio);
  EXPECT_EQ(fold_fingerprint(fold_fingerprint(0, 1), 2), both);
  EXPECT_EQ(fold_fingerprint(fold_fingerprint(0, 2), 1), both);

  struct Case {
    PathCandidate best;
    PathCandidate next;
    bool replaces;
  };
  const Case cases[] = {
      {{false, 10ms}, {true, 80ms}, true},   // direct 80 ms beats relayed 10 ms
      {{true, 80ms}, {false, 10ms}, false},  // never the reverse
      {{true, 30ms}, {true, 20ms}, true},
      {{true, 20ms}, {true, 30ms}, false},
      {{true, 20ms}, {true, 0ms}, false},  // an unknown RTT never replaces its own class
      {{true, 0ms}, {true, 5ms}, true},
      {{false, 10ms}, {true, 0ms}, true},  // but a direct 0 ms still beats a relay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaces_best(c.best, c.next), c.replaces)
        << c.best.ip << c.best.rtt.count() << " vs " << c.next.ip << c.next.rtt.count();
  }
}

TEST(MonitorPiecesTest, RegistrationEvictsOnlyTheOldestIdleEntriesPast4096) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    const WallTime t0 = std::chrono::system_clock::now();
    // Entries with a tracked traffic record are never idle.
    auto busy = [](const CoreMonitor& m, int from, int to, WallTime at) {
      for (int i = from; i < to; ++i) {
        m.on_connection(static_cast<std::uint64_t>(i) + 1, {"busy" + std::to_string(i), {}, 4}, at);
      }
    };
    auto none_idle = CoreMonitor::create();
    busy(none_idle, 0, 4097, t0);
    EXPECT_EQ(none_idle.entry_count(), 4097u);

    auto m = CoreMonitor::create();
    busy(m, 0, 4089, t0);
    for (int i = 0; i < 10; ++i) m.insert_idle_for_tests("idle" + std::to_string(i), t0 + std::chrono::seconds(i));
    EXPECT_EQ(m.entry_count(), 4099u);
    busy(m, 4089, 4090, t0);
    EXPECT_EQ(m.entry_count(), 4096u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(m.has_entry("idle" + std::to_string(i)), i >= 4) << i;
    co_return;
  }());
}

// The run task gives ids from 1; the close watcher moves a connection's
// final bytes into its family's pair, which stays after the close.
TEST(MonitorTest, AClosedConnectionLeavesItsFinalBytesInItsFamily) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto m = CoreMonitor::create();
    auto pair = co_await testing::EndpointPair::start();
    const std::string peer = pair.b->id().to_string();
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
    auto tx = m.sender();
    TrackedConnection tracked{peer, pair.a_conn.weak(), 4};
    CO_ASSERT(co_await tx.send(std::move(tracked)));
    auto s = co_await pair.stream();
    const std::string chunk(std::size_t{256} * 1024, 'x');
    CO_ASSERT(co_await s.a_send.write_all(chunk));
    s.a_send.finish();
    auto got = co_await s.b_recv.read_to_end(chunk.size() + 1);
    CO_ASSERT(got && got->size() == chunk.size());
    for (int i = 0; i < 100 && !m.totals(peer); ++i) co_await rt::yield_now();
    auto live = m.totals(peer);
    CO_ASSERT(live.has_value());
    EXPECT_GE((*live)[4].first, chunk.size()) << "a live connection's marks are raised to its stats";

    (void)pair.a_conn.close(0, "done");
    const platform::p2p::ConnectionStats final_stats = co_await pair.a_conn.closed();
    for (int i = 0; i < 1000; ++i) {
      co_await rt::sleep(1ms);
      auto t = m.totals(peer);
      if (t && (*t)[4].first == final_stats.bytes_sent) break;
    }
    auto closed = m.totals(peer);
    CO_ASSERT(closed.has_value());
    EXPECT_EQ((*closed)[4].first, final_stats.bytes_sent);
    EXPECT_EQ((*closed)[4].second, final_stats.bytes_received);
    for (std::size_t f = 0; f < kFamilies; ++f) {
      if (f != 4) EXPECT_EQ((*closed)[f], (std::pair<std::uint64_t, std::uint64_t>{0, 0})) << f;
    }
    EXPECT_TRUE(m.has_entry(peer)) << "the entry outlives its connections";
    EXPECT_EQ(m.peer_view(peer), std::nullopt) << "no sample, no level: no view";
    co_await pair.a->close();
    co_await pair.b->close();
  }());
}

// A live connection is sampled once a second: after 30 agreeing samples
// the peer has a level, and its view says connected over a direct path.
TEST(MonitorTest, TheSamplerGivesALiveConnectionAViewWithALevel) {
  rt::Runtime::virtual_time().block_on([]() -> Task<void> {
    auto m = CoreMonitor::create();
    auto pair = co_await testing::EndpointPair::start();
    const std::string peer = pair.b->id().to_string();
    // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
    auto tx = m.sender();
    TrackedConnection tracked{peer, pair.a_conn.weak(), 4};
    CO_ASSERT(co_await tx.send(std::move(tracked)));
    m.spawn_sampler(pair.a);
    m.spawn_sampler(pair.a);  // replaces the first
    for (int i = 0; i < 40; ++i) {
      auto s = co_await pair.stream();
      CO_ASSERT(co_await s.a_send.write_all(std::string_view("ping")));
      s.a_send.finish();
      (void)co_await s.b_recv.read_to_end(16);
      co_await rt::sleep(1s);
    }
    auto view = m.peer_view(peer);
    CO_ASSERT(view.has_value());
    EXPECT_TRUE(view->is_connected);
    // On the virtual clock a loopback round trip takes no time: the RTT is unknown.
    EXPECT_GE(view->samples, 30u);
    EXPECT_TRUE(view->direct);
    EXPECT_LE(view->level, 4);
    EXPECT_GT(view->family_traffic[4].first, 0u);
    EXPECT_EQ(m.peer_views().size(), 1u);
    co_await pair.a->close();
    co_await pair.b->close();
  }());
}

}  // namespace
}  // namespace velid_transport_core::monitor
