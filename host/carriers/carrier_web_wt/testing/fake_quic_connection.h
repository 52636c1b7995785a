// A scripted QUIC connection for tests of the carrier and its telemetry: the
// test sets the path, its statistics and the counters, and closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "platform/runtime/notify.h"

namespace tavric_host::carrier_web_wt::testing {

// The scripted state is guarded by `mu_`, since the test changes it while the telemetry task reads
// it. The port's methods are const, `close` included, so what they change is mutable.
class FakeQuicConnection final : public QuicConnectionPort {
 public:
  explicit FakeQuicConnection(std::uint64_t id = 7) : id_(id) {}

  std::uint64_t stable_id() const override { return id_; }
  bool multipath_enabled() const override {
    std::lock_guard lock(mu_);
    return multipath_;
  }
  // With a threshold of 1 the first read counts to 1 and still returns the old address; the second
  // counts to 2 and returns the new one, as do the reads after it.
  std::optional<quic_path::RemoteAddress> path0_remote() const override {
    std::lock_guard lock(mu_);
    // A migration scripted for the next reading lands between the two reads
    // of one single-path reading.
    if (migrate_after_reads_ && ++remote_reads_ > *migrate_after_reads_) return migrated_;
    return remote_;
  }
  std::optional<PathStats> path0_stats() const override {
    std::lock_guard lock(mu_);
    return stats_;
  }
  ConnectionCounters counters() const override {
    std::lock_guard lock(mu_);
    return counters_;
  }
  std::string close_reason_debug() const override {
    std::lock_guard lock(mu_);
    return closed_ ? reason_ : std::string("None");
  }
  // Each call is counted, but only the first close sets the reason. A close after `peer_close`
  // leaves the peer's reason in place.
  void close(std::uint64_t code, std::string_view reason) const override {
    {
      std::lock_guard lock(mu_);
      ++close_calls_;
      if (closed_) return;
      closed_ = true;
      reason_ = "Some(ApplicationClose { by_peer: false, code: " + std::to_string(code) + ", reason: \"" +
                std::string(reason) + "\" })";
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    changed_.notify_waiters();
  }
  platform::runtime::Task<void> closed() const override {
    for (;;) {
      // Taken before `closed_` is checked, so that a close landing between the check and the wait
      // is not missed.
      auto woken = changed_.notified();
      {
        // The inner scope drops the lock before the `co_await`; holding it across the suspension
        // would block whoever wants to close.
        std::lock_guard lock(mu_);
        if (closed_) co_return;
      }
      co_await woken;
    }
  }

  // Scripting.
  void set_path(std::optional<quic_path::RemoteAddress> remote, std::optional<PathStats> stats) {
    std::lock_guard lock(mu_);
    remote_ = remote;
    stats_ = stats;
    // Drops a migration still scripted, which would otherwise override the address just set.
    migrate_after_reads_.reset();
  }
  // The remote address changes to `to` after one more read (inside the next
  // single-path reading) and stays there.
  void migrate_during_next_reading(quic_path::RemoteAddress to) {
    std::lock_guard lock(mu_);
    migrated_ = to;
    // Counting starts afresh, so reads made before this call do not use up the one read that still
    // sees the old address.
    remote_reads_ = 0;
    migrate_after_reads_ = 1;
  }
  void set_multipath(bool on) {
    std::lock_guard lock(mu_);
    multipath_ = on;
  }
  void set_counters(ConnectionCounters c) {
    std::lock_guard lock(mu_);
    counters_ = c;
  }
  // The reason is stored verbatim, so the test passes the whole debug form, such as `Some(idle)`.
  // Unlike `close`, it replaces an earlier reason and does not count as a close call.
  void peer_close(std::string reason) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      reason_ = std::move(reason);
    }
    changed_.notify_waiters();
  }
  std::size_t close_calls() const {
    std::lock_guard lock(mu_);
    return close_calls_;
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::uint64_t id_;
  mutable std::mutex mu_;
  bool multipath_ = false;
  std::optional<quic_path::RemoteAddress> remote_;
  std::optional<quic_path::RemoteAddress> migrated_;
  std::optional<std::size_t> migrate_after_reads_;
  mutable std::size_t remote_reads_ = 0;
  std::optional<PathStats> stats_;
  ConnectionCounters counters_;
  mutable bool closed_ = false;
  mutable std::string reason_;
  mutable std::size_t close_calls_ = 0;
  mutable platform::runtime::Notify changed_;
};

}  // namespace tavric_host::carrier_web_wt::testing
