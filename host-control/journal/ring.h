// The decision ring: the last 4,096 decision records, oldest first.
//
// Appending never allocates (the slots are reserved at construction, and a
// slot's memory is first touched when a record lands in it, so an idle ring
// holds next to nothing resident) and never fails: a record whose sequence does not rise above the last one
// accepted is refused and counted, and a full ring evicts its oldest record
// and counts that. Only the actor task touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "host-control/journal/record.h"

namespace tavric_host_control::journal::ring {

class DecisionRing {
 public:
  static constexpr std::size_t kCapacity = 4096;

  explicit DecisionRing(std::size_t capacity = kCapacity);

  void append(DecisionRecord record);

  // The records oldest first.
  std::vector<const DecisionRecord*> records() const;
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::optional<std::uint64_t> last_sequence() const noexcept { return last_sequence_; }
  std::uint64_t dropped() const noexcept { return dropped_; }
  std::uint64_t out_of_order() const noexcept { return out_of_order_; }

 private:
  std::size_t capacity_;
  // A circular buffer once full; until then the records in order, in
  // storage reserved for `capacity_` of them.
  std::vector<DecisionRecord> slots_;
  std::size_t head_ = 0;  // the oldest record
  std::size_t size_ = 0;
  std::optional<std::uint64_t> last_sequence_;
  std::uint64_t dropped_ = 0;
  std::uint64_t out_of_order_ = 0;
};

}  // namespace tavric_host_control::journal::ring
