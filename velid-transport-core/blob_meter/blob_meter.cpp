/*
 * Turns provider events into running totals kept under one mutex. A task per lane remembers which
 * peer is behind a connection id and spawns a reader per request; the reader hands the updates to
 * on_serve_update, which books a request's bytes when it ends. Zstd connections also register
 * their transform's statistics, which are read live until a later registration folds them into the
 * closed sums. MeterState takes no lock itself: BlobMeter's methods hold mu_ around each use of
 * it.
 */
#include "velid-transport-core/blob_meter/blob_meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "platform/runtime/mpsc.h"

namespace velid_transport_core::blob_meter {

namespace rt = platform::runtime;
namespace bt = platform::blobs::transfer;

namespace {

std::string lanes_debug(const Lanes& l) { return fmt::format("[{}, {}]", l[0], l[1]); }

std::string snapshot_debug(const CompressionSnapshot& s) {
  return fmt::format(
      "CompressionSnapshot {{ compressed_written: {}, uncompressed_written: {}, compressed_read: {}, "
      "uncompressed_read: {}, decode_errors: {} }}",
      s.compressed_written, s.uncompressed_written, s.compressed_read, s.uncompressed_read, s.decode_errors);
}

// Reads one request's updates to their end.
rt::Task<void> read_updates(bt::TransferUpdates updates, std::shared_ptr<BlobMeter> meter, std::optional<PeerId> peer,
                            std::uint8_t lane) {
  // The updates and the meter are by-value parameters, so the coroutine frame owns them and the
  // meter stays alive until the stream ends.
  for (;;) {
    auto u = co_await updates.recv();
    if (!u) break;
    meter->on_serve_update(peer, lane, *u);
  }
}

// One lane's events: connections mapped to their peers, each request's
// updates read by a task of its own.
rt::Task<void> meter_lane(rt::mpsc::Receiver<bt::ProviderEvent> rx, std::shared_ptr<BlobMeter> meter,
                          std::uint8_t lane) {
  // Local to this lane's task, so it needs no lock. Connection ids are looked up within one lane.
  std::unordered_map<std::uint64_t, PeerId> peers;
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) break;
    using K = bt::ProviderEvent::Kind;
    switch (ev->kind) {
      case K::client_connected:
        // A connection without a peer id gets no entry; its requests still count in the lane
        // totals but for no peer.
        if (ev->peer) peers.insert_or_assign(ev->connection_id, *ev->peer);
        // An event that expects an answer is granted at once, so metering does not hold up the
        // provider.
        if (ev->waits()) ev->answer(bt::Permission::permitted);
        break;
      case K::connection_closed: peers.erase(ev->connection_id); break;
      case K::get:
      case K::get_many:
      case K::push:
      case K::observe: {
        if (ev->waits()) ev->answer(bt::Permission::permitted);
        if (!ev->updates) break;
        // Copied out of the map because the connection may close, and its entry be erased, while
        // the reader is still taking updates.
        std::optional<PeerId> peer;
        if (auto it = peers.find(ev->connection_id); it != peers.end()) peer = it->second;
        (void)rt::spawn(read_updates(std::move(*ev->updates), meter, peer, lane));  // ends with its stream
        break;
      }
      case K::throttle:
        if (ev->waits()) ev->answer(bt::Permission::permitted);
        break;
    }
  }
}

// New statistics on each call keep one connection's bytes apart from another's; shared ones could
// not be assigned to a peer.
bt::ZstdTransform fresh_transform(std::int32_t level) {
  bt::ZstdTransform t;
  t.level = level;
  t.stats = std::make_shared<CompressionStats>();
  return t;
}

}  // namespace

std::string CoreBlobTransferCounts::debug() const {
  return fmt::format("CoreBlobTransferCounts {{ plain_ok: {}, plain_failed: {}, zstd_ok: {}, zstd_failed: {} }}",
                     plain_ok, plain_failed, zstd_ok, zstd_failed);
}

std::string PeerState::debug() const {
  return fmt::format(
      "PeerState {{ last_active: {}, fetched: {}, served: {}, plain_fallbacks: {}, fetch_zstd: {}, "
      "serve_zstd_closed: {} }}",
      last_active, lanes_debug(fetched), lanes_debug(served), plain_fallbacks, snapshot_debug(fetch_zstd),
      snapshot_debug(serve_zstd_closed));
}

// Each call counts as activity, so reports must not go through here. The returned reference lives
// in a map node and stays valid until that peer is forgotten, which a later call for a new peer
// may do.
PeerState& MeterState::peer(const PeerId& id) {
  auto it = peers.find(id);
  // Room is made before inserting and for new peers alone. Erasing other entries leaves it valid,
  // since it is end() here.
  if (it == peers.end() && peers.size() >= kMaxPeers) forget_idle_peers();
  // A counter rather than a time: each touch gets a value of its own, so sorting by last_active
  // has no ties.
  ++clock;
  if (it != peers.end()) {
    it->second.last_active = clock;
    return it->second;
  }
  PeerState fresh;
  fresh.last_active = clock;
  return peers.emplace(id, fresh).first->second;
}

void MeterState::forget_idle_peers() {
  std::vector<std::pair<std::uint64_t, PeerId>> idle;
  for (const auto& [id, p] : peers) {
    // Peers with a live stream are kept, since their statistics have yet to be folded into their
    // entry.
    const bool live = std::ranges::any_of(serve_zstd_live, [&](const auto& e) { return e.first == id; });
    if (!live) idle.emplace_back(p.last_active, id);
  }
  std::ranges::sort(idle, [](const auto& a, const auto& b) { return a.first < b.first; });
  // Relies on the caller's check that the table holds at least kMaxPeers entries; a much smaller
  // table would wrap the unsigned subtraction. With 4096 entries want is 1, with 4097 it is 2.
  // Fewer are erased when too few peers are idle, so the table can grow past the bound.
  const std::size_t want = peers.size() - (kMaxPeers - 1);
  for (std::size_t i = 0; i < idle.size() && i < want; ++i) peers.erase(idle[i].second);
}

void MeterState::fold_finished() {
  std::size_t i = 0;
  while (i < serve_zstd_live.size()) {
    // A count of 1 means the list is the last holder: the connection's transform is gone and the
    // numbers are final.
    if (serve_zstd_live[i].second.use_count() != 1) {
      ++i;
      continue;
    }
    auto [id, stats] = std::move(serve_zstd_live[i]);
    // Fills the gap with the last entry and leaves i alone, so the moved entry is checked next.
    // With [A ended, B live, C ended], A's slot takes C, then C's slot takes B, and B stays.
    serve_zstd_live[i] = std::move(serve_zstd_live.back());
    serve_zstd_live.pop_back();
    const auto s = stats->snapshot();
    serve_zstd_closed += s;
    // Comes after the entry has left the live list. It may create the peer anew, forgetting an
    // idle one, and marks it as active.
    peer(id).serve_zstd_closed += s;
  }
}

std::string MeterState::debug() const {
  std::string peer_list;
  for (const auto& [id, p] : peers) {
    if (!peer_list.empty()) peer_list += ", ";
    peer_list += id.short_form() + ": " + p.debug();
  }
  return fmt::format(
      "MeterState {{ fetched: {}, served: {}, plain_fallbacks: {}, fetch_transfers: {}, serve_transfers: {}, "
      "serve_zstd_closed: {}, serve_zstd_live: {} streams, peers: {{{}}}, clock: {} }}",
      lanes_debug(fetched), lanes_debug(served), plain_fallbacks, fetch_transfers.debug(), serve_transfers.debug(),
      snapshot_debug(serve_zstd_closed), serve_zstd_live.size(), peer_list, clock);
}

// The pointer must not be null, because debug() dereferences it.
BlobMeter::BlobMeter(std::shared_ptr<CompressionStats> fetch_zstd) : fetch_zstd_(std::move(fetch_zstd)) {}

// The task shares ownership of the meter, so the meter lives at least as long as a sender does.
bt::ProviderEventSender BlobMeter::serve_events(const std::shared_ptr<BlobMeter>& meter, std::uint8_t lane) {
  auto [tx, rx] = rt::mpsc::channel<bt::ProviderEvent>(bt::kProviderEventCapacity);
  (void)rt::spawn(meter_lane(std::move(rx), meter, lane));  // ends when every sender is gone
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(tx);
}

void BlobMeter::on_serve_update(const std::optional<PeerId>& peer, std::uint8_t lane, const bt::TransferUpdate& u) {
  using K = bt::TransferUpdate::Kind;
  // Bytes are booked once, from the final update; adding progress updates as well would count them
  // repeatedly.
  if (u.kind != K::completed && u.kind != K::aborted) return;
  const bool ok = u.kind == K::completed;
  const std::uint64_t bytes = u.stats.payload_bytes_sent;
  // Every lane number other than kZstdLane counts as plain, which keeps the index within the two
  // slots.
  const std::size_t l = lane == kZstdLane ? 1 : 0;
  std::lock_guard lock(mu_);
  state_.served[l] += bytes;
  auto& t = state_.serve_transfers;
  // An aborted request on lane 1 raises zstd_failed, and the bytes it had sent were still added
  // above.
  ++(l == 1 ? (ok ? t.zstd_ok : t.zstd_failed) : (ok ? t.plain_ok : t.plain_failed));
  if (peer) state_.peer(*peer).served[l] += bytes;
}

void BlobMeter::track_serve_zstd(const PeerId& peer, std::shared_ptr<CompressionStats> stats) {
  std::lock_guard lock(mu_);
  // This is the one place that folds, so an ended stream stays in the live list until the next
  // zstd connection registers.
  state_.fold_finished();
  state_.serve_zstd_live.emplace_back(peer, std::move(stats));
}

PeerBlobTotals BlobMeter::peer(const PeerId& id) const {
  std::lock_guard lock(mu_);
  CompressionSnapshot live;
  for (const auto& [p, stats] : state_.serve_zstd_live) {
    if (p == id) live += stats->snapshot();
  }
  PeerBlobTotals t;
  t.serve_zstd_wire_bytes = live.compressed_written;
  t.serve_zstd_plain_bytes = live.uncompressed_written;
  // Uses find() instead of MeterState::peer(), so a report neither creates an entry nor moves the
  // clock. A peer known just by a live stream gets the live figures alone.
  auto it = state_.peers.find(id);
  if (it == state_.peers.end()) return t;
  const PeerState& p = it->second;
  t.fetched_bytes = p.fetched[0] + p.fetched[1];
  t.fetched_zstd_bytes = p.fetched[1];
  t.fetch_zstd_wire_bytes = p.fetch_zstd.compressed_read;
  t.fetch_zstd_plain_bytes = p.fetch_zstd.uncompressed_read;
  t.served_bytes = p.served[0] + p.served[1];
  t.served_zstd_bytes = p.served[1];
  // Adds to the live figures set above. Folding moves a stream from one side to the other under
  // the same lock, so it is counted once.
  t.serve_zstd_wire_bytes += p.serve_zstd_closed.compressed_written;
  t.serve_zstd_plain_bytes += p.serve_zstd_closed.uncompressed_written;
  t.plain_fallbacks = p.plain_fallbacks;
  return t;
}

// The copy shares the live streams' statistics pointers; while it is held, those streams have a
// further holder and are not folded.
MeterState BlobMeter::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string BlobMeter::debug() const {
  std::lock_guard lock(mu_);
  return fmt::format("BlobMeter {{ fetch_zstd: {}, state: {} }}", snapshot_debug(fetch_zstd_->snapshot()),
                     state_.debug());
}

bt::ProviderOptions serve_provider_options() {
  bt::ProviderOptions o;
  // The connect notification carries the peer id; without it, meter_lane could not assign requests
  // to a peer.
  o.mask.connected = bt::ConnectMode::notify;
  o.mask.get = bt::RequestMode::notify_with_updates;
  o.mask.get_many = bt::RequestMode::notify_with_updates;
  o.mask.push = bt::RequestMode::disabled;
  o.mask.observe = bt::RequestMode::disabled;
  o.mask.throttle = bt::ThrottleMode::none;
  return o;
}

MeteredZstdBlobs::MeteredZstdBlobs(std::shared_ptr<platform::blobs::Store> store, bt::ProviderEventSender events,
                                   std::shared_ptr<BlobMeter> meter, std::int32_t level)
    : store_(std::move(store)), events_(std::move(events)), meter_(std::move(meter)), level_(level) {}

rt::Task<void> MeteredZstdBlobs::accept(platform::p2p::Connection conn) {
  {
    // The provider holds the transform (and its statistics) only while it
    // serves this connection; after that the meter is their last holder.
    bt::ZstdTransform transform = fresh_transform(level_);
    // Must come before the transform and the connection are moved away below, as both are read
    // here.
    meter_->track_serve_zstd(conn.remote_id(), transform.stats);
    bt::Provider provider(store_, events_, std::move(transform), serve_provider_options());
    co_await provider.accept(std::move(conn));
  }
}

std::string MeteredZstdBlobs::debug() const {
  return fmt::format("MeteredZstdBlobs {{ store: Store, events: ProviderEventSender, level: {}, meter: {} }}", level_,
                     meter_->debug());
}

}  // namespace velid_transport_core::blob_meter
