/*
 * Keeps encoder events in arrival order in a mutex-guarded deque and answers queries by scanning
 * it from the front. Old entries are expired by push alone, so a query filters by its own time
 * bounds and may still see entries past the window. The summary copies its samples out under the
 * lock and sorts them after releasing it, which keeps the writer's wait short.
 */
#include "host/policy/tier_select/av1_ring.h"

#include <algorithm>
#include <limits>

namespace tavric_host::tier_select {
namespace {

bool is_key(std::uint8_t kind) noexcept { return kind == 1 || kind == 3; }

void bump(std::uint32_t& n) noexcept {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

bool Av1Ring::push(const Av1Out& out) {
  std::lock_guard lock(mutex_);
  // An entry stamped after the new one (a clock step back) is not older.
  while (!entries_.empty() && out.at_us > entries_.front().at_us && out.at_us - entries_.front().at_us > kAv1WindowUs) {
    entries_.pop_front();
  }
  // Expiry comes first, so a ring full of old entries still accepts a new one. When full, the
  // newcomer is lost, not the oldest.
  if (entries_.size() >= kAv1Cap) return false;
  entries_.push_back(out);
  return true;
}

Av1Stats Av1Ring::since(std::uint64_t start_us, std::uint64_t now_us) const {
  Av1Stats stats;
  std::vector<std::uint32_t> qps;
  std::vector<std::uint64_t> encode;
  {
    std::lock_guard lock(mutex_);
    for (const Av1Out& e : entries_) {
      if (e.at_us < start_us || e.at_us > now_us) continue;
      if (e.kind == kAv1Submission) {
        bump(stats.submitted);
        continue;
      }
      bump(stats.emitted);
      encode.push_back(e.encode_us);
      stats.fps = e.fps;
      // Only delta frames: submissions are not frames the viewer receives.
      if (e.kind != kAv1Delta) continue;
      bump(stats.deltas);
      // At 8,000,000 bit/s and 50 fps a frame's share is 20,000 bytes, and 80 % of it is 16,000.
      // An fps of 0 counts as 1 to avoid dividing by zero.
      const double share = static_cast<double>(e.rate_bps) * 0.8 / 8.0 / static_cast<double>(std::max(e.fps, 1u));
      if (static_cast<double>(e.bytes) >= share) {
        bump(stats.rate_bound);
        qps.push_back(e.qp);
      }
    }
  }
  if (!qps.empty()) {
    std::sort(qps.begin(), qps.end());
    stats.qp50 = qps[qps.size() / 2];
  }
  if (!encode.empty()) {
    std::sort(encode.begin(), encode.end());
    // Ten samples give index 9, the largest; one gives index 0. The division truncates, so 1999 µs
    // reads as 1 ms.
    stats.enc_ms_p90 = encode[encode.size() * 9 / 10] / 1000;
  }
  return stats;
}

std::optional<std::uint64_t> Av1Ring::first_key_since(std::uint64_t start_us, std::uint64_t end_us) const {
  std::lock_guard lock(mutex_);
  for (const Av1Out& e : entries_) {
    if (e.at_us >= start_us && e.at_us <= end_us && is_key(e.kind)) return e.bytes;
  }
  return std::nullopt;
}

std::vector<std::uint64_t> Av1Ring::key_bytes_since(std::uint64_t start_us, std::size_t n) const {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(mutex_);
  for (const Av1Out& e : entries_) {
    if (out.size() >= n) break;
    if (e.at_us >= start_us && is_key(e.kind)) out.push_back(e.bytes);
  }
  return out;
}

std::size_t Av1Ring::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tavric_host::tier_select
