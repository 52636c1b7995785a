/*
 * Checks the budget split against a table of worked cases, then the rules that tie a requested
 * focus to its controller. The split cases use a nominal rate of 3,000,000 per lane and compare
 * level, rates, caps and floors in lane order. The focus test moves one generation counter forward
 * and watches the same stored request appear and vanish.
 */
#include "host/media/ladder_alloc/split.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tavric_host::ladder_alloc {
namespace {

struct Expect {
  std::uint32_t bps, fps_cap;
  std::size_t rung_floor;
};

TEST(SplitBudget, FocusWeighsThreeAndPressureLowersTheOthers) {
  struct Case {
    const char* name;
    std::uint32_t budget;
    std::vector<SubSlot> lanes;
    std::uint32_t focus;
    std::uint8_t level;
    std::vector<Expect> expected;
  };
  const std::vector<SubSlot> three = {{0, 1}, {1, 1}, {2, 1}};
  // In "three quarters" the budget is exactly 4,500,000 of 6,000,000, which still counts as level
  // 1; sid 1 gets 3/4 of it and keeps full frame rate. In "nearly nothing" 1,000,000 is under the
  // quarter mark of 1,500,000, the only level that gives the focus a floor. "one other lane" has
  // no focus, so its weight of 1 out of 1 takes everything.
  const Case cases[] = {
      {"short by half", 6'000'000, three, 0, 2, {{3'600'000, 0, 0}, {1'200'000, 15, 2}, {1'200'000, 15, 2}}},
      {"covered", 9'000'000, three, 0, 0, {{5'400'000, 0, 0}, {1'800'000, 0, 0}, {1'800'000, 0, 0}}},
      {"one focused lane", 1'000, {{4, 1}}, 4, 0, {{1'000, 0, 0}}},
      {"one other lane", 1'000, {{4, 1}}, 9, 0, {{1'000, 0, 0}}},
      {"focus elsewhere", 6'000'000, three, 9, 2, {{2'000'000, 15, 2}, {2'000'000, 15, 2}, {2'000'000, 15, 2}}},
      {"nearly nothing", 1'000'000, {{0, 1}, {1, 1}}, 0, 3, {{750'000, 0, 1}, {250'000, 15, 2}}},
      {"three quarters", 4'500'000, {{0, 1}, {1, 1}}, 1, 1, {{1'125'000, 15, 0}, {3'375'000, 0, 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pressure_level(c.budget, c.lanes.size(), 3'000'000), c.level) << c.name;
    const auto out = split_budget(c.budget, c.lanes, c.focus, 3'000'000, true, false);
    ASSERT_EQ(out.size(), c.expected.size()) << c.name;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].sid, c.lanes[i].sid) << c.name;
      EXPECT_EQ(out[i].bps, c.expected[i].bps) << c.name << " lane " << i;
      EXPECT_EQ(out[i].fps_cap, c.expected[i].fps_cap) << c.name << " lane " << i;
      EXPECT_EQ(out[i].rung_floor, c.expected[i].rung_floor) << c.name << " lane " << i;
      EXPECT_TRUE(out[i].av1);
      EXPECT_FALSE(out[i].vote.has_value());
      sum += out[i].bps;
    }
    // At most, not equal: rounding down may leave a few bits per second unassigned.
    EXPECT_LE(sum, c.budget) << c.name;
  }
  EXPECT_TRUE(split_budget(1'000, {}, 0, 1, false, false).empty());
}

TEST(Focus, HonouredOnlyUnderItsController) {
  std::atomic<std::uint64_t> gen{7};
  // Captures the counter by reference, so later changes to gen reach the reader without rebuilding
  // it.
  const ControllerGen current([&gen] { return gen.load(); });
  const std::vector<SubSlot> lanes = {{3, 1}, {1, 1}, {2, 1}};
  FocusRequest focus;
  // Generation 6 is not the current 7, so nothing is stored.
  EXPECT_FALSE(focus.set_requested_focus_owned(2, 6, current));
  EXPECT_TRUE(focus.set_requested_focus_owned(2, 7, current));
  EXPECT_EQ(focus.requested_focus(current), 2u);
  EXPECT_EQ(focus_against(focus, lanes, current), 2u);
  EXPECT_EQ(focus.requested_focus(ControllerGen{}), std::nullopt) << "no registry: no controller owns the focus";
  // The request for sid 2 stays stored under 7 but is no longer honoured.
  gen = 8;
  EXPECT_EQ(focus.requested_focus(current), std::nullopt);
  EXPECT_EQ(focus_against(focus, lanes, current), 1u);  // the smallest sid
  EXPECT_EQ(effective_focus(9, lanes), 1u);
  EXPECT_EQ(effective_focus(3, lanes), 3u);
  EXPECT_EQ(effective_focus(3, {}), std::nullopt);
  EXPECT_TRUE(focus.set_requested_focus_owned(std::nullopt, 8, current));
}

}  // namespace
}  // namespace tavric_host::ladder_alloc
