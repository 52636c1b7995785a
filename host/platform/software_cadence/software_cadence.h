// When the AV1 tier drops to a low frame rate: a frame whose changed share is
// small, with no user input for a while and no dense run of damage before
// it, is encoded at `low_change_fps` instead of the tier's rate.
//
//   const auto cadence = software_cadence::Cadence::from_env();
//   const std::uint64_t interval =
//       cadence.interval_us(share_permille, fps, last_input_us, now_us, recent_damage_us);
//
// The user's last input time is the input path's (`input_dispatch::LAST_INPUT_US`);
// whoever builds the AV1 worker hands its reading in, 0 before any input.
//
// The numeric switches of the software encoder path are read with
// `env_u32`: white space at both ends is ignored, one leading "+" is allowed,
// and anything else that is not a decimal u32 (empty, a sign alone, a
// letter, a value past 4,294,967,295, text that is not UTF-8) gives the
// default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tavric_host::software_cadence {

// A decimal u32 with at most one leading "+"; none for anything else.
// `trim`: white space at both ends is ignored first.
std::optional<std::uint32_t> parse_u32(std::string_view text, bool trim);
// The switch `name` read now, as above; `fallback` when unset or not a number.
std::uint32_t env_u32(std::string_view name, std::uint32_t fallback);

struct Cadence {
  // TAVRIC_SW_LOW_CHANGE_FPS (5; 0 turns the low rate off).
  std::uint32_t low_change_fps = 5;
  // TAVRIC_SW_LOW_CHANGE_PCT (5, at most 100): below this share a frame is
  // nearly still.
  std::uint32_t low_change_pct = 5;
  // TAVRIC_SW_INPUT_QUIET_MS (500), in µs: how long after the last input the
  // low rate may apply.
  std::uint64_t input_quiet_us = 500'000;

  // Read when an AV1 worker's adapter is built.
  static Cadence from_env();

  // Whether a frame with `share_permille` changed is nearly still at the
  // tier's rate `fps`, given the last input time (0: none yet) and now.
  bool nearly_still(std::uint32_t share_permille, std::uint32_t fps, std::uint64_t last_input_us,
                    std::uint64_t now_us) const;
  // The frame interval in µs at the tier's rate `fps` (at least 1): the low
  // rate's for a nearly still frame unless the damage history (capture
  // times of recently damaged frames) holds more than one entry within two
  // frame intervals of now or more than two within four.
  std::uint64_t interval_us(std::uint32_t share_permille, std::uint32_t fps, std::uint64_t last_input_us,
                            std::uint64_t now_us, std::span<const std::uint64_t> damage_us) const;
};

}  // namespace tavric_host::software_cadence
