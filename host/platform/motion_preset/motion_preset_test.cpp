#include "host/platform/motion_preset/motion_preset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::motion_preset {
namespace {

using platform::env::ScopedVar;

constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kT0 = 100'000 * kMs;
constexpr std::uint32_t kFull = 1000;

TEST(MotionPresetConfig, SwitchesAreReadTrimmedCappedOrDefaulted) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::uint64_t Config::*field64;
    std::uint32_t Config::*field32;
    std::uint64_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {"TAVRIC_SW_MOTION_MIN_PCT", "250", nullptr, &Config::min_permille, 1000},
           {"TAVRIC_SW_MOTION_MIN_PCT", "0", nullptr, &Config::min_permille, 0},
           {"TAVRIC_SW_MOTION_MIN_PCT", std::nullopt, nullptr, &Config::min_permille, 100},
           {"TAVRIC_SW_MOTION_PRESET", " 7 ", nullptr, &Config::preset, 7},
           {"TAVRIC_SW_MOTION_PRESET", "abc", nullptr, &Config::preset, 0},
           {"TAVRIC_SW_MOTION_ENTER_MS", "+300", &Config::enter_us, nullptr, 300 * kMs},
           {"TAVRIC_SW_MOTION_ENTER_MS", "-1", &Config::enter_us, nullptr, 2000 * kMs},
           {"TAVRIC_SW_MOTION_LEAVE_MS", "250", &Config::leave_us, nullptr, 250 * kMs},
           {"TAVRIC_SW_MOTION_GAP_MS", "4294967295", &Config::gap_us, nullptr, 4'294'967'295ull * kMs},
           {"TAVRIC_SW_MOTION_INPUT_QUIET_MS", "", &Config::quiet_us, nullptr, 500 * kMs},
       }) {
    ScopedVar v(c.name, c.value);
    const Config config = Config::from_env();
    const std::uint64_t got = c.field64 ? config.*(c.field64) : config.*(c.field32);
    EXPECT_EQ(got, c.expected) << c.name << "=" << (c.value ? *c.value : "(unset)");
  }
}

// Full-screen changes every 100 ms from kT0 up to `until` (inclusive); the
// answer of the last one.
bool full_changes(MotionPreset& m, std::uint64_t from, std::uint64_t until, std::uint64_t input = 0) {
  bool answer = false;
  for (std::uint64_t t = from; t <= until; t += 100 * kMs) answer = m.update(kFull, t, input);
  return answer;
}

TEST(MotionPreset, FullScreenChangesBecomeMotionTwoSecondsIntoTheRun) {
  MotionPreset m;
  EXPECT_FALSE(full_changes(m, kT0, kT0 + 1900 * kMs));
  EXPECT_TRUE(m.update(kFull, kT0 + 2000 * kMs, 0));
  EXPECT_TRUE(m.active());
}

TEST(MotionPreset, InputInTheLastHalfSecondHoldsMotionOff) {
  MotionPreset m;
  const std::uint64_t input = kT0 + 1600 * kMs;
  EXPECT_FALSE(full_changes(m, kT0, kT0 + 2000 * kMs, input));  // 400 ms after input
  EXPECT_TRUE(m.update(kFull, kT0 + 2100 * kMs, input));        // 500 ms after it
}

TEST(MotionPreset, APauseOfTwoHundredMillisecondsStartsANewRun) {
  MotionPreset m;
  full_changes(m, kT0, kT0 + 1000 * kMs);
  // 200 ms without a motion frame: the run starts again at 1200 ms.
  EXPECT_FALSE(full_changes(m, kT0 + 1200 * kMs, kT0 + 3100 * kMs));
  EXPECT_TRUE(m.update(kFull, kT0 + 3200 * kMs, 0));
}

TEST(MotionPreset, StillFramesInsideAnInactiveRunLeaveItRunning) {
  MotionPreset m;
  full_changes(m, kT0, kT0 + 1000 * kMs);
  EXPECT_FALSE(m.update(0, kT0 + 1050 * kMs, 0));
  EXPECT_TRUE(full_changes(m, kT0 + 1100 * kMs, kT0 + 2000 * kMs));
}

TEST(MotionPreset, ActiveMotionSurvivesStillFramesForUnderASecond) {
  MotionPreset m;
  full_changes(m, kT0, kT0 + 2000 * kMs);
  ASSERT_TRUE(m.active());
  EXPECT_TRUE(m.update(0, kT0 + 2999 * kMs, 0));
  EXPECT_FALSE(m.update(0, kT0 + 3000 * kMs, 0));
  EXPECT_FALSE(m.active());
  // Motion must build a whole run again.
  EXPECT_FALSE(m.update(kFull, kT0 + 3100 * kMs, 0));
}

TEST(MotionPreset, NewInputEndsActiveMotionAtOnce) {
  MotionPreset m;
  full_changes(m, kT0, kT0 + 2000 * kMs);
  ASSERT_TRUE(m.active());
  EXPECT_FALSE(m.update(kFull, kT0 + 2100 * kMs, kT0 + 2050 * kMs));
  EXPECT_FALSE(m.active());
  EXPECT_FALSE(m.motion_now());
  // The same input again is no new input; the run rebuilds from 2100 ms.
  EXPECT_FALSE(full_changes(m, kT0 + 2200 * kMs, kT0 + 4000 * kMs, kT0 + 2050 * kMs));
  EXPECT_TRUE(m.update(kFull, kT0 + 4100 * kMs, kT0 + 2050 * kMs));
}

TEST(MotionPreset, ThresholdDecidesWhatCountsAsMotion) {
  Config everything;
  everything.min_permille = 0;  // every frame is a motion frame
  MotionPreset all(everything);
  bool answer = false;
  for (std::uint64_t t = kT0; t <= kT0 + 2000 * kMs; t += 100 * kMs) answer = all.update(0, t, 0);
  EXPECT_TRUE(answer);

  Config only_full;
  only_full.min_permille = 1000;
  MotionPreset full(only_full);
  for (std::uint64_t t = kT0; t <= kT0 + 2000 * kMs; t += 100 * kMs) answer = full.update(999, t, 0);
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace tavric_host::motion_preset
