#include "host/platform/motion_preset/motion_preset.h"

#include <algorithm>
#include <string_view>

#include "host/platform/software_cadence/software_cadence.h"

namespace tavric_host::motion_preset {

namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }
std::uint64_t ms(std::string_view name, std::uint32_t fallback) {
  return std::uint64_t{software_cadence::env_u32(name, fallback)} * 1000;
}

}  // namespace

Config Config::from_env() {
  Config c;
  c.enter_us = ms("TAVRIC_SW_MOTION_ENTER_MS", 2000);
  c.leave_us = ms("TAVRIC_SW_MOTION_LEAVE_MS", 1000);
  c.gap_us = ms("TAVRIC_SW_MOTION_GAP_MS", 150);
  c.quiet_us = ms("TAVRIC_SW_MOTION_INPUT_QUIET_MS", 500);
  c.preset = software_cadence::env_u32("TAVRIC_SW_MOTION_PRESET", 0);
  c.min_permille = std::min<std::uint32_t>(software_cadence::env_u32("TAVRIC_SW_MOTION_MIN_PCT", 10), 100) * 10;
  return c;
}

bool MotionPreset::update(std::uint32_t share_permille, std::uint64_t capture_us, std::uint64_t last_input_us) {
  std::lock_guard lock(mu_);
  // A new user input ends active motion at once.
  if (last_input_us_ && active_ && *last_input_us_ != last_input_us) {
    active_ = false;
    run_ = false;
  }
  last_input_us_ = last_input_us;

  bool answer = false;
  if (share_permille < config_.min_permille) {
    if (!active_) {
      answer = false;  // a still frame inside a run that is not yet active leaves the run alone
    } else if (last_motion_us_ && since(capture_us, *last_motion_us_) < config_.leave_us) {
      answer = true;
    } else {
      active_ = false;
      run_ = false;
    }
  } else {
    std::uint64_t length = 0;
    if (run_ && last_motion_us_ && since(capture_us, *last_motion_us_) <= config_.gap_us) {
      length = since(capture_us, run_start_us_);
    } else {
      run_ = true;
      run_start_us_ = capture_us;
    }
    last_motion_us_ = capture_us;
    if (length < config_.enter_us || active_) {
      answer = active_;
    } else if (last_input_us != 0 && since(capture_us, last_input_us) < config_.quiet_us) {
      answer = false;  // recent input holds motion off
    } else {
      active_ = true;
      answer = true;
    }
  }
  motion_now_ = answer;
  return answer;
}

bool MotionPreset::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool MotionPreset::motion_now() const {
  std::lock_guard lock(mu_);
  return motion_now_;
}

}  // namespace tavric_host::motion_preset
