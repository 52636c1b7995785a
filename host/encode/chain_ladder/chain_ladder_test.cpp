/*
 * Pins down the edges of the AV1 frame-rate bands and the neutral answers of an empty
 * `ChainLadders`.
 */
#include "host/encode/chain_ladder/chain_ladder.h"

#include <gtest/gtest.h>

namespace tavric_host::chain_ladder {
namespace {

TEST(ChainLadder, Av1TierFrameRateBands) {
  struct Case {
    std::uint32_t bps, key_saver, fps;
  };
  // Each band's upper bound is paired with the value one above it. The last row sets a key-saver
  // rate at a bit rate that alone would give 60.
  const Case cases[] = {{0, 0, 3},       {400'000, 0, 3},   {400'001, 0, 5},    {750'000, 0, 5},
                        {750'001, 0, 8}, {1'500'000, 0, 8}, {1'500'001, 0, 60}, {10'000'000, 12, 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(av1_tier_fps(c.bps, c.key_saver), c.fps) << c.bps;
  }
}

TEST(ChainLadder, WithoutAServiceNothingIsCapped) {
  const ChainLadders none;
  none.ensure(0, 1, 1);
  none.bind_source(0, 3);
  EXPECT_EQ(none.fps_cap(0), 0u);
  EXPECT_FALSE(none.source_plan(0));
  EXPECT_FALSE(none.targets(0).top_rung);
  EXPECT_FALSE(none.set_eco_fps_cap(0, 20));
  EXPECT_FALSE(none.startup_geometry_hold(0));
}

}  // namespace
}  // namespace tavric_host::chain_ladder
