// Capacity-book units by owner key: booking a unit into the running book,
// dropping the book of a withdrawn probe, and whether a frame-stream marker
// may follow the units already in the book.
#include <mutex>

#include "host/feedback/session_feedback.h"

namespace tavric_host::feedback {

bool SessionFeedback::reserve_dc_capacity_unit(const dc_capacity::ProbeKey& key, dc_capacity::UnitId unit,
                                               std::uint64_t bytes, std::optional<Instant> at, Instant now) {
  std::lock_guard lock(capacity_book_mutex_);
  if (!capacity_book_ || !(capacity_book_->key() == key)) return false;
  return capacity_book_->reserve_inner(unit, bytes, at, now);
}

void SessionFeedback::clear_dc_capacity_probe(const dc_capacity::ProbeKey& key) {
  std::lock_guard lock(capacity_book_mutex_);
  if (capacity_book_ && capacity_book_->key() == key) capacity_book_.reset();
}

bool SessionFeedback::wt_frame_marker_ready(const dc_capacity::ProbeKey& key) {
  std::lock_guard lock(capacity_book_mutex_);
  if (!capacity_book_ || !(capacity_book_->key() == key)) return false;
  // An abandoned unit has already spoiled the measurement: no marker is
  // worth sending into it, so only a book whose every unit completed is
  // ready.
  const dc_capacity::DiagnosticCounts counts = capacity_book_->diagnostic_counts();
  for (const dc_capacity::CapacityUnitCounts& kind : counts.kinds) {
    if (kind.completed_units != kind.offered_units) return false;
  }
  return true;
}

}  // namespace tavric_host::feedback
