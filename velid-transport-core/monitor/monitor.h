// The node's connection monitor: one record per remote peer (by endpoint id
// text) with its open connections, the bytes each protocol family moved to
// and from it, and its topology state, fed once a second from the peer's
// live connections. Peer views are built from these records on request.
//
//   auto monitor = CoreMonitor::create();            // spawns the run task
//   hooks.push_back(monitor.hook_sender());          // MonitorHook feeds it
//   monitor.spawn_sampler(endpoint);                 // after the bind
//   auto view = monitor.peer_view(peer_hex);         // none until a level
//
// Copies share everything. The run task ends when every sender of its
// channel is gone; the sampler when the endpoint closes, a newer sampler
// replaces it, or the last copy of the monitor drops.
//
// The endpoint reports no path events and one path per connection (its
// remote address, a direct path) without a congestion window: a sample
// carries that path, its RTT and a window of 0.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/monitor/family.h"
#include "velid-transport-core/topology/peer_state.h"

namespace velid_transport_core::monitor {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::size_t kMaxEntries = 4096;
inline constexpr std::size_t kChannelCapacity = 64;
inline constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ULL;

// One completed handshake, as the monitor hook reports it.
struct TrackedConnection {
  std::string remote;
  platform::p2p::WeakConnection conn;
  std::uint8_t family = 5;
};

// High-water marks of one tracked connection's traffic.
struct QuicConn {
  // Raised by view builders under the read lock.
  mutable std::atomic<std::uint64_t> sent{0};
  mutable std::atomic<std::uint64_t> received{0};
  std::uint8_t family = 5;
  explicit QuicConn(std::uint8_t f) : family(f) {}
};

using FamilyTotals = std::array<std::pair<std::uint64_t, std::uint64_t>, kFamilies>;

struct RemoteInfoEntry {
  topology::PeerTopoState topo;
  WallTime last_update{};
  std::map<std::uint64_t, platform::p2p::WeakConnection> connections;
  std::map<std::uint64_t, QuicConn> traffic;
  FamilyTotals family_totals{};

  // The topology view with the traffic of closed and live connections.
  std::optional<topology::CorePeerView> view(const std::string& id) const;
  // The per-family pairs the view carries (closed totals plus high-water marks).
  FamilyTotals traffic_totals() const;
};

// A path offered to the best-path choice of a sample pass.
struct PathCandidate {
  bool ip = true;  // the remote address is an IP address (not a relay)
  std::chrono::nanoseconds rtt{0};
};
// Whether `next` replaces `best`: an IP path beats a relayed one; within a
// class only a non-zero RTT that is lower (or against a zero one).
bool replaces_best(const PathCandidate& best, const PathCandidate& next);
// The connection-set fingerprint: XOR of id × the golden-ratio constant.
std::uint64_t fold_fingerprint(std::uint64_t fingerprint, std::uint64_t id);
// Whether a connection handle is still open.
bool is_live(const platform::p2p::WeakConnection& conn);

class CoreMonitor {
 public:
  // Call inside a runtime: spawns the run task.
  static CoreMonitor create();

  // A sender of the monitor's channel (the monitor hook holds one).
  platform::runtime::mpsc::Sender<TrackedConnection> sender() const;
  void spawn_sampler(const std::shared_ptr<platform::p2p::Endpoint>& endpoint) const;

  std::optional<topology::CorePeerView> peer_view(const std::string& id) const;
  std::vector<topology::CorePeerView> peer_views() const;

  // The run task's registration step, with the id it assigned.
  void on_connection(std::uint64_t id, const TrackedConnection& tracked, WallTime now) const;
  // One sample pass over every entry with connections.
  void sample_all(const std::vector<topology::IpAddr>& own_public_ips) const;

  // For tests and the node's views: a copy of one entry's totals, and the
  // number of entries.
  std::optional<FamilyTotals> totals(const std::string& id) const;
  std::size_t entry_count() const;
  // Inserts an idle entry (no connections) last updated at `at`.
  void insert_idle_for_tests(const std::string& id, WallTime at) const;
  bool has_entry(const std::string& id) const;

  struct Shared;
  // Registers under the entries' write lock and evicts idle entries past 4096.
  static void register_in(Shared& shared, std::uint64_t id, const TrackedConnection& tracked, WallTime now);

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> handle_;  // the sender and the sampler slot
};

// The run task: assigns ids from 1, registers, watches closes.
platform::runtime::Task<void> run(std::shared_ptr<CoreMonitor::Shared> shared,
                                  platform::runtime::mpsc::Receiver<TrackedConnection> rx);

}  // namespace velid_transport_core::monitor
