#include "host/platform/software_cadence/software_cadence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace tavric_host::software_cadence {
namespace {

using platform::env::ScopedVar;

TEST(SoftwareCadenceSwitches, NumbersAreReadTrimmedWithOnePlusAndAnythingElseIsTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 42},
                                         {"7", 7},
                                         {" 7 ", 7},
                                         {"\t7\n", 7},
                                         {"+7", 7},
                                         {"++7", 42},
                                         {"+", 42},
                                         {"", 42},
                                         {"  ", 42},
                                         {"-1", 42},
                                         {"abc", 42},
                                         {"7x", 42},
                                         {"7 7", 42},
                                         {"4294967295", 4'294'967'295u},
                                         {"4294967296", 42},
                                         {"99999999999999999999", 42},
                                         {std::string("\xff\xfe", 2), 42}}) {
    ScopedVar v("TAVRIC_SW_LOW_CHANGE_FPS", c.value);
    EXPECT_EQ(env_u32("TAVRIC_SW_LOW_CHANGE_FPS", 42), c.expected) << (c.value ? *c.value : "(unset)");
  }
}

TEST(SoftwareCadenceSwitches, CadenceReadsItsSwitchesAndCapsThePercentage) {
  {
    const Cadence d = Cadence::from_env();
    EXPECT_EQ(d.low_change_fps, 5u);
    EXPECT_EQ(d.low_change_pct, 5u);
    EXPECT_EQ(d.input_quiet_us, 500'000u);
  }
  ScopedVar fps("TAVRIC_SW_LOW_CHANGE_FPS", " 2 ");
  ScopedVar pct("TAVRIC_SW_LOW_CHANGE_PCT", "250");
  ScopedVar quiet("TAVRIC_SW_INPUT_QUIET_MS", "+1500");
  const Cadence c = Cadence::from_env();
  EXPECT_EQ(c.low_change_fps, 2u);
  EXPECT_EQ(c.low_change_pct, 100u);
  EXPECT_EQ(c.input_quiet_us, 1'500'000u);
}

constexpr std::uint64_t kNow = 50'000'000;

TEST(SoftwareCadenceInterval, LowRateOnlyForNearlyStillFramesAfterInputQuiet) {
  const Cadence c;  // 5 fps below 5 %, 500 ms after input
  struct Case {
    const char* what;
    std::uint32_t share_permille;
    std::uint32_t fps;
    std::uint64_t last_input_us;
    std::uint64_t expected;
  };
  for (const Case& k : std::vector<Case>{
           {"4 % 600 ms after input", 40, 30, kNow - 600'000, 200'000},
           {"5 % is not nearly still", 50, 30, kNow - 600'000, 33'333},
           {"4 % 400 ms after input", 40, 30, kNow - 400'000, 33'333},
           {"4 % exactly 500 ms after input", 40, 30, kNow - 500'000, 200'000},
           {"no input yet", 40, 30, 0, 200'000},
           {"input stamped after now", 40, 30, kNow + 1, 33'333},
           {"tier already at the low rate", 0, 5, 0, 200'000},
           {"tier below the low rate", 0, 3, 0, 333'333},
           {"no tier rate counts as 1 fps", 0, 0, 0, 1'000'000},
       }) {
    EXPECT_EQ(c.interval_us(k.share_permille, k.fps, k.last_input_us, kNow, {}), k.expected) << k.what;
  }
  Cadence off;
  off.low_change_fps = 0;
  EXPECT_EQ(off.interval_us(0, 30, 0, kNow, {}), 33'333u);
}

TEST(SoftwareCadenceInterval, DenseRecentDamageKeepsTheTierRate) {
  const Cadence c;
  const std::uint64_t frame = 33'333;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> damage;
    std::uint64_t expected;
  };
  for (const Case& k : std::vector<Case>{
           {"none", {}, 200'000},
           {"one within two frames", {kNow - 10}, 200'000},
           {"two within two frames", {kNow - 10, kNow - frame}, frame},
           {"two within four, not two", {kNow - 10, kNow - 3 * frame}, 200'000},
           {"three within four frames", {kNow - 10, kNow - 3 * frame, kNow - 3 * frame - 5}, frame},
           {"three older than four frames", {kNow - 5 * frame, kNow - 6 * frame, kNow - 7 * frame}, 200'000},
       }) {
    EXPECT_EQ(c.interval_us(10, 30, 0, kNow, k.damage), k.expected) << k.what;
  }
}

}  // namespace
}  // namespace tavric_host::software_cadence
