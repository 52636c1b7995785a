// The refundable part of one pacer debt. A released packet whose physical
// write has not started books the debt it added here; if the write then
// fails the owner takes that debt back, so the pacer's budget follows what
// really went out. Time drains the non-refundable part first, so a packet
// refunded late gives back only what is still outstanding.
#pragma once

#include <cstdint>
#include <vector>

namespace tavric_googcc {

class RefundablePacerDebt {
 public:
  struct Entry {
    const void* packet;  // an identity only, never dereferenced
    int64_t amount;      // bytes, positive
  };

  // The debt went from `before` to `after` through sending (or a lowered
  // cap): an increase is booked under `packet` when one is given, a decrease
  // comes out of the non-refundable part first.
  void Add(int64_t before, int64_t after, const void* packet);
  // `drain` bytes of a debt that stood at `debt` drained with time.
  void Drain(int64_t debt, int64_t drain);
  // Removes the packet's entries; returns their sum.
  int64_t Remove(const void* packet);

  int64_t total() const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;  // oldest first
};

}  // namespace tavric_googcc
