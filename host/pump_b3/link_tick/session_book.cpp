/*
 * Answers the link estimator's questions from the session's feedback hub and passes the rates it
 * decides to the hub's allocator. Lanes are read from the hub on each call, so a lane change shows
 * in the next publication. Between calls the book keeps its clock origin, the carry that link
 * assembly works with, and the tier last set, which later publications and tier inputs use.
 */
#include "host/pump_b3/link_tick/session_book.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "host/ladder_alloc/session_allocator.h"
#include "host/pump_b3/link_tick/tick_common.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::pump_b3::link_tick {

namespace rt = platform::runtime;

// The wall clock and the runtime clock are sampled together as the two origins of wall_now_us. A
// null rates pointer is replaced by a fresh table, so rates_ is never null; the hub is used
// unchecked and must not be null.
SessionTickBook::SessionTickBook(std::shared_ptr<feedback::SessionFeedback> hub, std::uint32_t fps,
                                 std::uint32_t top_bps, std::shared_ptr<tier_select::KeySaverRates> rates)
    : hub_(std::move(hub)),
      fps_(fps),
      top_bps_(top_bps),
      wall_origin_us_(media_core::frame::wallclock_us()),
      clock_origin_(rt::now()),
      rates_(rates ? std::move(rates) : std::make_shared<tier_select::KeySaverRates>()) {}

// Wall time is read once and then advanced by the runtime's clock, so a change of the system clock
// does not disturb ages and virtual time drives it in tests. A negative elapsed time counts as
// zero, since the unsigned cast would make it huge.
std::uint64_t SessionTickBook::wall_now_us() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(rt::now() - clock_origin_).count();
  return sat_add(wall_origin_us_, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
}

bool SessionTickBook::hidden() { return hub_->page_hidden() != 0; }

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionTickBook::live_lanes() { return hub_->live_lanes(); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> SessionTickBook::measured_lanes() {
  return hub_->measured_lanes();
}

PassEstimate SessionTickBook::assemble(std::uint64_t now_us, bool commit) {
  auto [signal, freshest] = link_estimate::assemble_session(*hub_, carry_, {}, now_us, commit);
  PassEstimate est;
  est.signal = signal;
  // The hub keeps the viewer's paint stamp in the viewer's own clock: no
  // paint age can be read from it, so the painting watchdog sees none.
  est.painted_age_us = 0;
  // Zero means that no report has arrived: the evidence then stays empty, which keeps silence
  // distinct from a stall. A report stamped at or after now_us has age 0 instead of wrapping; one
  // 2,500,000 µs old gives 2,500 ms.
  if (freshest.received_us != 0) {
    est.ack_age_ms = now_us > freshest.received_us ? (now_us - freshest.received_us) / 1'000 : 0;
    est.evidence_us = freshest.received_us;
  }
  est.rfid = freshest.acked_fid;
  return est;
}

std::vector<media_core::ladder::RateSecond> SessionTickBook::rate_seconds(std::uint64_t from, std::uint64_t to) {
  std::vector<media_core::ladder::RateSecond> out;
  for (const auto& [offered, delivered] : link_estimate::rate_seconds(*hub_, from, to)) {
    out.push_back({offered, delivered});
  }
  return out;
}

std::optional<media_core::ladder::LocalQueuePressure> SessionTickBook::local_pending() {
  // The lane whose queue takes longest to drain decides.
  std::optional<media_core::ladder::LocalQueuePressure> worst;
  for (const auto& sample : hub_->local_queue_pressure()) {
    // The strict comparison keeps the first of equal samples; with no samples the answer is empty.
    if (!worst || sample.pending_ms > worst->pending_ms) worst = sample;
  }
  return worst;
}

// The lanes are collected here, not at the start of the pass, so a kick after a lane change
// publishes the new set. An unset tier compares unequal to Av1 and is passed as false.
void SessionTickBook::publish(std::uint32_t rate_bps, bool live, std::uint64_t /*evidence_us*/) {
  std::vector<ladder_alloc::SubSlot> lanes;
  for (const auto& [sid, epoch] : hub_->live_lanes()) lanes.push_back({sid, epoch});
  hub_->allocator()->publish_inner_with_intent(rate_bps, lanes, hub_->requested_focus(), top_bps_,
                                               tier_ == media_core::ladder::Tier::Av1, hub_->hevc_capable.load(), live,
                                               wall_now_us(), ladder_.rung_index, std::nullopt);
}

std::uint64_t SessionTickBook::allocator_created_us() { return hub_->allocator()->created_us(); }

bool SessionTickBook::capacity_receipt_pending(std::optional<std::uint64_t> trial_id) {
  return hub_->wt_capacity_receipt_pending(trial_id, rt::now());
}

tier_select::TierInput SessionTickBook::tier_input(const PassWindow& window, std::uint32_t budget_bps, bool hold,
                                                   std::uint64_t now_us) {
  // No AV1 encoder health and no viewer decode counts reach the hub: the
  // selector is given no reason to leave the main tier.
  tier_select::TierInput in;
  in.main_fps = fps_;
  // The inner min turns a window that ends before it starts into 0 seconds instead of a wrapped
  // count: {0, 5} gives 5 and {7, 5} gives 0. The outer one caps the length before the narrowing
  // cast.
  in.main_secs = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(window.to - std::min(window.from, window.to), std::numeric_limits<std::uint32_t>::max()));
  in.window_secs = in.main_secs;
  in.now_us = now_us;
  in.budget_bps = budget_bps;
  in.hold = hold;
  in.av1_available = false;
  in.applied_tier = tier_;
  return in;
}

// The tier is stored here as well as in the allocator because publish and tier_input read the
// local copy; updating one alone would let the two disagree.
void SessionTickBook::set_allocator_tier(std::optional<media_core::ladder::Tier> tier) {
  tier_ = tier;
  hub_->allocator()->set_tier(tier);
}

std::vector<ProbedLane> SessionTickBook::probed_lanes() {
  std::vector<ProbedLane> out;
  // Keeps the lane id and drops the epoch; the second field is 0 for each lane.
  for (const auto& lane : hub_->measured_lanes()) out.push_back({lane.first, 0});
  return out;
}

}  // namespace tavric_host::pump_b3::link_tick
