/*
 * Books debt increases per packet and, once a decrease has used up the debt that no entry covers,
 * shrinks the entries from the oldest on.
 */
#include "googcc/native/src/extra/modules/pacing/refundable_pacer_debt.h"

#include <algorithm>

namespace tavric_googcc {

int64_t RefundablePacerDebt::total() const {
  int64_t sum = 0;
  for (const Entry& entry : entries_) sum += entry.amount;
  return sum;
}

void RefundablePacerDebt::Drain(int64_t debt, int64_t drain) {
  if (drain <= 0 || entries_.empty()) return;
  // With a debt of 100 and 60 booked, 40 is non-refundable, so a drain of 50 takes 10 from the
  // entries.
  const int64_t non_refundable = std::max<int64_t>(debt - total(), 0);
  int64_t left = std::max<int64_t>(drain - non_refundable, 0);
  for (Entry& entry : entries_) {
    if (left == 0) break;
    const int64_t taken = std::min(entry.amount, left);
    entry.amount -= taken;
    left -= taken;
  }
  // Entries drained to zero go, so the amounts kept stay positive.
  std::erase_if(entries_, [](const Entry& entry) { return entry.amount <= 0; });
}

void RefundablePacerDebt::Add(int64_t before, int64_t after, const void* packet) {
  if (after < before) {
    Drain(before, before - after);
    return;
  }
  if (packet != nullptr && after > before) entries_.push_back({packet, after - before});
}

int64_t RefundablePacerDebt::Remove(const void* packet) {
  int64_t sum = 0;
  std::erase_if(entries_, [&](const Entry& entry) {
    if (entry.packet != packet) return false;
    sum += entry.amount;
    return true;
  });
  return sum;
}

}  // namespace tavric_googcc
