/*
 * Paces one capacity train: how many bytes it may have sent by a given instant, when its next
 * marker may go and how long that marker may be. marker_len_with_cap only answers; the caller
 * reports a written marker through note_marker and media through add_media, and both draw on the
 * same allowance and burst. An interruption pulls the deadline in but leaves closing the train to
 * its owner.
 */
#include "host/lanes/capacity_lane/capacity_train.h"

#include <algorithm>

namespace tavric_host::capacity_lane {
namespace {

constexpr std::uint64_t kWindowUs = 300'000;
// Credit granted up front: without it the allowance at the first instant would be 0 and no marker
// could go.
constexpr std::uint64_t kLeadUs = 5'000;
constexpr std::uint64_t kMinMarker = 19;
constexpr Duration kGuard = std::chrono::milliseconds(20);
constexpr Duration kBurstGap = std::chrono::milliseconds(5);

std::uint64_t train_sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t train_sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

std::uint64_t offset_us(Instant from, Instant t) noexcept {
  if (t <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t - from).count());
}

}  // namespace

WtCapacityTrain::WtCapacityTrain(ProbeIdentity p, std::uint64_t trial, std::uint32_t rate, Instant start)
    : started_at(start),
      deadline(start + kTrainWindow),
      next_marker_at(start),
      trial_id(trial),
      rate_bps(rate),
      probe(p) {
  markers.reserve(kMaxMarkers);
}

std::uint64_t WtCapacityTrain::allowed_at(Instant t) const noexcept {
  // An elapsed time that does not fit counts as the whole window.
  std::uint64_t elapsed = kWindowUs;
  if (t >= started_at) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - started_at).count();
    if (us >= 0) elapsed = static_cast<std::uint64_t>(us);
  } else {
    elapsed = 0;
  }
  // At 8,000,000 bit/s this allows 5,000 bytes at the start, 155,000 after 150 ms and 300,000 from
  // 295 ms on, so the lead never lifts the total above rate times window.
  return (std::min<std::uint64_t>(elapsed, kWindowUs - kLeadUs) + kLeadUs) * rate_bps / 8'000'000;
}

std::uint64_t WtCapacityTrain::used() const noexcept { return train_sat_add(probe_framed_bytes, media_framed_bytes); }

std::uint64_t WtCapacityTrain::headroom_at(Instant t) const noexcept { return train_sat_sub(allowed_at(t), used()); }

// A burst may carry 10 ms worth of the rate, 10,000 bytes at 8,000,000 bit/s.
std::uint64_t WtCapacityTrain::burst_room() const noexcept { return train_sat_sub(rate_bps / 800, burst_bytes); }

std::optional<std::uint64_t> WtCapacityTrain::marker_len_with_cap(Instant now, std::uint64_t cap,
                                                                  std::uint64_t overhead) const {
  if (now < next_marker_at) return std::nullopt;
  if (now + kGuard > deadline || markers.size() >= kMaxMarkers) return std::nullopt;
  const std::uint64_t headroom = train_sat_sub(headroom_at(now), overhead);
  const std::uint64_t room = train_sat_sub(burst_room(), overhead);
  if (burst_markers >= 2 || headroom < kMinMarker || room < kMinMarker) return std::nullopt;
  return std::min({train_sat_add(cap, 5), headroom, room});
}

void WtCapacityTrain::note_marker(std::uint64_t bytes, Instant write_began, Instant now) {
  // Must come before next_marker_at moves below, since the first offset records when this marker
  // was due.
  markers.push_back(MarkerTiming{offset_us(started_at, next_marker_at), offset_us(started_at, write_began),
                                 offset_us(started_at, now)});
  probe_framed_bytes = train_sat_add(probe_framed_bytes, bytes);
  uncovered_media_bytes = 0;
  burst_bytes = train_sat_add(burst_bytes, bytes);
  marker_count = static_cast<std::uint16_t>(marker_count + 1);
  burst_markers = static_cast<std::uint8_t>(burst_markers + 1);
  // A burst's first marker may be followed by a second at once; after the second, or with under 19
  // bytes left, the next waits 5 ms.
  if (burst_markers <= 1 && headroom_at(now) >= kMinMarker && burst_room() >= kMinMarker) {
    next_marker_at = now;
  } else {
    next_marker_at = now + kBurstGap;
    burst_bytes = 0;
    burst_markers = 0;
  }
}

void WtCapacityTrain::interrupt(std::string_view reason, Instant now) {
  stopped = true;
  // The first reason stands, though a further call still moves the deadline.
  if (!stop_reason) stop_reason = reason;
  deadline = now;
}

void WtCapacityTrain::add_media(std::uint64_t bytes, Instant now) noexcept {
  media_framed_bytes = train_sat_add(media_framed_bytes, bytes);
  uncovered_media_bytes = train_sat_add(uncovered_media_bytes, bytes);
  burst_bytes = train_sat_add(burst_bytes, bytes);
  // Only a marker's note closed a burst, so a frame larger than the burst
  // left no room for any marker until the window's end.
  if (burst_room() < kMinMarker) {
    // Media may push the next marker back but never bring it forward.
    next_marker_at = std::max(next_marker_at, now + kBurstGap);
    burst_bytes = 0;
    burst_markers = 0;
  }
}

}  // namespace tavric_host::capacity_lane
