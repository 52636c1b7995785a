// The blob meter: counting serve updates by lane, outcome and peer, the peer
// table's bound, live and closed zstd streams, and a real transfer between
// two nodes on loopback through each lane.
#include "velid-transport-core/blob_meter/blob_meter.h"

#include <gtest/gtest.h>

#include "platform/blobs/transfer/testing/loopback.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/blob_meter/blob_transport.h"

namespace velid_transport_core::blob_meter {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace bt = platform::blobs::transfer;
namespace lb = platform::blobs::transfer::test_loopback;

// A newly generated key gives an id that differs from the others, so tests can fill the peer table
// without collisions.
PeerId new_peer() { return platform::p2p::SecretKey::generate()->public_id(); }

bt::TransferUpdate update(bt::TransferUpdate::Kind kind, std::uint64_t payload) {
  bt::TransferUpdate u;
  u.kind = kind;
  u.stats.payload_bytes_sent = payload;
  return u;
}

// Passes through EXPECT_EQ as one argument, whereas a bare braced list would be split at its comma
// by the preprocessor.
Lanes lanes(std::uint64_t plain, std::uint64_t zstd) { return {plain, zstd}; }

std::shared_ptr<BlobMeter> meter() { return std::make_shared<BlobMeter>(std::make_shared<CompressionStats>()); }

TEST(BlobMeter, ServeUpdatesByLaneOutcomeAndPeer) {
  using K = bt::TransferUpdate::Kind;
  struct Case {
    K kind;
    std::uint8_t lane;
    bool known_peer;
    Lanes served;
    CoreBlobTransferCounts counts;
    std::uint64_t peer_served;
    std::uint64_t peer_zstd;
  };
  // The counts column reads plain ok, plain failed, zstd ok, zstd failed. Aborted requests keep
  // their 1000 bytes, unknown peers add to the lane totals alone, and started or progress updates
  // change nothing.
  const std::vector<Case> cases = {
      {K::completed, 1, true, {0, 1000}, {0, 0, 1, 0}, 1000, 1000},
      {K::aborted, 0, true, {1000, 0}, {0, 1, 0, 0}, 1000, 0},
      {K::aborted, 1, false, {0, 1000}, {0, 0, 0, 1}, 0, 0},
      {K::completed, 0, false, {1000, 0}, {1, 0, 0, 0}, 0, 0},
      {K::started, 1, true, {0, 0}, {}, 0, 0},
      {K::progress, 0, true, {0, 0}, {}, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A new meter per row keeps the sums from running into each other.
    auto m = meter();
    const PeerId p = new_peer();
    m->on_serve_update(c.known_peer ? std::optional<PeerId>(p) : std::nullopt, c.lane, update(c.kind, 1000));
    const auto s = m->snapshot();
    EXPECT_EQ(s.served, c.served) << i;
    EXPECT_EQ(s.serve_transfers, c.counts) << i;
    // For rows with an unknown peer, p was not passed to the meter, so its totals must read 0
    // although the lane totals do not.
    const auto t = m->peer(p);
    EXPECT_EQ(t.served_bytes, c.peer_served) << i;
    EXPECT_EQ(t.served_zstd_bytes, c.peer_zstd) << i;
    EXPECT_EQ(t.fetched_bytes + t.fetched_zstd_bytes + t.plain_fallbacks, 0U) << i;
    EXPECT_EQ(s.fetched, (Lanes{0, 0})) << i;
  }
}

TEST(BlobMeter, PeerTableForgetsTheLeastRecentlyActiveIdlePeer) {
  auto m = meter();
  std::vector<PeerId> peers;
  // Fills the table exactly to its bound, with last_active running from 1 for the first peer to
  // 4096 for the last.
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    peers.push_back(new_peer());
    m->on_serve_update(peers.back(), 0, update(bt::TransferUpdate::Kind::completed, 1));
  }
  // The first peer is touched again: the second is now the oldest.
  m->on_serve_update(peers[0], 0, update(bt::TransferUpdate::Kind::completed, 1));
  // The second touch moved the first peer to 4097, which leaves peers[1], at 2, as the lowest.
  const auto clock = m->snapshot().clock;
  (void)m->peer(peers[1]);
  EXPECT_EQ(m->snapshot().clock, clock) << "a report changes nothing";

  const PeerId late = new_peer();
  // The table is full, so exactly one entry has to go (4096 - 4095 = 1). All peers are idle here,
  // and the lowest last_active is that of peers[1].
  m->on_serve_update(late, 0, update(bt::TransferUpdate::Kind::completed, 1));
  auto s = m->snapshot();
  EXPECT_EQ(s.peers.size(), kMaxPeers);
  EXPECT_FALSE(s.peers.contains(peers[1]));
  EXPECT_TRUE(s.peers.contains(peers[0]));
  EXPECT_TRUE(s.peers.contains(late));

  // Every tracked peer holding a live zstd stream: nobody is forgotten.
  auto full = meter();
  // Keeps a second reference to each stream's statistics; without it, the next track_serve_zstd
  // would take the stream for ended and fold it.
  std::vector<std::shared_ptr<CompressionStats>> held;
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    const PeerId p = new_peer();
    held.push_back(std::make_shared<CompressionStats>());
    full->track_serve_zstd(p, held.back());
    // Registering a stream creates no table entry, so this update is what puts the peer in the
    // table.
    full->on_serve_update(p, 1, update(bt::TransferUpdate::Kind::completed, 1));
  }
  // One entry should go, but none is idle, so nothing is erased and the table ends at 4097.
  full->on_serve_update(new_peer(), 1, update(bt::TransferUpdate::Kind::completed, 1));
  EXPECT_EQ(full->snapshot().peers.size(), kMaxPeers + 1);
}

TEST(BlobMeter, LiveStreamsCountedOnceThenFolded) {
  auto m = meter();
  const PeerId p = new_peer();
  auto stats = std::make_shared<CompressionStats>();
  m->track_serve_zstd(p, stats);
  // The smaller number is the compressed side: 300 bytes on the wire stand for 1000 plain ones,
  // and the report reads them from the live stream directly.
  stats->wrote(300, 1000);
  auto t = m->peer(p);
  EXPECT_EQ(t, (PeerBlobTotals{.serve_zstd_wire_bytes = 300, .serve_zstd_plain_bytes = 1000}));
  EXPECT_FALSE(m->snapshot().peers.contains(p)) << "a live stream alone tracks no peer";

  stats.reset();  // the connection's transform is gone
  EXPECT_EQ(m->peer(p).serve_zstd_wire_bytes, 300U) << "still live until the next fold";
  // Registering another stream is what triggers the fold. The old one now has the list as its
  // single holder, so its 300 and 1000 move into the closed sums.
  m->track_serve_zstd(new_peer(), std::make_shared<CompressionStats>());
  const auto s = m->snapshot();
  EXPECT_EQ(s.serve_zstd_closed.compressed_written, 300U);
  // The new stream has no outside holder either, yet it stays live because folding runs before it
  // is added.
  EXPECT_EQ(s.serve_zstd_live.size(), 1U);
  // The same figure as before the fold: the stream moved from live to closed and was not added
  // twice.
  EXPECT_EQ(m->peer(p).serve_zstd_wire_bytes, 300U);
  EXPECT_EQ(m->peer(p).serve_zstd_plain_bytes, 1000U);
  EXPECT_NE(m->debug().find("MeterState { fetched: [0, 0], served: [0, 0]"), std::string::npos) << m->debug();
}

// Node B serves both lanes through the meter; node A fetches through its transport.
TEST(BlobMeter, TransfersBetweenTwoNodesShowInTheServersTotals) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto store_b = lb::memory_store();
    auto store_a = lb::memory_store();
    std::vector<std::uint8_t> blob(1000);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i % 7);
    const auto hash = *store_b->add_bytes(blob);

    auto server_meter = meter();
    // Both lanes report to one meter and are told apart by the lane number given here.
    auto plain = std::make_shared<bt::Provider>(store_b, BlobMeter::serve_events(server_meter, kPlainLane),
                                                serve_provider_options());
    auto zstd =
        std::make_shared<MeteredZstdBlobs>(store_b, BlobMeter::serve_events(server_meter, kZstdLane), server_meter, 3);
    lb::Node b = lb::serve(plain, zstd);
    auto a_ep = lb::bind_local(true);
    lb::teach(*a_ep, *b.ep);
    const BlobTransport transport = BlobTransport::create(store_a, a_ep, 3);
    EXPECT_TRUE(transport.zstd_enabled);

    std::vector<PeerId> providers(1, b.ep->id());  // a braced list in a coroutine trips g++ 12
    auto got = co_await transport.zstd_only_downloader->download(hash, providers);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    // The download can return before the server's metering tasks have handled the final update, so
    // the counter is polled instead of being checked once.
    bool counted = false;
    for (int i = 0; i < 500 && !counted; ++i) {
      counted = server_meter->snapshot().serve_transfers.zstd_ok == 1;
      // A timeout around a sleep that does not end is a 10 ms pause that lets the runtime's other
      // tasks run; 500 rounds give about five seconds before the test fails.
      if (!counted) co_await rt::timeout(10ms, rt::sleep_forever());
    }
    EXPECT_TRUE(counted);
    auto s = server_meter->snapshot();
    // Payload bytes are the blob's own size, untouched by compression, and the plain lane stays at
    // 0 because the downloader used was the zstd one.
    EXPECT_EQ(s.served, lanes(0, 1000));
    // The client is the peer from the server's side. The zstd figures hold whether its stream is
    // still live or already folded, since peer() adds both.
    auto totals = server_meter->peer(a_ep->id());
    EXPECT_EQ(totals.served_bytes, 1000U);
    EXPECT_EQ(totals.served_zstd_bytes, 1000U);
    EXPECT_GT(totals.serve_zstd_plain_bytes, 1000U);  // the blob and its framing, before compression
    EXPECT_GT(totals.serve_zstd_wire_bytes, 0U);
    EXPECT_EQ(totals.fetched_bytes, 0U);

    co_await transport.shutdown();
    co_await lb::stop(b);
    co_await a_ep->close();
  }());
}

// With no level given, the transport falls back to level 3 and reports zstd as disabled, but still
// builds the zstd downloader and the meter, so callers find both pointers set.
TEST(BlobTransport, WithoutZstdSettingLevelThreeAndDisabled) {
  rt::Runtime runtime = rt::Runtime::multi_thread(1);
  runtime.block_on([]() -> rt::Task<void> {
    auto ep = lb::bind_local(false);
    const BlobTransport t = BlobTransport::create(lb::memory_store(), ep, std::nullopt);
    EXPECT_FALSE(t.zstd_enabled);
    EXPECT_EQ(t.level, 3);
    EXPECT_NE(t.zstd_downloader, nullptr);
    EXPECT_NE(t.meter, nullptr);
    co_await t.shutdown();
    co_await ep->close();
  }());
}

}  // namespace
}  // namespace velid_transport_core::blob_meter
