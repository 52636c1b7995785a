/*
 * Tracks peers whose sync must be tried again. ask adds a peer, due hands out those whose time has
 * come and re-arms them, and finished drops a peer or pushes its time back. The attempt count kept
 * between these calls sets each new delay through backoff.
 */
#include "velid-transport-core/doc_sync/retries.h"

#include <algorithm>

#include "platform/runtime/panic.h"

namespace velid_transport_core::doc_sync {
namespace {

Duration add(Duration now, Duration d) {
  Duration::rep out = 0;
  if (__builtin_add_overflow(now.count(), d.count(), &out)) platform::runtime::panic("overflow when adding durations");
  return Duration(out);
}

}  // namespace

Duration backoff(const SyncPolicy& policy, std::uint32_t attempts) {
  // With a 1 s base and a 30 s maximum, 3 attempts give 8 s, while 5 give 32 s, cut to 30 s.
  const unsigned shift = std::min<std::uint32_t>(attempts, 16);
  Duration::rep scaled = 0;
  if (__builtin_mul_overflow(policy.base_delay.count(), Duration::rep{1} << shift, &scaled)) {
    scaled = Duration::max().count();
  }
  return std::min(Duration(scaled), policy.max_delay);
}

void Retries::ask(const std::string& key, Duration now) {
  if (entries_.contains(key)) return;
  // Zero capacity means no limit. due and finished leave seq alone, so the longest-held peer goes
  // first, however recently it was tried.
  if (policy_.capacity != 0 && entries_.size() >= policy_.capacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    entries_.erase(oldest);
  }
  ++next_seq_;
  entries_.emplace(key, Entry{add(now, std::min(policy_.base_delay, policy_.max_delay)), next_seq_, 0, true});
}

std::vector<std::string> Retries::due(Duration now) {
  std::vector<std::string> out;
  for (auto& [key, e] : entries_) {
    if (e.due > now) continue;
    // Still in flight when due means no finished call came since the hand-off, so it counts as
    // lost. A failure that finished already counted is not counted twice.
    if (e.in_flight && e.attempts != UINT32_MAX) ++e.attempts;
    e.in_flight = true;
    e.due = add(now, backoff(policy_, e.attempts));
    out.push_back(key);
  }
  return out;
}

void Retries::finished(const std::string& key, bool success, Duration now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (success) {
    entries_.erase(it);
    return;
  }
  Entry& e = it->second;
  if (e.attempts != UINT32_MAX) ++e.attempts;
  e.in_flight = false;
  e.due = add(now, backoff(policy_, e.attempts));
}

std::optional<Duration> Retries::next_due() const {
  std::optional<Duration> out;
  for (const auto& [key, e] : entries_) {
    if (!out || e.due < *out) out = e.due;
  }
  return out;
}

}  // namespace velid_transport_core::doc_sync
