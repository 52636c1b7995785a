// Sustained motion: a run of frames with a large changed area and no user
// input. While it lasts, the SVT-AV1 submission path may run the encoder at
// a quicker preset (`Config::preset`).
//
// A frame counts as motion when its changed share reaches `min_permille`.
// Motion frames no more than `gap_us` apart form a run; once a run has
// lasted `enter_us`, and no input came in the last `quiet_us`, motion is
// active. Active motion survives frames below the threshold for under
// `leave_us` and ends at once on a new user input.
//
//   motion_preset::MotionPreset motion(motion_preset::Config::from_env());
//   const bool quick = motion.update(share_permille, capture_us, last_input_us);
//
// One `MotionPreset` per encoder back end; only its submission path updates
// it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tavric_host::motion_preset {

struct Config {
  std::uint64_t enter_us = 2'000'000;  // TAVRIC_SW_MOTION_ENTER_MS
  std::uint64_t leave_us = 1'000'000;  // TAVRIC_SW_MOTION_LEAVE_MS
  std::uint64_t gap_us = 150'000;      // TAVRIC_SW_MOTION_GAP_MS
  std::uint64_t quiet_us = 500'000;    // TAVRIC_SW_MOTION_INPUT_QUIET_MS
  // TAVRIC_SW_MOTION_PRESET: the preset for sustained motion; an encoder
  // switches only when its creation preset is above 10 and below it, so 0
  // turns the feature off.
  std::uint32_t preset = 0;
  std::uint32_t min_permille = 100;  // TAVRIC_SW_MOTION_MIN_PCT (10 %, at most 100 %) × 10

  // Read when an AV1 worker builds its encoder back end.
  static Config from_env();
};

class MotionPreset {
 public:
  explicit MotionPreset(Config config = {}) : config_(config) {}

  // One submitted frame: its changed share in per mille, its capture time
  // and the last user input's time (0: none yet). True while sustained
  // motion is active.
  bool update(std::uint32_t share_permille, std::uint64_t capture_us, std::uint64_t last_input_us);

  bool active() const;
  // The answer of the last update.
  bool motion_now() const;
  const Config& config() const noexcept { return config_; }

 private:
  const Config config_;
  mutable std::mutex mu_;
  bool run_ = false;
  std::uint64_t run_start_us_ = 0;
  std::optional<std::uint64_t> last_motion_us_;
  std::optional<std::uint64_t> last_input_us_;
  bool active_ = false;
  bool motion_now_ = false;
};

}  // namespace tavric_host::motion_preset
