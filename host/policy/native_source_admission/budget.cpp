/*
 * Turns a Work's snapshot into admission limits. A quote settles the source rate r, then a window
 * rate w that pushback and the pacer may lower; r over one frame gives the quantum, and w over the
 * queue horizon gives the bytes that may wait. The checks run in a fixed order and the first that
 * fails names the outcome, so moving one changes which code callers see. The retarget limit
 * follows the same steps from the video allowance, and the last two functions pick the strongest
 * pushback.
 */
#include "host/policy/native_source_admission/budget.h"

#include <algorithm>

namespace tavric_host::native_source_admission {

using native_source_work::u128;
using native_source_work::pushback::Pushback;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {
constexpr Duration kPrimaryServiceAge = milliseconds(250);
}  // namespace

Budget Budget::source(Duration frame_interval) {
  return Budget{frame_interval, milliseconds(60), milliseconds(250), milliseconds(10), 6};
}

// Adding 7,999,999 before the division rounds up: 2,000,000 bit/s over 20 ms is exactly 5,000
// bytes, and 1 bit/s over 20 ms is 1. A negative duration is turned away first, because the
// unsigned cast would make it huge.
std::optional<std::uint64_t> bytes_over(std::uint64_t bps, Duration d) {
  if (d.count() < 0) return std::nullopt;
  const auto us = static_cast<u128>(std::chrono::duration_cast<microseconds>(d).count());
  const u128 bytes = (static_cast<u128>(bps) * us + 7'999'999) / 8'000'000;
  if (bytes > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::expected<Quote, AdmissionOutcome> Budget::quote_observed_capped(const native_source_work::Snapshot& s, Instant now,
                                                                     bool capped, std::uint64_t cap,
                                                                     std::optional<Instant> deadline) const {
  using O = AdmissionOutcome;
  if (frame_interval.count() <= 0 || queue_horizon.count() <= 0 || recheck.count() <= 0 || max_encodes == 0) {
    return std::unexpected(O::InvalidBudget);
  }
  if (s.closed) return std::unexpected(O::Closed);
  if (s.open_encodings >= max_encodes) return std::unexpected(O::TooManyEncodes);
  if (!s.source_service) return std::unexpected(O::MissingService);
  const auto& service = *s.source_service;
  // Without a deadline the quote is open from the start. Until a deadline passes, a capped quote
  // runs on the cap alone: the encoder rate is ignored, and so is the age of the service. A
  // service from the future is refused either way.
  const bool open = !deadline || now >= *deadline;
  std::uint64_t r = service.encoder_bps;
  if (capped) r = open ? std::min(service.encoder_bps, cap) : cap;
  if (service.observed_at > now) return std::unexpected(O::FromTheFuture);
  if (open && now - service.observed_at > max_service_age) return std::unexpected(O::Stale);
  // The pushback reduces the window rate only for a rate the encoder can take
  // (32 bits); the hold applies under any pushback.
  const bool hold = s.pushback.active();
  std::uint64_t w = std::min(r, service.pacer_bps);
  if (r <= UINT32_MAX && hold)
    w = std::min<std::uint64_t>(s.pushback.encoder_bps(static_cast<std::uint32_t>(r)), service.pacer_bps);
  // The hold needs an earlier admission to measure from, so the first frame passes under any
  // pushback.
  if (hold && s.last_admitted_at) {
    if (*s.last_admitted_at > now) return std::unexpected(O::FromTheFuture);
    if (now - *s.last_admitted_at < s.pushback.interval(frame_interval)) return std::unexpected(O::PushbackHold);
  }
  if (w == 0) return std::unexpected(O::ZeroRate);
  const auto frame_bytes = bytes_over(r, frame_interval);
  if (!frame_bytes) return std::unexpected(O::Overflow);
  // An interval below one microsecond counts as zero and yields 0 bytes; a frame must still cost
  // at least one.
  const std::uint64_t quantum = std::max<std::uint64_t>(1, *frame_bytes);
  const auto window = bytes_over(w, queue_horizon);
  if (!window) return std::unexpected(O::Overflow);
  // A queue exactly as large as the window passes.
  if (s.uncommitted > *window) return std::unexpected(O::QueueFull);
  // This is the window plus one quantum for each encode but one: 6 × 5,000 + 10,000 − 5,000 =
  // 35,000. max_encodes is at least 1 here, so the subtraction cannot wrap.
  const u128 ceiling = static_cast<u128>(max_encodes) * quantum + *window - quantum;
  if (ceiling > UINT64_MAX) return std::unexpected(O::Overflow);
  return Quote{quantum, static_cast<std::uint64_t>(ceiling)};
}

std::optional<std::uint64_t> Budget::discovery_retarget_limit(const native_source_work::Snapshot& s,
                                                              Instant now) const {
  if (!s.video_allowance || !s.source_service || s.closed) return std::nullopt;
  if (frame_interval.count() <= 0 || queue_horizon.count() <= 0 || max_encodes == 0) return std::nullopt;
  const auto& allowance = s.video_allowance->allowance;
  if (!allowance.current(now)) return std::nullopt;
  const auto& service = *s.source_service;
  if (service.observed_at > now || now - service.observed_at > max_service_age) return std::nullopt;
  const std::uint64_t a = s.video_allowance->current_video_ip_bps();
  const std::uint64_t r = std::min(service.encoder_bps, a);
  if (r == 0) return std::nullopt;
  const std::uint64_t reduced = s.pushback.reduce(r);
  const std::uint64_t w = std::min(reduced, service.pacer_bps);
  if (w == 0) return std::nullopt;
  const auto quantum = bytes_over(r, frame_interval);
  const auto window = bytes_over(w, queue_horizon);
  if (!quantum || !window) return std::nullopt;
  // The zero check above keeps max_encodes − 1 from wrapping.
  const u128 total = static_cast<u128>(max_encodes - 1) * *quantum + *window;
  if (total > UINT64_MAX) return std::nullopt;
  // What min(a, pacer) carries in 250 ms.
  const std::uint64_t quarter = (std::min(a, service.pacer_bps) + 31) / 32;
  return std::min(static_cast<std::uint64_t>(total), quarter);
}

Pushback reserved_pushback(const std::vector<native_source_work::Encoding>& encodings) {
  return native_source_work::pushback::strongest(encodings,
                                                 [](const native_source_work::Encoding& e) { return e.pushback(); });
}

Pushback primary_pushback(const std::vector<native_source_work::Work>& works, Instant now) {
  std::vector<Pushback> fresh;
  for (const auto& w : works) {
    // One snapshot serves the whole check, so the pushback kept comes from the same state as the
    // service judged fresh.
    const auto s = w.snapshot();
    if (!s.source_service || s.closed || s.source_service->observed_at > now ||
        now - s.source_service->observed_at > kPrimaryServiceAge) {
      continue;
    }
    fresh.push_back(s.pushback);
  }
  return native_source_work::pushback::strongest(fresh, [](const Pushback& p) { return p; });
}

}  // namespace tavric_host::native_source_admission
