/*
 * Keeps a mutex-guarded queue of delivered keys and condenses it into cost figures. Recording
 * prunes old keys at the front and appends at the back, so the queue keeps the order of recording;
 * readers copy what they need under the same lock.
 */
#include "host/policy/tier_select/key_ledger.h"

#include <algorithm>
#include <limits>

namespace tavric_host::tier_select {

bool KeyLedger::record(const DeliveredKey& key) {
  std::lock_guard lock(mutex_);
  // The first comparison guards the unsigned subtraction: a key stamped earlier than the front
  // would wrap to a huge age and drop entries. A key exactly 30 s newer than the front keeps it.
  while (!keys_.empty() && key.delivered_at_us > keys_.front().delivered_at_us &&
         key.delivered_at_us - keys_.front().delivered_at_us > kKeyLedgerWindowUs) {
    keys_.pop_front();
  }
  if (keys_.size() >= kKeyLedgerCap) return false;
  keys_.push_back(key);
  return true;
}

KeyCostSummary KeyLedger::key_cost_since(std::uint64_t start_us, std::uint32_t budget_bps) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint64_t> delivery;
  std::uint64_t bytes = 0;
  KeyCostSummary out;
  {
    std::lock_guard lock(mutex_);
    for (const DeliveredKey& key : keys_) {
      if (key.delivered_at_us < start_us) continue;
      delivery.push_back(key.delivery_us);
      bytes = key.bytes > kMax - bytes ? kMax : bytes + key.bytes;
      if (out.keys < kMax32) ++out.keys;
      if (key.reason && is_loop_key(*key.reason) && out.loop_keys < kMax32) ++out.loop_keys;
    }
  }
  // Sorting needs no lock, since it works on the local copy.
  if (!delivery.empty()) {
    std::sort(delivery.begin(), delivery.end());
    const std::size_t mid = delivery.size() / 2;
    std::uint64_t median = delivery[mid];
    if (delivery.size() % 2 == 0) {
      // The mean of the two middle values without forming their sum, so two
      // huge delivery times cannot overflow into a smaller median.
      const std::uint64_t a = delivery[mid - 1];
      median = a + (delivery[mid] - a) / 2;
    }
    out.median_delivery_ms = median / 1000;
  }
  // The divisor is 30 s of budget, however short the span since start_us: 2,250,000 bytes are
  // 18,000,000 bits, a share of 1.0 at 600,000 bit/s.
  if (budget_bps != 0) out.budget_share = static_cast<double>(bytes) * 8.0 / (static_cast<double>(budget_bps) * 30.0);
  return out;
}

std::optional<std::uint64_t> KeyLedger::newest_key_bytes() const {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return std::nullopt;
  return keys_.back().bytes;
}

std::vector<DeliveredKey> KeyLedger::snapshot() const {
  std::lock_guard lock(mutex_);
  return {keys_.begin(), keys_.end()};
}

}  // namespace tavric_host::tier_select
