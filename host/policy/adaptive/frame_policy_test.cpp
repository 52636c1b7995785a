// The desktop floor's bands, the H.264 target size, the eco frame rate and
// the BGRA box filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/desktop_floor.h"
#include "host/policy/adaptive/frame_size.h"

namespace tavric_host::adaptive {
namespace {

using BoolSwitch = platform::env::Switch<bool>;

// Instants start one hour past the clock's default value, so at(0) cannot be confused with a
// default-constructed instant. The cast turns fractional seconds such as 10.9 into the clock's own
// ticks.
FloorInstant at(double seconds) {
  return FloorInstant{} + std::chrono::hours(1) +
         std::chrono::duration_cast<FloorInstant::duration>(std::chrono::duration<double>(seconds));
}

// Band 0 is full size, 1 the logical size and 2 the floor, so a rising number is a fall in size.
// Each sequence feeds one FloorStability in time order and checks the band after every
// observation.
TEST(DesktopFloor, BandSequences) {
  struct Obs {
    double t;
    std::uint64_t rate;
    std::uint8_t band;
    bool hold = false;
  };
  struct Seq {
    const char* what;
    bool hysteresis;
    std::vector<Obs> obs;
  };
  // Waits count from the first observation that asks for the change. A fall first seen at 1 s is
  // refused at 10.9 s and taken at 11 s. An upgrade seen at 1 s is taken at 3 s, but the 1.5 s gap
  // between 1 and 2.5 restarts its count, moving it to 4.5 s. After the change at 1 s, hysteresis
  // blocks upgrades until 21 s; the 2 s count starts only then, so full size returns at 23 s and
  // not at 22 s.
  const std::vector<Seq> seqs = {
      {"the first observation decides", false, {{0, 2'000'000, 1}}},
      {"without hysteresis a fall is taken at once", false, {{0, 4'000'000, 0}, {1, 2'000'000, 1}}},
      {"with hysteresis a fall waits 10 s",
       true,
       {{0, 4'000'000, 0}, {1, 2'000'000, 0}, {10.9, 2'000'000, 0}, {11, 2'000'000, 1}}},
      {"below 1.5 Mbps a fall from full is at once", true, {{0, 4'000'000, 0}, {1, 1'000'000, 1}}},
      {"from logical, 500 kbps waits", true, {{0, 2'000'000, 1}, {1, 500'000, 1}, {11, 500'000, 2}}},
      {"from logical, 300 kbps is at once", true, {{0, 2'000'000, 1}, {1, 300'000, 2}}},
      {"an upgrade needs 2 s of 900 kbps",
       false,
       {{0, 500'000, 2}, {1, 1'000'000, 2}, {2, 1'000'000, 2}, {3, 1'000'000, 1}}},
      {"a gap over 1 s starts the upgrade over",
       false,
       {{0, 500'000, 2}, {1, 1'000'000, 2}, {2.5, 1'000'000, 2}, {3.5, 1'000'000, 2}, {4.5, 1'000'000, 1}}},
      {"to full needs 3.6 Mbps",
       false,
       {{0, 2'000'000, 1}, {1, 3'200'000, 1}, {2, 3'600'000, 1}, {3, 3'600'000, 1}, {4, 3'600'000, 0}}},
      {"with hysteresis no upgrade for 20 s after a change",
       true,
       {{0, 4'000'000, 0},
        {1, 1'000'000, 1},
        {2, 4'000'000, 1},
        {20, 4'000'000, 1},
        {21, 4'000'000, 1},
        {22, 4'000'000, 1},
        {23, 4'000'000, 0}}},
      {"unless the hold flag changed",
       true,
       {{0, 4'000'000, 0}, {1, 500'000, 2}, {2, 1'000'000, 2, true}, {3, 1'000'000, 2, true}, {4, 1'000'000, 1, true}}},
      {"no rate resets", false, {{0, 2'000'000, 1}, {1, 0, 0}, {2, 500'000, 2}}},
  };
  for (const Seq& seq : seqs) {
    BoolSwitch::ScopedOverride hysteresis(BAND_HYSTERESIS, seq.hysteresis);
    // The state lives for one sequence, so the first observation of each decides its band afresh.
    FloorStability stability;
    for (const Obs& o : seq.obs) {
      EXPECT_EQ(stability.observe(o.rate, at(o.t), o.hold), o.band) << seq.what << " at " << o.t;
    }
  }
}

TEST(DesktopFloor, SizesOfTheBands) {
  // With hysteresis off, the fall one second later is taken at once instead of after 10 s.
  BoolSwitch::ScopedOverride hysteresis(BAND_HYSTERESIS, false);
  FloorInput in{.source_id = 1,
                .src_w = 2880,
                .src_h = 1800,
                .logical = std::pair{1440u, 900u},
                .rate_bps = 2'000'000,
                .adaptive_active = true,
                .floor_enabled = true};
  DesktopFloorState state;
  // The logical height of 900 is brought down to a multiple of 16: 56 * 16 = 896. The width of
  // 1440 already is one.
  EXPECT_EQ(state.floor(in, at(0)), (std::pair{1440u, 896u}));
  in.rate_bps = 600'000;
  EXPECT_EQ(state.floor(in, at(1)), (std::pair{1280u, 800u}));
  EXPECT_EQ(band_label(state.band()), "floor");
  in.game_mode = true;  // not applicable: the source size
  EXPECT_EQ(state.floor(in, at(2)), std::nullopt);
  // Game mode also puts the band back to 0, so the earlier floor band does not survive the pause.
  EXPECT_EQ(state.band(), 0);
  in.game_mode = false;
  in.logical = std::pair{3000u, 900u};  // wider than the source: not usable
  EXPECT_EQ(state.floor(in, at(3)), std::nullopt);
}

TEST(FrameSize, H264TargetDims) {
  struct Case {
    const char* what;
    bool adaptive, game;
    std::uint64_t viewport;
    std::uint32_t target;
    std::optional<std::string> halfres;
    std::pair<std::uint32_t, std::uint32_t> out;
  };
  // One bit per second below the halving limit: 0.045 bit at 60 fps is 2.7 bits per pixel, and
  // 1920 * 1080 * 2.7 = 5'598'720. Multiplying by 27 before dividing by 10 keeps the integer
  // arithmetic exact.
  const std::uint32_t low = 1920 * 1080 * 27 / 10 - 1;
  // Halving gives 960 x 540, and 540 snaps down to 33 * 16 = 528. The high rate, 3 bits per pixel,
  // is above the 2.7 limit and keeps the size.
  const std::vector<Case> cases = {
      {"nothing asked", false, false, 0, 0, std::nullopt, {1920, 1080}},
      {"fit to the viewport", true, false, (std::uint64_t{1280} << 32) | 720, 0, std::nullopt, {1280, 720}},
      {"a larger viewport never grows", true, false, (std::uint64_t{4000} << 32) | 3000, 0, std::nullopt, {1920, 1080}},
      {"game mode at a low rate halves", false, true, 0, low, std::nullopt, {960, 528}},
      {"game mode at a high rate keeps", false, true, 0, 1920 * 1080 * 3, std::nullopt, {1920, 1080}},
      {"halving switched off", false, true, 0, low, "0", {1920, 1080}},
  };
  for (const Case& c : cases) {
    chain_api::ChainHints hints;
    hints.adaptive.store(c.adaptive);
    game_mode::GameMode game;
    game.set(c.game);
    hints.viewport.store(c.viewport);
    hints.target_bitrate.store(c.target);
    platform::env::ScopedVar halfres("TAVRIC_GAME_HALFRES", c.halfres);
    EXPECT_EQ(h264_target_dims(hints, &game, 1920, 1080), c.out) << c.what;
  }
}

// The AV1 size only fits the viewport, in adaptive scaling or game mode;
// it never halves.
TEST(FrameSize, Av1TargetDims) {
  struct Case {
    const char* what;
    bool adaptive, game;
    std::uint64_t viewport;
    std::pair<std::uint32_t, std::uint32_t> out;
  };
  const std::uint64_t small = (std::uint64_t{1280} << 32) | 720;
  // For the 1000 x 1000 viewport the width is the tighter side: the scale is 1000 / 1920, giving
  // 1000 x 562.5, which snaps to 992 x 560.
  const std::vector<Case> cases = {
      {"nothing asked", false, false, small, {1920, 1080}},
      {"adaptive fits the viewport", true, false, small, {1280, 720}},
      {"game mode fits the viewport, no halving", false, true, small, {1280, 720}},
      {"no viewport", true, true, 0, {1920, 1080}},
      {"a larger viewport never grows", true, false, (std::uint64_t{4000} << 32) | 3000, {1920, 1080}},
      {"sides snap down to 16", true, false, (std::uint64_t{1000} << 32) | 1000, {992, 560}},
  };
  for (const Case& c : cases) {
    chain_api::ChainHints hints;
    hints.adaptive.store(c.adaptive);
    game_mode::GameMode game;
    game.set(c.game);
    hints.viewport.store(c.viewport);
    hints.target_bitrate.store(1);  // low enough that the H.264 size would halve
    EXPECT_EQ(av1_target_dims(hints, &game, 1920, 1080), c.out) << c.what;
  }
}

TEST(FrameSize, EcoFps) {
  struct Case {
    std::optional<std::string> env;
    std::uint32_t default_fps, out;
  };
  // Malformed text falls back to the default, and the clamp then applies to either source: "abc"
  // with 300 gives 240, while "0" is a valid number raised to 5. 4294967296 is one more than 32
  // bits hold and counts as malformed. A default of 0 wins over any setting.
  const std::vector<Case> cases = {
      {std::nullopt, 30, 30}, {"3", 30, 5},    {"1000", 30, 240}, {"abc", 30, 30},
      {"abc", 300, 240},      {"+60", 30, 60}, {"100", 0, 0},     {"-5", 30, 30},
      {"4294967296", 30, 30}, {"", 2, 5},      {"+12", 30, 12},   {"0", 30, 5},
  };
  for (const Case& c : cases) {
    platform::env::ScopedVar eco("TAVRIC_ECO_FPS", c.env);
    EXPECT_EQ(configured_eco_fps(c.default_fps), c.out) << c.env.value_or("<unset>") << " " << c.default_fps;
  }
}

TEST(FrameSize, DownscaleBgra) {
  // 4 x 4, stride 20: each 2 x 2 block has B values 0, 4, 8, 12 plus its block number.
  std::vector<std::uint8_t> src(std::size_t{20} * 4, 0xEE);
  // Rows hold 16 bytes of pixels and 4 of padding. The padding keeps its 0xEE fill, so a filter
  // that ignored the stride would give wrong averages.
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      std::uint8_t* p = &src[y * 20 + x * 4];
      const auto block = static_cast<std::uint8_t>((y / 2) * 2 + x / 2);
      p[0] = static_cast<std::uint8_t>(((y % 2) * 2 + x % 2) * 4 + block);
      p[1] = 10;
      p[2] = static_cast<std::uint8_t>(x + y);
      // The source alpha is 0, so the 255 expected below shows that alpha is set and not averaged.
      p[3] = 0;
    }
  }
  std::vector<std::uint8_t> dst(16, 0);
  ASSERT_TRUE(downscale_bgra(src, 20, 4, 4, dst, 2, 2));
  // The B values of a block average (0 + 4 + 8 + 12) / 4 = 6 plus the block number, hence 6, 7, 8,
  // 9. R is x + y, averaging 1, 3, 3 and 5.
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{6, 10, 1, 255, 7, 10, 3, 255, 8, 10, 3, 255, 9, 10, 5, 255}));

  std::vector<std::uint8_t> big(std::size_t{4} * 3 * 3, 0);
  ASSERT_TRUE(downscale_bgra(src, 20, 1, 1, big, 3, 3));  // one pixel repeated
  EXPECT_EQ(big[std::size_t{4} * 8], src[0]);
  // Buffers too small for their dimensions are refused untouched.
  std::vector<std::uint8_t> small(15, 7);
  EXPECT_FALSE(downscale_bgra(src, 20, 4, 4, small, 2, 2));
  EXPECT_EQ(small, std::vector<std::uint8_t>(15, 7));
  // The source needs 3 * 20 + 16 = 76 bytes, as the last row may lack its padding; 70 is too few.
  EXPECT_FALSE(downscale_bgra(std::span(src).first(70), 20, 4, 4, dst, 2, 2));
  EXPECT_FALSE(downscale_bgra(src, 20, 0, 4, dst, 2, 2));
}

}  // namespace
}  // namespace tavric_host::adaptive
