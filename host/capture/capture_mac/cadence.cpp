/*
 * Computes frame intervals and encoder cadence hints in microseconds from bitrate, picture size,
 * frame-rate caps and pushback. An empty optional means that no interval is imposed, which differs
 * from an interval of zero. The functions hold no state: a core interval is chosen first, may then
 * be stretched by pushback, and can feed the hint functions as the allowed or intended cadence.
 */
#include "host/capture/capture_mac/cadence.h"

#include <algorithm>
#include <limits>

namespace tavric_host::capture_mac::cadence {
namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
constexpr std::uint32_t kDefaultFps = 60;
constexpr std::uint32_t kMaxFps = 120;

// Capping at the maximum keeps a huge interval from wrapping to a small product, which would make
// its frames look too small to carry an update.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

// The clamp to 1 to 5 fps bounds the result to 200'000 to 1'000'000 µs; a bitrate of 0 gives the
// full second.
std::uint64_t hint_slowest_us(std::uint32_t bitrate) {
  const std::uint32_t fps = std::clamp<std::uint32_t>(bitrate / VT_LL_BITS_PER_HINTED_FRAME, 1, 5);
  return kSecondUs / fps;
}

// Takes the shorter of two intervals, so the less restrictive one wins. The 1.0 floor limits the
// reference interval to one second. With 250'000 µs by reference and 500'000 µs sustained, the
// guard is 250'000.
std::optional<std::uint64_t> low_rate_guard_us(std::uint32_t bitrate, std::uint64_t pixels) {
  if (bitrate == 0 || pixels == 0 || bitrate >= LOW_RATE_GUARD_BELOW_BPS) return std::nullopt;
  const double bps = bitrate;
  const double reference = 1e6 / std::max(bps / (static_cast<double>(pixels) * REFERENCE_BPP), 1.0);
  const double sustained = 1e6 * VT_LL_BITS_PER_HINTED_FRAME / bps;
  return static_cast<std::uint64_t>(std::min(reference, sustained));
}

// The longer interval is the stricter: 33'333 and 50'000 give 50'000. An empty side imposes
// nothing.
std::optional<std::uint64_t> stricter(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

std::optional<std::uint64_t> hint_interval_us(std::optional<std::uint64_t> allowed,
                                              std::optional<std::uint64_t> since_last, std::uint32_t bitrate,
                                              std::optional<std::uint64_t> intended) {
  const std::uint64_t slowest = hint_slowest_us(bitrate);
  if (bitrate > 0 && bitrate < LOW_RATE_GUARD_BELOW_BPS) {
    // A 1 to 3 fps hint would enlarge frames and sustain byte debt; keep the
    // planned cadence above the 15 fps floor.
    return std::max(allowed.value_or(LOW_RATE_HINT_FLOOR_UNPLANNED_US), LOW_RATE_HINT_FLOOR_US);
  }
  // A pause keeps the intended cadence when its frames still carry an update,
  // so a fast link is not told to budget huge frames.
  const bool intended_carries =
      intended && saturating_mul(*intended, bitrate) >= std::uint64_t{VT_LL_BITS_PER_HINTED_FRAME} * kSecondUs;
  const std::uint64_t pause = intended_carries ? *intended : slowest;
  const std::uint64_t gap = since_last.value_or(0);
  // The gap can lengthen the planned interval only up to `pause`: 33'333 allowed, a 500'000 gap
  // and a 200'000 pause give 200'000.
  if (allowed) return std::max(*allowed, std::min(gap, pause));
  if (gap >= slowest) return pause;
  return std::nullopt;
}

std::optional<std::uint64_t> native_hint_interval_us(std::optional<std::uint64_t> allowed,
                                                     std::optional<std::uint64_t> since_last, std::uint32_t bitrate,
                                                     std::optional<std::uint64_t> intended, bool bounded_h264_sender) {
  // Returns the plan as it is, even when empty, bypassing the low-rate floor.
  if (bounded_h264_sender && bitrate > 0 && bitrate < LOW_RATE_GUARD_BELOW_BPS) return allowed;
  return hint_interval_us(allowed, since_last, bitrate, intended);
}

// A cap of 0 means the default 60 fps, about 16.67 ms; 240 is limited to 120, about 8.33 ms.
std::chrono::nanoseconds estimated_frame_interval(std::uint32_t fps_cap) {
  const std::uint32_t fps = fps_cap == 0 ? kDefaultFps : std::min(fps_cap, kMaxFps);
  return std::chrono::nanoseconds(std::chrono::seconds(1)) / fps;
}

std::optional<std::uint64_t> base_interval_core(bool request, const IntervalInputs& in) {
  if (in.av1_owns_wire) return std::nullopt;
  const auto guard = in.game_mode ? std::nullopt : low_rate_guard_us(in.allocation_bps, in.coded_pixels);
  // A request bypasses the rung interval but not the low-rate guard.
  if (request) return guard;
  return stricter(in.rung_interval_us, guard);
}

std::optional<std::uint64_t> interval_with_pushback(std::optional<std::uint64_t> unpushed,
                                                    const native_source_admission::pushback::Pushback& pushback,
                                                    std::uint32_t fps_cap) {
  if (!pushback.drop_interval()) return unpushed;
  std::chrono::nanoseconds base = estimated_frame_interval(fps_cap);
  if (unpushed) {
    // Converting to nanoseconds multiplies by 1000, so larger values are cut first to avoid
    // overflow.
    constexpr auto kMaxUs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000);
    base = std::chrono::microseconds(static_cast<std::int64_t>(std::min(*unpushed, kMaxUs)));
  }
  const auto stretched = pushback.interval(base);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(stretched).count();
  // The result is at least 1 µs, never zero or negative.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(us, 0)), 1);
}

std::uint64_t intended_cadence_interval(std::optional<std::uint64_t> core_without_request, std::uint32_t fps_cap) {
  if (core_without_request) return *core_without_request;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(estimated_frame_interval(fps_cap)).count());
}

}  // namespace tavric_host::capture_mac::cadence
