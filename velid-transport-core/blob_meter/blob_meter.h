// Metering of the blobs a node serves, per lane (0 the plain blob protocol,
// 1 its zstd variant) and per peer. Each lane's provider reports its
// connections and requests on an event channel the meter hands out; every
// request's end (completed or aborted) is counted with its payload bytes.
// The zstd lane gives each connection its own transform and registers the
// transform's statistics, folded into the peer's closed sums once the
// connection is gone.
//
//   auto meter = std::make_shared<BlobMeter>(transport.fetch_stats());
//   auto plain = BlobMeter::serve_events(meter, 0);        // starts lane 0's metering task
//   router.accept(blobs_alpn, std::make_shared<Provider>(store, plain, serve_provider_options()));
//   router.accept(zstd_alpn, std::make_shared<MeteredZstdBlobs>(store, BlobMeter::serve_events(meter, 1), meter, 3));
//   PeerBlobTotals t = meter->peer(peer_id);
//
// Fetch-side figures (fetched bytes, fallbacks, fetch outcomes, per-peer
// fetch compression) are part of the state and the report but nothing feeds
// them yet: they read 0. At most 4096 peers are tracked; a new one past that
// forgets the least recently active peers without a live zstd stream.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/blobs/transfer/zstd_lane.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace velid_transport_core::blob_meter {

using platform::blobs::transfer::CompressionSnapshot;
using platform::blobs::transfer::CompressionStats;
using PeerId = platform::p2p::EndpointId;
using Lanes = std::array<std::uint64_t, 2>;

inline constexpr std::uint8_t kPlainLane = 0;
inline constexpr std::uint8_t kZstdLane = 1;
inline constexpr std::size_t kMaxPeers = 4096;

struct CoreBlobTransferCounts {
  std::uint64_t plain_ok = 0;
  std::uint64_t plain_failed = 0;
  std::uint64_t zstd_ok = 0;
  std::uint64_t zstd_failed = 0;
  std::string debug() const;
  friend bool operator==(const CoreBlobTransferCounts&, const CoreBlobTransferCounts&) = default;
};

struct PeerState {
  std::uint64_t last_active = 0;
  Lanes fetched{};
  Lanes served{};
  std::uint64_t plain_fallbacks = 0;
  CompressionSnapshot fetch_zstd;
  CompressionSnapshot serve_zstd_closed;
  std::string debug() const;
};

struct PeerBlobTotals {
  std::uint64_t fetched_bytes = 0;
  std::uint64_t fetched_zstd_bytes = 0;
  std::uint64_t fetch_zstd_wire_bytes = 0;
  std::uint64_t fetch_zstd_plain_bytes = 0;
  std::uint64_t served_bytes = 0;
  std::uint64_t served_zstd_bytes = 0;
  std::uint64_t serve_zstd_wire_bytes = 0;
  std::uint64_t serve_zstd_plain_bytes = 0;
  std::uint64_t plain_fallbacks = 0;
  friend bool operator==(const PeerBlobTotals&, const PeerBlobTotals&) = default;
};

struct MeterState {
  Lanes fetched{};
  Lanes served{};
  std::uint64_t plain_fallbacks = 0;
  CoreBlobTransferCounts fetch_transfers;
  CoreBlobTransferCounts serve_transfers;
  CompressionSnapshot serve_zstd_closed;
  std::vector<std::pair<PeerId, std::shared_ptr<CompressionStats>>> serve_zstd_live;
  std::map<PeerId, PeerState> peers;
  std::uint64_t clock = 0;

  // Lock held: the peer's counters, made when new (forgetting idle peers
  // first when the table is full).
  PeerState& peer(const PeerId& id);
  void forget_idle_peers();
  // Lock held: moves the statistics of ended zstd serve streams into the closed sums.
  void fold_finished();
  std::string debug() const;
};

class BlobMeter {
 public:
  explicit BlobMeter(std::shared_ptr<CompressionStats> fetch_zstd);

  // The event sender for a lane's provider; starts the lane's metering task,
  // which ends once every sender is dropped. Call inside the runtime.
  static platform::blobs::transfer::ProviderEventSender serve_events(const std::shared_ptr<BlobMeter>& meter,
                                                                     std::uint8_t lane);
  // The peer's figures; changes nothing.
  PeerBlobTotals peer(const PeerId& id) const;

  void on_serve_update(const std::optional<PeerId>& peer, std::uint8_t lane,
                       const platform::blobs::transfer::TransferUpdate& update);
  void track_serve_zstd(const PeerId& peer, std::shared_ptr<CompressionStats> stats);

  // A copy of the counters, for reports and tests.
  MeterState snapshot() const;
  std::string debug() const;

 private:
  std::shared_ptr<CompressionStats> fetch_zstd_;
  mutable std::mutex mu_;
  MeterState state_;
};

// How the meter wants a lane's provider to report: connections as
// notifications, gets and get-manys with their updates, no pushes or
// observes, no throttling.
platform::blobs::transfer::ProviderOptions serve_provider_options();

// The zstd lane's protocol handler: a transform of its own per connection,
// its statistics registered with the meter under the connection's peer.
class MeteredZstdBlobs final : public platform::p2p::ProtocolHandler {
 public:
  MeteredZstdBlobs(std::shared_ptr<platform::blobs::Store> store, platform::blobs::transfer::ProviderEventSender events,
                   std::shared_ptr<BlobMeter> meter, std::int32_t level);
  platform::runtime::Task<void> accept(platform::p2p::Connection conn) override;
  std::string debug() const;

 private:
  std::shared_ptr<platform::blobs::Store> store_;
  platform::blobs::transfer::ProviderEventSender events_;
  std::shared_ptr<BlobMeter> meter_;
  std::int32_t level_;
};

}  // namespace velid_transport_core::blob_meter
