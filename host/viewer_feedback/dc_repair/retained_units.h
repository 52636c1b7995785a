// The stamped units one data-channel lane retains for repair, oldest first,
// each under the ticket it was written with, with the chunk indexes admitted
// for repair so far. Eviction takes the oldest unit that is not a key (keys
// outlive the units that depend on them), else the oldest.
//
//   units.make_room(unit->size(), LaneHandle::kMaxRetainedBytes, LaneHandle::kMaxUnits);
//   units.push(RetainedUnit{.ticket = ticket, .staged_at = at, .bytes = unit, .key = key});
//   if (const RetainedUnit* u = units.find_wire(generation, seq)) ...
//
// Held by the lane's `LaneHandle`. It has no lock: every call is made under
// the handle's state mutex, and a pointer it returns is good only while that
// mutex stays held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/clock.h"

namespace tavric_host::dc_repair {

using StampedUnit = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RetainedUnit {
  Ticket ticket;
  platform::runtime::Instant staged_at;
  StampedUnit bytes;
  bool key = false;
  std::vector<std::uint16_t> requested;  // indexes admitted for repair so far
};

class RetainedUnits {
 public:
  RetainedUnit* find(const Ticket& ticket);
  const RetainedUnit* find(const Ticket& ticket) const;
  // The unit written as `seq` of wire generation `generation`.
  const RetainedUnit* find_wire(std::uint64_t generation, std::uint32_t seq) const;
  // The oldest unit written as `seq`, whatever its wire generation.
  const RetainedUnit* find_seq(std::uint32_t seq) const;
  // The oldest unit of frame `fid`.
  const RetainedUnit* find_fid(std::uint32_t fid) const;

  std::size_t size() const noexcept { return units_.size(); }
  bool empty() const noexcept { return units_.empty(); }
  // The stamped bytes retained.
  std::uint64_t bytes() const;

  // Evicts until `length` more bytes fit in `max_bytes` (or nothing is left)
  // and fewer than `max_units` are kept.
  void make_room(std::uint64_t length, std::uint64_t max_bytes,
                 std::size_t max_units = std::numeric_limits<std::size_t>::max());
  void push(RetainedUnit unit) { units_.push_back(std::move(unit)); }
  template <typename Pred>
  void drop_if(Pred pred) {
    std::erase_if(units_, pred);
  }
  void clear() { units_.clear(); }

 private:
  void evict_one();

  std::deque<RetainedUnit> units_;
};

}  // namespace tavric_host::dc_repair
