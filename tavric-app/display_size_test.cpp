#include "tavric-app/display_size.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "host/capture/capture_mac/zero_copy_base_run.h"

namespace tavric_app {
namespace {

using ::platform::env::Value;

TEST(DisplaySize, ReadsWidthByHeightAndRefusesAnythingElse) {
  struct Case {
    std::optional<std::string> value;
    std::optional<DisplaySize> want;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, DisplaySize{640, 352}},
      {"", DisplaySize{640, 352}},
      {"1920x1080", DisplaySize{1920, 1080}},
      {"16x8192", DisplaySize{16, 8192}},
      {"640X352", std::nullopt},
      {"15x100", std::nullopt},
      {"100x8193", std::nullopt},
      {"1920x", std::nullopt},
      {"x1080", std::nullopt},
      {"1920x1080x2", std::nullopt},
      {" 1920x1080", std::nullopt},
      {"+1920x1080", std::nullopt},
      {"4294967312x16", std::nullopt},
      {"1920", std::nullopt},
      {std::string("1920x10\xff", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = display_size_from(Value::of(c.value));
    const std::string shown = c.value.value_or("(unset)");
    if (c.want) {
      ASSERT_TRUE(got) << shown << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_TRUE(got.error().starts_with("TAVRIC_SCRIPTED_DISPLAY must be WIDTHxHEIGHT")) << got.error();
    }
  }
}

// A real X display refreshes as often as the capture streams may deliver,
// so an animation reaches the viewer at the streams' rate; held to the
// scripted picture's 30, every other picture of a 60 fps animation was lost.
TEST(DisplaySize, AnXDisplayRefreshesAsOftenAsTheStreamsMayDeliver) {
  EXPECT_EQ(::tavric_host::capture_mac::zc_base_run::STREAM_FPS, 60u);
  EXPECT_EQ(display_fps(true), ::tavric_host::capture_mac::zc_base_run::STREAM_FPS);
  EXPECT_EQ(display_fps(false), kScriptedDisplayFps);
  EXPECT_EQ(kScriptedDisplayFps, 30u);
  EXPECT_EQ(display_fps(false, 60), 60u);
  EXPECT_EQ(display_fps(true, 12), ::tavric_host::capture_mac::zc_base_run::STREAM_FPS);
}

TEST(DisplaySize, ScriptedRateIsAWholeRateUpToTheStreams) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint32_t> want;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, 30u},
      {"", 30u},
      {"60", 60u},
      {"1", 1u},
      {"030", 30u},
      {"0", std::nullopt},
      {"61", std::nullopt},
      {"-5", std::nullopt},
      {"60 ", std::nullopt},
      {"1e2", std::nullopt},
      {"0060", std::nullopt},
      {"4294967356", std::nullopt},
      {std::string("6\xff", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = scripted_fps_from(Value::of(c.value));
    const std::string shown = c.value.value_or("(unset)");
    if (c.want) {
      ASSERT_TRUE(got) << shown << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_TRUE(got.error().starts_with("TAVRIC_SCRIPTED_FPS must be a whole number")) << got.error();
    }
  }
}

TEST(DisplaySize, ScriptedMotionIsAWholeNumberOfFramesOrForEver) {
  struct Case {
    std::optional<std::string> value;
    bool refused;
    std::optional<std::uint64_t> want;  // none: moves for ever
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"", false, std::nullopt},
      {"1", false, 1u},
      {"90", false, 90u},
      {"1000000", false, 1'000'000u},
      {"0", true, std::nullopt},
      {"1000001", true, std::nullopt},
      {"18446744073709551617", true, std::nullopt},
      {"-1", true, std::nullopt},
      {" 90", true, std::nullopt},
      {"90s", true, std::nullopt},
      {std::string("9\xff", 2), true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = scripted_motion_from(Value::of(c.value));
    const std::string shown = c.value.value_or("(unset)");
    if (c.refused) {
      ASSERT_FALSE(got) << shown;
      EXPECT_TRUE(got.error().starts_with("TAVRIC_TEST_SCRIPTED_MOTION_FRAMES must be a whole number")) << got.error();
    } else {
      ASSERT_TRUE(got) << shown << ": " << got.error();
      EXPECT_EQ(*got, c.want) << shown;
    }
  }
}

// The still picture's changes: one frame in every P once the motion ends,
// every other frame of the stretch unchanged.
TEST(ScriptedStill, ChangesOneFrameInEveryPeriodOnceStill) {
  EXPECT_EQ(scripted_still_periods(150, std::nullopt),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{150, UINT64_MAX}}));
  const auto periods = scripted_still_periods(150, 90);
  ASSERT_EQ(periods.size(), kMostScriptedStillChanges + 1);
  EXPECT_EQ(periods[0], (std::pair<std::uint64_t, std::uint64_t>{150, 240}));
  EXPECT_EQ(periods[1], (std::pair<std::uint64_t, std::uint64_t>{241, 330}));
  EXPECT_EQ(periods.back().second, UINT64_MAX);
  const auto still = [&](std::uint64_t frame) {
    return std::ranges::any_of(periods, [&](const auto& p) { return frame >= p.first && frame < p.second; });
  };
  for (std::uint64_t frame = 150; frame < 150 + 90 * 5; ++frame) {
    EXPECT_EQ(still(frame), frame == 150 || (frame - 150) % 90 != 0) << frame;
  }
  EXPECT_FALSE(still(149));
  // The switch reads as the motion frames do, from 2 up.
  EXPECT_EQ(scripted_still_change_from(Value::of(std::nullopt)).value(), std::nullopt);
  EXPECT_EQ(scripted_still_change_from(Value::of("90")).value(), 90u);
  for (const char* bad : {"1", "0", "x", "1000001"}) {
    const auto got = scripted_still_change_from(Value::of(bad));
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(
        got.error().starts_with("TAVRIC_TEST_SCRIPTED_STILL_CHANGE_FRAMES must be a whole number of frames from 2"))
        << got.error();
  }
}

}  // namespace
}  // namespace tavric_app
