// The reactor's shared control: the table of live RPC connections, the
// observer told when they open and close, and the drain and stop states the
// server steers them with; and each connection loop's end signal.
//
//   auto control = ReactorControl::create();
//   control->set_observer(ledger);
//   control->begin_drain();                       // accept loop refuses with 503
//   std::size_t closed = control->close_accepted();
//   auto stopped = control->stop_reverse();       // (id, peer) of each reverse attachment
//
// Lock order: the table, then a connection's end-signal lock; the observer
// lock is never taken while the table is held. Debug builds check both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/notify.h"
#include "velid-transport-core/connection/closed_info.h"
#include "velid-transport-core/connection/core_connection.h"

namespace velid_transport_core::reactor {

// Microseconds since the process-wide reactor epoch (fixed on first use),
// saturating.
std::uint64_t now_us();

inline std::atomic<std::uint64_t> NEXT_CONNECTION_ID{1};
inline std::atomic<std::uint64_t> NEXT_STREAM_ID{1};
inline std::atomic<std::uint64_t> NEXT_CALL_ID{1};

inline constexpr std::uint64_t kDrainCloseCode = 503;
inline constexpr std::string_view kDrainReason = "velid: server draining; reconnect elsewhere";
inline constexpr std::string_view kRpcAlpn = "velid/1";

class ReactorControl;

class ConnectionGone {
 public:
  explicit ConnectionGone(std::shared_ptr<ReactorControl> control) : control_(std::move(control)) {}
  void set();
  // Completes once `set` has run.
  platform::runtime::Task<void> wait();
  bool is_gone() const { return gone_.load(std::memory_order_acquire); }

  // Raises the call count unless the connection is already gone; the check
  // and the raise happen under the end-signal lock, so no call starts after
  // the loop declared the connection gone.
  template <typename F>
  bool unless_gone(F&& f) {
    std::lock_guard lk(lock_);
    if (gone_.load(std::memory_order_acquire)) return false;
    f();
    return true;
  }

  std::atomic<std::uint64_t> active_calls{0};
  std::atomic<std::uint64_t> idle_since_us{0};
  const std::shared_ptr<ReactorControl>& control() const { return control_; }

 private:
  platform::runtime::Notify notify_;
  std::mutex lock_;
  std::shared_ptr<ReactorControl> control_;
  std::atomic<bool> gone_{false};
};

struct LiveConnectionInfo {
  std::uint64_t id = 0;
  std::uint64_t active_calls = 0;
  std::chrono::microseconds idle{0};
  std::chrono::microseconds rtt{0};
};

class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void opened(std::uint64_t conn_id, const std::string& peer, const std::string& alpn) = 0;
  virtual void closed(std::uint64_t conn_id, const std::string& peer, const CoreClosedInfo& info,
                      bool drain_closed) = 0;
};

class ReactorControl : public std::enable_shared_from_this<ReactorControl> {
 public:
  static std::shared_ptr<ReactorControl> create() { return std::shared_ptr<ReactorControl>(new ReactorControl()); }

  bool register_connection(std::uint64_t id, CoreConnection conn, std::shared_ptr<ConnectionGone> gone, bool reverse);
  // The entry's drain-closed mark; false when absent.
  bool unregister(std::uint64_t id);
  void reaped(std::uint64_t id);
  std::vector<LiveConnectionInfo> connections() const;
  std::uint64_t active_calls() const;
  void set_observer(std::shared_ptr<ConnectionObserver> observer);
  std::shared_ptr<ConnectionObserver> observer() const;
  // Closes every current accepted connection with 503; how many.
  std::size_t close_accepted();
  std::vector<std::pair<std::uint64_t, std::string>> stop_reverse();
  // An unarmed wait on the change notifier: enable it, check, then await.
  platform::runtime::Notified changed() { return changed_.notified(); }
  void wake_changed() { changed_.notify_waiters(); }

  void begin_drain() { draining_.store(true, std::memory_order_seq_cst); }
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  std::uint64_t drain_refused() const { return drain_refused_.load(std::memory_order_acquire); }
  void count_drain_refused() { drain_refused_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  ReactorControl() = default;
  struct Entry {
    CoreConnection conn;
    std::shared_ptr<ConnectionGone> gone;
    bool drain_closed = false;
    bool reverse = false;
    bool retired = false;
    bool current() const { return !drain_closed && !retired; }
  };
  class TableLock;

  mutable std::mutex table_mu_;
  std::unordered_map<std::uint64_t, Entry> table_;
  platform::runtime::Notify changed_;
  mutable std::shared_mutex observer_mu_;
  std::shared_ptr<ConnectionObserver> observer_;
  std::atomic<std::uint64_t> drain_refused_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace velid_transport_core::reactor
