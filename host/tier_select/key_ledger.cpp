#include "host/tier_select/key_ledger.h"

namespace tavric_host::tier_select {

bool KeyLedger::record(const DeliveredKey& key) {
  std::lock_guard lock(mutex_);
  while (!keys_.empty() && key.delivered_at_us > keys_.front().delivered_at_us &&
         key.delivered_at_us - keys_.front().delivered_at_us > kKeyLedgerWindowUs) {
    keys_.pop_front();
  }
  if (keys_.size() >= kKeyLedgerCap) return false;
  keys_.push_back(key);
  return true;
}

std::vector<DeliveredKey> KeyLedger::snapshot() const {
  std::lock_guard lock(mutex_);
  return {keys_.begin(), keys_.end()};
}

}  // namespace tavric_host::tier_select
