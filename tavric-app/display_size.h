// The size of the scripted display this build serves: 640 × 352 unless
// `TAVRIC_SCRIPTED_DISPLAY` gives WIDTHxHEIGHT (for example "1920x1080", as a
// benchmark runs it). The capture path codes it at that size, every row of
// it: the encoders pad to their blocks and crop in the stream (1920 × 1080 is
// shown as 1920 × 1080).
//
//   auto size = display_size_from(::platform::env::read("TAVRIC_SCRIPTED_DISPLAY"));
//   if (!size) fail(size.error());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"

namespace tavric_app {

struct DisplaySize {
  std::uint32_t width = 640;
  std::uint32_t height = 352;

  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

inline constexpr std::uint32_t kMinDisplaySide = 16;
inline constexpr std::uint32_t kMaxDisplaySide = 8192;

// The default when unset or empty; an error sentence for anything but two
// decimal sides from 16 to 8192 joined by one "x".
std::expected<DisplaySize, std::string> display_size_from(const ::platform::env::Value& value);

// The scripted display shows its bar picture at 30 frames a second unless
// `TAVRIC_SCRIPTED_FPS` gives another whole rate from 1 up to the capture
// streams' 60 (a benchmark's 1080p60 runs).
inline constexpr std::uint32_t kScriptedDisplayFps = 30;

// The default when unset or empty; an error sentence for anything else.
std::expected<std::uint32_t, std::string> scripted_fps_from(const ::platform::env::Value& value);

// For tests: `TAVRIC_TEST_SCRIPTED_MOTION_FRAMES` makes the scripted picture
// move for that many frames of each stream (a whole number from 1 to
// kMostScriptedMotionFrames) and then hold still, so a test can let a moving
// stream go quiet and count what arrived. Nothing (moving for ever) when unset
// or empty; an error sentence for anything else.
inline constexpr std::uint64_t kMostScriptedMotionFrames = 1'000'000;
std::expected<std::optional<std::uint64_t>, std::string> scripted_motion_from(const ::platform::env::Value& value);

// For tests: `TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES`, beside the motion
// frames, makes the still picture change in one frame of every that many (a
// whole number from 2 to kMostScriptedMotionFrames), so a test on a still
// screen gets a change now and then. Nothing when unset or empty; an error
// sentence for anything else.
std::expected<std::optional<std::uint64_t>, std::string> scripted_still_change_from(
    const ::platform::env::Value& value);

// The frames [begin, end) of each stream that show no change: all from
// `motion` on, or, with `every`, all but one of every `every` frames from
// there (the changed frame is motion + k × every, k ≥ 1), for the first
// kMostScriptedStillChanges changes and then all.
inline constexpr std::uint64_t kMostScriptedStillChanges = 4096;
std::vector<std::pair<std::uint64_t, std::uint64_t>> scripted_still_periods(std::uint64_t motion,
                                                                            std::optional<std::uint64_t> every);

// How often the served display refreshes (the stand-in's frame clock, and
// what the viewer is told): a real X display as often as the capture streams
// may deliver, the scripted picture at `scripted_fps`.
std::uint32_t display_fps(bool x_display, std::uint32_t scripted_fps = kScriptedDisplayFps);

}  // namespace tavric_app
