// The delivered key frames of one viewer session: when each arrived, how big
// it was, how long it took from sending to delivery and why it was forced.
// Shared between the session's feedback book (the writer) and its tier
// selection (the reader). Keeps 30 s; with 256 or more keys left after
// pruning, a new key is not recorded.
//
//   auto keys = std::make_shared<tier_select::KeyLedger>();
//   keys->record({delivered_at_us, bytes, delivery_us, reason});
//   auto cost = keys->key_cost_since(now_us - 30'000'000, budget_bps);
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "host/policy/tier_select/forced_keys.h"

namespace tavric_host::tier_select {

struct DeliveredKey {
  std::uint64_t delivered_at_us = 0;
  std::uint64_t bytes = 0;
  std::uint64_t delivery_us = 0;  // from sending to delivery
  std::optional<KeyReason> reason;
  bool operator==(const DeliveredKey&) const = default;
};

// The keys of a ledger window: how long they took to arrive (median), what
// share of 30 s of budget their bytes took, and how many were loop keys.
struct KeyCostSummary {
  std::uint64_t median_delivery_ms = 0;
  double budget_share = 0;
  std::uint32_t keys = 0;
  std::uint32_t loop_keys = 0;
  bool operator==(const KeyCostSummary&) const = default;
};

inline constexpr std::uint64_t kKeyLedgerWindowUs = 30'000'000;
inline constexpr std::size_t kKeyLedgerCap = 256;

class KeyLedger {
 public:
  // False when the ledger is full and the key was not recorded.
  bool record(const DeliveredKey& key);
  std::vector<DeliveredKey> snapshot() const;
  // Over the keys delivered at or after `start_us`; a budget of 0 gives a
  // share of 0.
  KeyCostSummary key_cost_since(std::uint64_t start_us, std::uint32_t budget_bps) const;
  // Size of the newest recorded key, if any.
  std::optional<std::uint64_t> newest_key_bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<DeliveredKey> keys_;
};

}  // namespace tavric_host::tier_select
