/*
 * Tracks the connections of each remote, their traffic by protocol family and a sampled view of
 * the best path. New connections arrive on a channel; the run task registers each one and starts a
 * watcher that moves its byte counts into the family totals when it closes. Once started, a
 * sampler passes over the entries every second. All of them work on one map under a shared mutex:
 * changes to entries take it exclusively, while views and totals share it and touch just the
 * atomic traffic marks.
 */
#include "velid-transport-core/monitor/monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace velid_transport_core::monitor {

namespace rt = platform::runtime;
namespace p2p = platform::p2p;

struct CoreMonitor::Shared {
  mutable std::shared_mutex mu;
  std::map<std::string, RemoteInfoEntry> entries;
};

namespace {

constexpr const char* kTarget = "velid_transport_core";

// What the monitor's copies share beside the entries: the channel's sender
// (the run task ends once it and the hook's copies are gone) and the sampler.
struct Handle {
  std::shared_ptr<CoreMonitor::Shared> shared;
  // Filled by create() before the handle is handed out; sender() relies on that when it
  // dereferences it.
  std::optional<rt::mpsc::Sender<TrackedConnection>> tx;
  rt::AbortHandle run_task;
  // Guards the sampler field, since copies of a monitor share one Handle.
  std::mutex sampler_mu;
  rt::AbortOnDrop<void> sampler;
};

// Lifts the mark to value and never lowers it. A failed exchange reloads cur, so if the mark is
// 100, value is 150 and another thread stores 180 first, the loop ends and 180 stays. Relaxed
// order is enough because the count guards no other data.
void raise(std::atomic<std::uint64_t>& mark, std::uint64_t value) {
  std::uint64_t cur = mark.load(std::memory_order_relaxed);
  while (cur < value && !mark.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

rt::Task<void> close_watcher(std::shared_ptr<CoreMonitor::Shared> shared, std::string remote, std::uint64_t id,
                             p2p::WeakConnection weak) {
  // Both stay 0 if the connection is already gone; the marks raised earlier then supply its
  // totals.
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  if (auto conn = weak.upgrade()) {
    const p2p::ConnectionStats stats = co_await conn->closed();
    sent = stats.bytes_sent;
    received = stats.bytes_received;
  }
  // Taken after the wait, so the map is not locked while the connection is open.
  std::unique_lock lock(shared->mu);
  RemoteInfoEntry& e = shared->entries[remote];
  e.connections.erase(id);
  e.last_update = std::chrono::system_clock::now();
  if (auto it = e.traffic.find(id); it != e.traffic.end()) {
    auto& pair = e.family_totals[it->second.family];
    // The larger of the closing count and the mark is added, so a total already shown to a reader
    // does not fall: with a mark of 1000 and a closing count of 0, 1000 is kept. Adding and
    // erasing happen under one lock, so no reader sees the bytes twice or not at all.
    pair.first += std::max(sent, it->second.sent.load());
    pair.second += std::max(received, it->second.received.load());
    e.traffic.erase(it);
  }
}

// One sample pass, under the write lock for the whole pass.
void sample_entries(CoreMonitor::Shared& shared, const std::vector<topology::IpAddr>& own) {
  std::unique_lock lock(shared.mu);
  for (auto& [id, e] : shared.entries) {
    if (e.connections.empty()) continue;
    bool any_live = false;
    std::uint64_t sent_packets = 0, bytes_sent = 0, bytes_received = 0, lost = 0, fingerprint = 0;
    std::uint64_t congestion = 0;
    std::optional<std::pair<PathCandidate, topology::SelectedPath>> best;
    for (const auto& [conn_id, weak] : e.connections) {
      auto conn = weak.upgrade();
      // Closed connections stay listed until their watcher removes them, but no longer count in a
      // sample.
      if (!conn || conn->close_reason()) continue;
      any_live = true;
      const p2p::ConnectionStats st = conn->stats();
      sent_packets += st.datagrams_sent;
      bytes_sent += st.bytes_sent;
      bytes_received += st.bytes_received;
      lost += st.lost_packets;
      fingerprint = fold_fingerprint(fingerprint, conn_id);
      // The connection's one path: its remote address.
      auto addr = topology::SocketAddr::parse(conn->remote_address());
      // Without a readable address the connection still counts in the packet and byte sums, but
      // offers no path and adds no congestion events.
      if (!addr) continue;
      congestion += st.congestion_events;
      PathCandidate cand{true, std::chrono::nanoseconds(static_cast<std::int64_t>(conn->rtt_ms() * 1e6))};
      if (!best || replaces_best(best->first, cand)) best.emplace(cand, topology::DirectPath{*addr});
    }
    // With no live connection or no usable path, the entry keeps the state of its last sample.
    if (!any_live || !best) continue;
    topology::PeerSample sample;
    sample.own_public_ips = own;
    sample.rtt = best->first.rtt;
    sample.path = best->second;
    // Built from the ids of the live connections, not from the chosen address, so it follows the
    // set of connections.
    sample.path_id = fingerprint;
    sample.lost_packets = lost;
    sample.congestion_events = congestion;
    sample.cwnd_bytes = 0;
    sample.sent_packets = sent_packets;
    sample.bytes_sent = bytes_sent;
    sample.bytes_received = bytes_received;
    e.topo.apply_sample(std::move(sample));
  }
}

// Holds the endpoint weakly, so sampling does not keep it alive; the task ends at the first tick
// that finds it gone.
rt::Task<void> sampler(std::shared_ptr<CoreMonitor::Shared> shared, std::weak_ptr<p2p::Endpoint> endpoint) {
  rt::Interval tick = rt::interval(std::chrono::seconds(1), rt::MissedTick::skip);
  for (;;) {
    co_await tick.tick();
    std::vector<topology::IpAddr> own;
    {
      // This strong reference ends with the block, before the sample pass and the next wait.
      auto ep = endpoint.lock();
      if (!ep) co_return;
      for (const auto& text : ep->bound_sockets()) {
        auto addr = topology::SocketAddr::parse(text);
        if (addr && topology::classify_ip(addr->ip) == topology::kPublic) own.push_back(addr->ip);
      }
    }
    sample_entries(*shared, own);
  }
}

void log_task_error(const rt::JoinResult<void>& r) {
  if (!r) TAVRIC_DEBUG(kTarget, fmt::format("monitor task error: {}", r.error().text()));
}

}  // namespace

// Serves new connections and finished watchers in one loop until the channel closes, then waits
// for the remaining watchers.
rt::Task<void> run(std::shared_ptr<CoreMonitor::Shared> shared, rt::mpsc::Receiver<TrackedConnection> rx) {
  rt::TaskSet<void> tasks;
  std::uint64_t next_id = 0;
  for (;;) {
    // Joining is offered only while there are watchers. An empty set yields an empty result, as
    // the last loop shows, and would otherwise keep this loop turning without work.
    auto ev = co_await rt::select_biased(rx.recv(), rt::when(!tasks.empty(), tasks.join_next()));
    if (ev.index() == 1) {
      if (auto& r = std::get<1>(ev)) log_task_error(*r);
      continue;
    }
    auto& tracked = std::get<0>(ev);
    if (!tracked) break;
    // Ids start at 1. An id of 0 would leave the fingerprint unchanged, because its product is 0.
    const std::uint64_t id = ++next_id;
    // Registered before the watcher starts, so even a connection that closes at once has its
    // traffic pair in place.
    CoreMonitor::register_in(*shared, id, *tracked, std::chrono::system_clock::now());
    tasks.spawn(close_watcher(shared, tracked->remote, id, tracked->conn));
  }
  // Connections still open when the last sender goes away get their bytes moved into the totals as
  // well.
  for (;;) {
    auto r = co_await tasks.join_next();
    if (!r) break;
    log_task_error(*r);
  }
}

// An IP path beats one that is not. Between equals the shorter round trip wins, and 0 means not
// measured: 20 ms replaces 0, but 0 does not replace 20 ms.
bool replaces_best(const PathCandidate& best, const PathCandidate& next) {
  if (next.ip != best.ip) return next.ip;
  return next.rtt.count() != 0 && (best.rtt.count() == 0 || next.rtt < best.rtt);
}

// XOR makes the result independent of the order in which ids are folded in; folding the same id
// twice cancels it out.
std::uint64_t fold_fingerprint(std::uint64_t fingerprint, std::uint64_t id) {
  return fingerprint ^ (id * kGoldenRatio);
}

bool is_live(const p2p::WeakConnection& conn) {
  auto c = conn.upgrade();
  return c && !c->close_reason();
}

// Adds the bytes of connections not yet folded in by their watcher to the totals of closed ones.
// The caller must hold the map lock; shared is enough, since the marks are raised atomically. For
// a connection that has closed meanwhile, the last mark stands in until its watcher runs.
FamilyTotals RemoteInfoEntry::traffic_totals() const {
  FamilyTotals out = family_totals;
  for (const auto& [id, q] : traffic) {
    std::uint64_t sent = 0, received = 0;
    auto it = connections.find(id);
    std::optional<p2p::Connection> conn = it != connections.end() ? it->second.upgrade() : std::nullopt;
    if (conn && !conn->close_reason()) {
      const p2p::ConnectionStats st = conn->stats();
      raise(q.sent, st.bytes_sent);
      raise(q.received, st.bytes_received);
    }
    sent = q.sent.load();
    received = q.received.load();
    out[q.family].first += sent;
    out[q.family].second += received;
  }
  return out;
}

// Empty when topo has no view to give, even if traffic was counted.
std::optional<topology::CorePeerView> RemoteInfoEntry::view(const std::string& id) const {
  bool connected = false;
  for (const auto& [_, weak] : connections) connected = connected || is_live(weak);
  auto v = topo.to_view(id, connected);
  if (!v) return std::nullopt;
  v->family_traffic = traffic_totals();
  return v;
}

void CoreMonitor::register_in(Shared& shared, std::uint64_t id, const TrackedConnection& tracked, WallTime now) {
  std::unique_lock lock(shared.mu);
  RemoteInfoEntry& e = shared.entries[tracked.remote];
  e.connections[id] = tracked.conn;
  // Keeps an existing pair if the id is already known, whereas the connection above is replaced.
  e.traffic.try_emplace(id, tracked.family);
  e.last_update = now;
  if (shared.entries.size() <= kMaxEntries) return;
  std::vector<std::tuple<WallTime, std::string>> idle;
  for (const auto& [key, entry] : shared.entries) {
    // A remaining traffic pair means a watcher has yet to add its bytes, so evicting the entry
    // would lose them. This also protects the entry just registered.
    if (!entry.traffic.empty()) continue;
    bool live = false;
    for (const auto& [_, weak] : entry.connections) live = live || static_cast<bool>(weak.upgrade());
    if (!live) idle.emplace_back(entry.last_update, key);
  }
  // Oldest update first, and by key where times are equal.
  std::sort(idle.begin(), idle.end());
  const std::size_t excess = shared.entries.size() - kMaxEntries;
  // If too few entries are idle, the map stays over the limit: two too many with one idle removes
  // that one.
  for (std::size_t i = 0; i < idle.size() && i < excess; ++i) shared.entries.erase(std::get<1>(idle[i]));
}

CoreMonitor CoreMonitor::create() {
  auto [tx, rx] = rt::mpsc::channel<TrackedConnection>(kChannelCapacity);
  CoreMonitor m;
  auto shared = std::make_shared<Shared>();
  auto handle = std::make_shared<Handle>();
  handle->shared = shared;
  handle->tx.emplace(std::move(tx));
  auto task = rt::spawn(run(shared, std::move(rx)));
  // Taken before detach gives up the task, so the handle can still refer to it.
  handle->run_task = task.abort_handle();
  task.detach();
  m.shared_ = shared;
  m.handle_ = std::move(handle);
  return m;
}

rt::mpsc::Sender<TrackedConnection> CoreMonitor::sender() const { return *static_cast<Handle*>(handle_.get())->tx; }

void CoreMonitor::spawn_sampler(const std::shared_ptr<p2p::Endpoint>& endpoint) const {
  auto* h = static_cast<Handle*>(handle_.get());
  rt::AbortOnDrop<void> next(rt::spawn(sampler(shared_, endpoint)));
  std::lock_guard lock(h->sampler_mu);
  h->sampler = std::move(next);  // aborts the previous one
}

// Registers directly with the caller's id and time, bypassing the channel; no close watcher is
// started for it.
void CoreMonitor::on_connection(std::uint64_t id, const TrackedConnection& tracked, WallTime now) const {
  register_in(*shared_, id, tracked, now);
}

void CoreMonitor::sample_all(const std::vector<topology::IpAddr>& own_public_ips) const {
  sample_entries(*shared_, own_public_ips);
}

std::optional<topology::CorePeerView> CoreMonitor::peer_view(const std::string& id) const {
  // A shared lock is enough although the view may raise traffic marks, because those are atomic.
  std::shared_lock lock(shared_->mu);
  auto it = shared_->entries.find(id);
  if (it == shared_->entries.end()) return std::nullopt;
  return it->second.view(id);
}

std::vector<topology::CorePeerView> CoreMonitor::peer_views() const {
  std::shared_lock lock(shared_->mu);
  std::vector<topology::CorePeerView> out;
  for (const auto& [id, e] : shared_->entries) {
    if (auto v = e.view(id)) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<FamilyTotals> CoreMonitor::totals(const std::string& id) const {
  std::shared_lock lock(shared_->mu);
  auto it = shared_->entries.find(id);
  if (it == shared_->entries.end()) return std::nullopt;
  return it->second.traffic_totals();
}

std::size_t CoreMonitor::entry_count() const {
  std::shared_lock lock(shared_->mu);
  return shared_->entries.size();
}

bool CoreMonitor::has_entry(const std::string& id) const {
  std::shared_lock lock(shared_->mu);
  return shared_->entries.contains(id);
}

// Creates an entry without connections or traffic, which register_in may then evict by the given
// time.
void CoreMonitor::insert_idle_for_tests(const std::string& id, WallTime at) const {
  std::unique_lock lock(shared_->mu);
  shared_->entries[id].last_update = at;
}

}  // namespace velid_transport_core::monitor
