// The keeper's retry table: per peer, when its next check falls due, how
// many attempts were lost or failed, and whether one is in flight.
//
//   Retries t(SyncPolicy{});
//   t.ask("<peer>", now);              // due at now + 1 s, the requester's hand-off in flight
//   for (auto& k : t.due(now)) ...     // hand these to the store again
//   t.finished("<peer>", ok, now);     // success forgets the peer, failure backs it off
//
// Times are durations since the keeper started. The caller holds the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velid_transport_core::doc_sync {

using Duration = std::chrono::nanoseconds;

struct SyncPolicy {
  std::size_t capacity = 64;
  Duration base_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(30);
  Duration handoff_timeout = std::chrono::seconds(10);
};

struct Entry {
  Duration due{0};
  std::uint64_t seq = 0;
  std::uint32_t attempts = 0;
  bool in_flight = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// min(base × 2^min(attempts, 16), max), saturating.
Duration backoff(const SyncPolicy& policy, std::uint32_t attempts);

class Retries {
 public:
  explicit Retries(const SyncPolicy& policy) : policy_(policy) {}

  // A peer already present keeps its due time, attempts and rank.
  void ask(const std::string& key, Duration now);
  // The peers due at `now`, in key order, each re-armed.
  std::vector<std::string> due(Duration now);
  void finished(const std::string& key, bool success, Duration now);
  std::optional<Duration> next_due() const;

  const std::map<std::string, Entry>& entries() const { return entries_; }

 private:
  SyncPolicy policy_;
  std::uint64_t next_seq_ = 0;
  std::map<std::string, Entry> entries_;
};

}  // namespace velid_transport_core::doc_sync
