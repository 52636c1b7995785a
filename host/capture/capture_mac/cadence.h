// When the zero-copy sink may hand a frame to VideoToolbox (the submit
// interval) and what frame interval the low-latency engine is told to expect
// (the cadence hint).
//
// Both rest on one measured property of VideoToolbox's low-latency rate
// control: it emits a still-screen update only while bitrate ÷ hinted frame
// rate is at least about VT_LL_BITS_PER_HINTED_FRAME; below that it drops
// frames, while a hint much slower than the real cadence makes every frame
// larger and overshoots the budget. Below LOW_RATE_GUARD_BELOW_BPS the engine
// sustains fewer than about three hinted frames a second, so every submission
// there is guarded.
//
// The functions here are pure: the sink gathers its neighbours' answers (rung
// cadence, allocation, pushback, frame-rate cap) and these combine them.
// Intervals are microseconds; an absent interval means no throttle.
//
//   auto guard = cadence::low_rate_guard_us(allocation_bps, coded_w * coded_h);
//   auto interval = cadence::stricter(rung_interval, guard);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "host/policy/native_source_admission/pushback.h"

namespace tavric_host::capture_mac::cadence {

inline constexpr std::uint32_t VT_LL_BITS_PER_HINTED_FRAME = 320'000;
inline constexpr std::uint32_t LOW_RATE_GUARD_BELOW_BPS = 1'000'000;
// 15 fps: the hint floor for a planned interval below the guard.
inline constexpr std::uint64_t LOW_RATE_HINT_FLOOR_US = 66'667;
// 5 fps: the hint below the guard when nothing is planned.
inline constexpr std::uint64_t LOW_RATE_HINT_FLOOR_UNPLANNED_US = 200'000;
// One frame per this many bits per pixel of budget, at least 1 fps.
inline constexpr double REFERENCE_BPP = 0.045;

// The slowest hint (1 to 5 fps) the engine is given for a frame after a gap;
// 1 s at bitrate 0.
std::uint64_t hint_slowest_us(std::uint32_t bitrate);

// The minimum interval at very low rates: the reference cadence, shortened
// only as far as the engine still gets its bits per frame.
std::optional<std::uint64_t> low_rate_guard_us(std::uint32_t bitrate, std::uint64_t pixels);

// The longer of two intervals, or whichever exists.
std::optional<std::uint64_t> stricter(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b);

// The hint for the next frame: `allowed` is admission's interval, `since_last`
// the time since the previous submission, `intended` the intended cadence.
std::optional<std::uint64_t> hint_interval_us(std::optional<std::uint64_t> allowed,
                                              std::optional<std::uint64_t> since_last, std::uint32_t bitrate,
                                              std::optional<std::uint64_t> intended);

// As `hint_interval_us`, except that a bounded H.264 primary sender below the
// guard keeps admission's interval unchanged: work and byte admission already
// bound it, and a floor hint would only enlarge its delta bursts.
std::optional<std::uint64_t> native_hint_interval_us(std::optional<std::uint64_t> allowed,
                                                     std::optional<std::uint64_t> since_last, std::uint32_t bitrate,
                                                     std::optional<std::uint64_t> intended, bool bounded_h264_sender);

// One second ÷ the frame-rate cap (60 fps without a cap, at most 120 fps).
std::chrono::nanoseconds estimated_frame_interval(std::uint32_t fps_cap);

// What the sink knows when it computes the interval before pushback.
struct IntervalInputs {
  bool av1_owns_wire = false;  // the AV1 tier has its own cadence
  bool game_mode = false;      // game mode sheds resolution, not frames
  std::uint32_t allocation_bps = 0;
  std::uint64_t coded_pixels = 0;
  // The rung's cadence for this caller (encoder or capture path).
  std::optional<std::uint64_t> rung_interval_us;
};

// The interval before pushback. Key and recovery requests (`request`) bypass
// the rung's cadence, never the low-rate guard.
std::optional<std::uint64_t> base_interval_core(bool request, const IntervalInputs& in);

// Stretches the interval by the native pushback; with no interval the
// estimated frame interval of the cap is stretched instead, so pushback
// applies to requests too. Whole microseconds, at least 1.
std::optional<std::uint64_t> interval_with_pushback(std::optional<std::uint64_t> unpushed,
                                                    const native_source_admission::pushback::Pushback& pushback,
                                                    std::uint32_t fps_cap);

// The intended cadence quoted to source-work reservations and used as the
// hint of a session without low latency: the core interval without request,
// else the estimated frame interval of the cap.
std::uint64_t intended_cadence_interval(std::optional<std::uint64_t> core_without_request, std::uint32_t fps_cap);

}  // namespace tavric_host::capture_mac::cadence
