/*
 * Searches, measures and trims a lane's queue of retained units. New units join at the back, so a
 * search from the front finds the oldest match, and eviction starts from the same end. Searches
 * answer null when nothing matches.
 */
#include "host/viewer_feedback/dc_repair/retained_units.h"

namespace tavric_host::dc_repair {

RetainedUnit* RetainedUnits::find(const Ticket& ticket) {
  const auto it = std::ranges::find_if(units_, [&](const RetainedUnit& u) { return u.ticket == ticket; });
  return it == units_.end() ? nullptr : &*it;
}

const RetainedUnit* RetainedUnits::find(const Ticket& ticket) const {
  const auto it = std::ranges::find_if(units_, [&](const RetainedUnit& u) { return u.ticket == ticket; });
  return it == units_.end() ? nullptr : &*it;
}

const RetainedUnit* RetainedUnits::find_wire(std::uint64_t generation, std::uint32_t seq) const {
  const auto it = std::ranges::find_if(
      units_, [&](const RetainedUnit& u) { return u.ticket.wire_generation == generation && u.ticket.seq == seq; });
  return it == units_.end() ? nullptr : &*it;
}

const RetainedUnit* RetainedUnits::find_seq(std::uint32_t seq) const {
  const auto it = std::ranges::find_if(units_, [seq](const RetainedUnit& u) { return u.ticket.seq == seq; });
  return it == units_.end() ? nullptr : &*it;
}

const RetainedUnit* RetainedUnits::find_fid(std::uint32_t fid) const {
  const auto it = std::ranges::find_if(units_, [fid](const RetainedUnit& u) { return u.ticket.fid == fid; });
  return it == units_.end() ? nullptr : &*it;
}

std::uint64_t RetainedUnits::bytes() const {
  std::uint64_t total = 0;
  // A unit without a buffer counts as zero bytes but still takes a place in the unit count.
  for (const RetainedUnit& u : units_) total += u.bytes ? u.bytes->size() : 0;
  return total;
}

// The total is measured again after each eviction. A `length` above `max_bytes` empties the queue
// and then stops; `max_units` must be at least 1, as there has to be a unit to evict.
void RetainedUnits::make_room(std::uint64_t length, std::uint64_t max_bytes, std::size_t max_units) {
  while (units_.size() >= max_units || (!units_.empty() && bytes() + length > max_bytes)) evict_one();
}

void RetainedUnits::evict_one() {
  // Keys outlive the units that depend on them.
  const auto victim = std::ranges::find_if(units_, [](const RetainedUnit& u) { return !u.key; });
  // With only keys left, the oldest key goes. Erasing can invalidate pointers returned by earlier
  // searches.
  units_.erase(victim == units_.end() ? units_.begin() : victim);
}

}  // namespace tavric_host::dc_repair
