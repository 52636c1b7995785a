// The non-generic parts of the lane loop.
#include "host/lane_loop/lane_loop.h"

#include <algorithm>

#include "platform/log/log.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

bool registers_as_reference(const LaneSwitches& s, bool has_repair) noexcept {
  return (!s.lossy_units || has_repair) && !s.frame_streams && !s.frame_probe;
}

Instant resync_next_request(const lane_queue::Resync& r, Instant now) noexcept {
  Instant next = r.last_request ? pump_b3::bounded_deadline(*r.last_request, r.back_off) : now;
  if (r.last_refused) next = std::max(next, pump_b3::bounded_deadline(*r.last_refused, lane_queue::kRefusalSpacing));
  return next;
}

Instant wake_deadline(const WakeFacts& f, Instant now) noexcept {
  if (f.resync_wait) return std::min(f.resync_next, pump_b3::bounded_deadline(now, kResyncWake));
  if (f.busy) return f.busy_bound;
  return pump_b3::bounded_deadline(now, kIdleWake);
}

void steer_hold(EnhancementHold* hold, bool held) {
  if (hold == nullptr) return;
  if (held) {
    hold->raise();
  } else {
    hold->release();
  }
}

namespace internal {

LaneGuards::~LaneGuards() {
  if (capacity_) capacity_->clear_wt_probe(capacity_lane::ProbeIdentity{id_.sid, id_.epoch, 1});
  if (reference_) reference_->set_reference_lane_with_owner(id_.sid, id_.epoch, false, owner_);
}

void drop_unstartable(const lane_queue::LaneCx& cx, lane_queue::LaneQueue& queue, Instant now) {
  const lane_queue::DiscardRange range = queue.discarded_range(now);
  queue.discard_all();
  if (cx.ledger) cx.ledger->count_discarded(range.discarded_aus);
  TAVRIC_INFO("tavric_host::stream_supervisor", "lane broadcast closed with units it can no longer start",
              {"sid", cx.id.sid}, {"epoch", cx.id.epoch}, {"discarded_aus", range.discarded_aus});
}

}  // namespace internal
}  // namespace tavric_host::lane_loop
