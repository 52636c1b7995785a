/*
 * Keeps a shared table of open connections, hands out counted leases on them, and closes those
 * left idle. Acquiring looks in the table under the lock, dials with the lock released, then
 * checks the table again before inserting, since other tasks may have changed it during the dial.
 * Leases and a background reaper task share ownership of the state, so it can outlive the pool
 * object. Releasing the last lease on an entry marks it idle and wakes the reaper, which then
 * works out its next deadline. Shutting down empties the table and ends the reaper.
 */
#include "platform/blobs/transfer/connection_pool.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

namespace internal {

using Key = std::pair<p2p::EndpointId, std::string>;

struct PoolEntry {
  Key key;
  p2p::Connection conn;
  // Leases now holding this entry. The two idle fields below mean something only while this is 0.
  std::size_t users = 0;
  runtime::Instant idle_since{};
  std::uint64_t idle_order = 0;  // when it went idle, in the pool's own count
};

// The two maps mirror each other: an entry's key leads in by_key to its id in entries. Both change
// together under mu.
struct PoolState {
  explicit PoolState(PoolOptions o) : options(o) {}

  PoolOptions options;
  mutable std::mutex mu;
  std::map<std::uint64_t, PoolEntry> entries;  // by entry id
  std::map<Key, std::uint64_t> by_key;
  // Starts at 1 because a lease uses entry id 0 to mean that its connection is not pooled.
  std::uint64_t next_id = 1;
  // Raised each time an entry goes idle, which gives a strict order even between entries whose
  // idle_since is equal.
  std::uint64_t clock = 0;
  bool shut = false;
  std::optional<runtime::Handle> handle;  // the runtime the reaper runs on
  runtime::Notify wake;                   // a connection went idle, or shut down

  // Lock held for all of these.
  std::size_t idle_count() const {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.second.users == 0; }));
  }
  void drop(std::map<std::uint64_t, PoolEntry>::iterator it, std::string_view why) {
    (void)it->second.conn.close(0, why);
    // The key is read out of the entry, so this must come before the entry itself is erased.
    by_key.erase(it->second.key);
    entries.erase(it);
  }
  // Closes the connection idle the longest; false when none is idle.
  bool evict_longest_idle(std::string_view why) {
    auto oldest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.users != 0) continue;
      if (oldest == entries.end() || it->second.idle_order < oldest->second.idle_order) oldest = it;
    }
    if (oldest == entries.end()) return false;
    drop(oldest, why);
    return true;
  }
  // Closes what has been idle for the idle time-out; yields when the next one will be.
  std::optional<runtime::Instant> expire(runtime::Instant now) {
    std::optional<runtime::Instant> next;
    for (auto it = entries.begin(); it != entries.end();) {
      const PoolEntry& e = it->second;
      if (e.users != 0) {
        ++it;
        continue;
      }
      // If the sum overflows there is no due time, and the entry never expires by age.
      const std::optional<runtime::Instant> due = runtime::checked_add(e.idle_since, options.idle_timeout);
      if (due && *due <= now) {
        // Step past the entry first, as drop() erases it and invalidates its iterator.
        const auto gone = it++;
        drop(gone, "idle");
        continue;
      }
      if (due && (!next || *due < *next)) next = due;
      ++it;
    }
    return next;
  }
};

}  // namespace internal

namespace {

// Closes idle connections as their time-out passes, until the pool shuts down.
runtime::Task<void> reap(std::shared_ptr<internal::PoolState> state) {
  for (;;) {
    runtime::Notified woken = state->wake.notified();
    // Registered before the state is examined, so that a release or shutdown landing between that
    // check and the wait below still wakes this task.
    woken.enable();
    std::optional<runtime::Instant> next;
    {
      std::lock_guard lock(state->mu);
      if (state->shut) co_return;
      next = state->expire(runtime::now());
    }
    runtime::Sleep sleeping = next ? runtime::sleep_until(*next) : runtime::sleep_forever();
    (void)co_await runtime::select_biased(woken, sleeping);
  }
}

}  // namespace

ConnectionPool::Lease::Lease(std::shared_ptr<internal::PoolState> state, std::uint64_t entry, p2p::Connection conn)
    : state_(std::move(state)), entry_(entry), conn_(std::move(conn)) {}

// Moving empties the source's state_, which turns its later release() into a no-op, so the lease
// is counted down once.
ConnectionPool::Lease::Lease(Lease&& o) noexcept
    : state_(std::move(o.state_)), entry_(std::exchange(o.entry_, 0)), conn_(std::move(o.conn_)) {}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    entry_ = std::exchange(o.entry_, 0);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { release(); }

void ConnectionPool::Lease::release() {
  if (!state_) return;
  // The local copy keeps the mutex and the notifier alive to the end of this call, even if this
  // lease was the last owner.
  const std::shared_ptr<internal::PoolState> state = std::move(state_);
  state_.reset();
  if (entry_ == 0) {
    // Not pooled: it served this lease only.
    (void)conn_.close(0, "done");
    return;
  }
  bool went_idle = false;
  {
    std::lock_guard lock(state->mu);
    const auto it = state->entries.find(entry_);
    if (it == state->entries.end()) return;  // discarded or shut down meanwhile
    if (--it->second.users == 0) {
      // Time comes from the stored handle because a lease may be dropped outside a runtime task.
      it->second.idle_since = state->handle ? state->handle->now() : runtime::Instant{};
      it->second.idle_order = ++state->clock;
      went_idle = true;
      while (state->idle_count() > state->options.max_idle) (void)state->evict_longest_idle("too many idle");
    }
  }
  entry_ = 0;
  if (went_idle) state->wake.notify_one();
}

// Other leases may share this connection. Their later release() finds no entry under the id and
// leaves the table alone.
void ConnectionPool::Lease::discard() {
  if (!state_) return;
  if (entry_ != 0) {
    std::lock_guard lock(state_->mu);
    const auto it = state_->entries.find(entry_);
    if (it != state_->entries.end()) state_->drop(it, "failed");
  }
  (void)conn_.close(0, "failed");
  state_.reset();
  entry_ = 0;
}

ConnectionPool::ConnectionPool(std::shared_ptr<p2p::Endpoint> endpoint, PoolOptions options)
    : endpoint_(std::move(endpoint)), state_(std::make_shared<internal::PoolState>(options)) {}

// Without this the reaper would keep running and hold the state alive. An error for a pool already
// shut down doesn't matter here.
ConnectionPool::~ConnectionPool() { (void)shutdown(); }

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle_count();
}

runtime::Task<Result<ConnectionPool::Lease>> ConnectionPool::acquire(p2p::EndpointId peer, std::string alpn) {
  internal::Key key(peer, alpn);
  {
    std::lock_guard lock(state_->mu);
    if (state_->shut) co_return fail(ErrorCode::closed, "The downloader is shut down.");
    // The first acquire records its runtime and starts the reaper there. The handle is set under
    // the lock, so one reaper runs per pool.
    if (!state_->handle) {
      state_->handle = runtime::Handle::current();
      (void)state_->handle->spawn(reap(state_));
    }
    (void)state_->expire(runtime::now());
    if (const auto found = state_->by_key.find(key); found != state_->by_key.end()) {
      const auto it = state_->entries.find(found->second);
      if (!it->second.conn.close_reason()) {
        ++it->second.users;
        co_return Lease(state_, it->first, it->second.conn);
      }
      state_->drop(it, "gone");
    }
  }
  auto dialling = endpoint_->connect(peer, alpn);
  auto dialled = co_await runtime::timeout(state_->options.connect_timeout, std::move(dialling));
  if (!dialled) co_return fail(ErrorCode::network, "Connecting to " + peer.short_form() + " timed out.");
  // The outer result tells whether the dial finished in time, the inner one whether it succeeded.
  if (!*dialled) {
    co_return fail(ErrorCode::network, "Could not connect to " + peer.short_form() + ": " + dialled->error().message);
  }
  p2p::Connection conn = **dialled;
  std::lock_guard lock(state_->mu);
  // Shutdown may have run during the dial. It could not see this connection, so it is closed here.
  if (state_->shut) {
    (void)conn.close(0, "shut down");
    co_return fail(ErrorCode::closed, "The downloader is shut down.");
  }
  if (const auto found = state_->by_key.find(key); found != state_->by_key.end()) {
    // Another request dialled the same provider meanwhile: share its connection.
    const auto it = state_->entries.find(found->second);
    if (!it->second.conn.close_reason()) {
      (void)conn.close(0, "duplicate");
      ++it->second.users;
      co_return Lease(state_, it->first, it->second.conn);
    }
    state_->drop(it, "gone");
  }
  // Room for one more: the connection idle the longest goes.
  bool room = state_->entries.size() < state_->options.max_connections;
  // With max_connections at 1024 and 1024 pooled, one eviction leaves 1023 and makes room. If none
  // is idle, the loop ends with room still false.
  while (!room && state_->evict_longest_idle("evicted"))
    room = state_->entries.size() < state_->options.max_connections;
  if (!room) co_return Lease(state_, 0, conn);
  const std::uint64_t id = state_->next_id++;
  // The entry starts with one user, the lease returned below. The key is copied here and moved
  // only on the next line.
  state_->entries.emplace(id, internal::PoolEntry{key, conn, 1, {}, 0});
  state_->by_key.emplace(std::move(key), id);
  co_return Lease(state_, id, conn);
}

Result<void> ConnectionPool::shutdown() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->shut) return fail(ErrorCode::closed, "The downloader was already shut down.");
    state_->shut = true;
    for (auto& [id, entry] : state_->entries) (void)entry.conn.close(0, "shut down");
    state_->entries.clear();
    state_->by_key.clear();
  }
  state_->wake.notify_one();
  return {};
}

}  // namespace platform::blobs::transfer
