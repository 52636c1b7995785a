#include "velid-transport-core/reactor/control.h"

#include <cmath>
#include <limits>

#include "platform/runtime/panic.h"

namespace velid_transport_core::reactor {

namespace {

// Debug builds check the lock order: a connection's end-signal lock is never
// held when the table is taken, and the table never when the observer is.
#ifndef NDEBUG
thread_local int table_held = 0;
#endif

}  // namespace

class ReactorControl::TableLock {
 public:
  explicit TableLock(std::mutex& mu) : lk_(mu) {
#ifndef NDEBUG
    ++table_held;
#endif
  }
  ~TableLock() {
#ifndef NDEBUG
    --table_held;
#endif
  }

 private:
  std::lock_guard<std::mutex> lk_;
};

std::uint64_t now_us() {
  static const auto epoch = std::chrono::steady_clock::now();
  const auto d = std::chrono::steady_clock::now() - epoch;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns) / 1000;
}

void ConnectionGone::set() {
  std::lock_guard lk(lock_);
  gone_.store(true, std::memory_order_seq_cst);
  notify_.notify_waiters();
}

platform::runtime::Task<void> ConnectionGone::wait() {
  auto n = notify_.notified();
  n.enable();
  if (gone_.load(std::memory_order_acquire)) co_return;
  co_await n;
}

bool ReactorControl::register_connection(std::uint64_t id, CoreConnection conn, std::shared_ptr<ConnectionGone> gone,
                                         bool reverse) {
  TableLock lk(table_mu_);
  if (stopped() || (reverse && draining())) return false;
  gone->idle_since_us.store(now_us(), std::memory_order_release);
  table_.insert_or_assign(id, Entry{std::move(conn), std::move(gone), false, reverse, false});
  return true;
}

bool ReactorControl::unregister(std::uint64_t id) {
  bool result = false;
  {
    TableLock lk(table_mu_);
    auto it = table_.find(id);
    if (it != table_.end()) {
      result = it->second.drain_closed;
      if (it->second.reverse) {
        it->second.retired = true;
      } else {
        table_.erase(it);
      }
    }
    changed_.notify_waiters();
  }
  return result;
}

void ReactorControl::reaped(std::uint64_t id) {
  TableLock lk(table_mu_);
  auto it = table_.find(id);
  if (it != table_.end() && it->second.reverse && it->second.retired) table_.erase(it);
  changed_.notify_waiters();
}

std::vector<LiveConnectionInfo> ReactorControl::connections() const {
  std::vector<LiveConnectionInfo> rows;
  TableLock lk(table_mu_);
  for (const auto& [id, e] : table_) {
    if (!e.current()) continue;
    LiveConnectionInfo row;
    row.id = id;
    row.active_calls = e.gone->active_calls.load(std::memory_order_acquire);
    if (row.active_calls == 0) {
      const std::uint64_t now = now_us();
      const std::uint64_t since = e.gone->idle_since_us.load(std::memory_order_acquire);
      row.idle = std::chrono::microseconds(now > since ? static_cast<std::int64_t>(now - since) : 0);
    }
    const double rtt = e.conn.rtt_ms();
    row.rtt = std::chrono::microseconds(std::isnan(rtt) || rtt < 0 ? 0 : static_cast<std::int64_t>(rtt * 1000.0));
    rows.push_back(row);
  }
  return rows;
}

std::uint64_t ReactorControl::active_calls() const {
  std::uint64_t sum = 0;
  TableLock lk(table_mu_);
  for (const auto& [id, e] : table_) {
    if (e.current()) sum += e.gone->active_calls.load(std::memory_order_acquire);
  }
  return sum;
}

void ReactorControl::set_observer(std::shared_ptr<ConnectionObserver> observer) {
#ifndef NDEBUG
  if (table_held > 0) platform::runtime::panic("observer lock taken while the connection table is held");
#endif
  std::shared_ptr<ConnectionObserver> old;
  std::unique_lock lk(observer_mu_);
  old = std::exchange(observer_, std::move(observer));
}

std::shared_ptr<ConnectionObserver> ReactorControl::observer() const {
#ifndef NDEBUG
  if (table_held > 0) platform::runtime::panic("observer lock taken while the connection table is held");
#endif
  std::shared_lock lk(observer_mu_);
  return observer_;
}

std::size_t ReactorControl::close_accepted() {
  std::vector<CoreConnection> closing;
  {
    TableLock lk(table_mu_);
    for (auto& [id, e] : table_) {
      if (e.reverse || e.drain_closed) continue;
      e.drain_closed = true;
      closing.push_back(e.conn);
    }
  }
  for (const auto& c : closing) (void)c.close(kDrainCloseCode, Bytes(kDrainReason.begin(), kDrainReason.end()));
  return closing.size();
}

std::vector<std::pair<std::uint64_t, std::string>> ReactorControl::stop_reverse() {
  stopped_.store(true, std::memory_order_seq_cst);
  changed_.notify_waiters();
  std::vector<std::pair<std::uint64_t, std::string>> out;
  TableLock lk(table_mu_);
  for (auto it = table_.begin(); it != table_.end();) {
    if (!it->second.reverse) {
      ++it;
      continue;
    }
    it->second.gone->set();
    out.emplace_back(it->first, it->second.conn.remote_id());
    it = table_.erase(it);
  }
  return out;
}

}  // namespace velid_transport_core::reactor
