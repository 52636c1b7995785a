/*
 * Drives the slot from a single thread, so the results follow from the order of calls alone. The
 * helpers build 100×100 frames and stage them through a callback that yields a ready-made work or
 * nothing. The cases cover replacement, a refused read-back, the damage history's limits and waits
 * that end without blocking.
 */
#include "host/encode/av1_worker/slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavric_host::av1_worker {
namespace {

using media_core::frame::DamageRect;

Av1Work work(std::uint32_t fid, bool key, std::uint64_t gen, std::vector<DamageRect> rects = {}) {
  media_core::frame::Frame f;
  f.width = 100;
  f.height = 100;
  f.damage_rects = std::move(rects);
  return Av1Work::normal(fid, std::move(f), key, gen);
}

bool stage(Av1Slot& slot, std::optional<Av1Work> w) {
  // The callback moves w out, so it is good for one call.
  return slot.stage(w && w->want_kf, 0, 16'666, 0, [&] { return std::move(w); });
}

TEST(Av1Slot, NewerStagingInheritsWhatTheReplacedOneOwed) {
  Av1Slot slot;
  auto first = work(1, true, 4, {{0, 0, 10, 10}});
  first.startup = std::pair{std::uint64_t{9}, std::uint32_t{0}};
  ASSERT_TRUE(stage(slot, std::move(first)));
  ASSERT_TRUE(stage(slot, work(2, false, 4, {})));  // unknown damage
  // Staging work 2 gathered the first rectangle; this call marks the damage unknown because work 2
  // listed none. The new rectangle stays in its own frame.
  ASSERT_TRUE(stage(slot, work(3, false, 4, {{5, 5, 1, 1}})));
  auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->work.fid, 3u);
  EXPECT_TRUE(taken->work.want_kf);  // the first one's key is never lost
  EXPECT_EQ(taken->work.startup, (std::pair{std::uint64_t{9}, std::uint32_t{0}}));
  EXPECT_EQ(taken->gathered, (std::vector<DamageRect>{{0, 0, 10, 10}}));
  EXPECT_TRUE(taken->damage_unknown);
  EXPECT_FALSE(slot.take());  // taking clears the slot and the gathered damage

  // A start-up token belongs to its source: a newer generation does not take it.
  auto tagged = work(4, false, 4);
  tagged.startup = std::pair{std::uint64_t{9}, std::uint32_t{3}};
  ASSERT_TRUE(stage(slot, std::move(tagged)));
  ASSERT_TRUE(stage(slot, work(5, false, 5)));
  taken = slot.take();
  EXPECT_EQ(taken->work.startup, std::nullopt);
  EXPECT_TRUE(taken->gathered.empty());
  // Set afresh by work 4, which had no rectangles, not left over from the first take.
  EXPECT_TRUE(taken->damage_unknown);
}

TEST(Av1Slot, RejectedReadbackLeavesTheSlotAlone) {
  Av1Slot slot;
  ASSERT_TRUE(stage(slot, work(1, false, 1)));
  EXPECT_FALSE(stage(slot, std::nullopt));
  EXPECT_EQ(slot.take()->work.fid, 1u);
  // The one entry is work 1's: the refused staging returned before reaching the history.
  EXPECT_EQ(slot.damage_history().size(), 1u);
}

TEST(Av1Slot, HistoryKeepsTheLastSixteenRealChanges) {
  Av1Slot slot;
  // 1×1 of 100×100 is below a thousandth: not real damage.
  EXPECT_TRUE(stage(slot, work(1, false, 1, {{0, 0, 1, 1}})));
  EXPECT_TRUE(slot.damage_history().empty());
  EXPECT_TRUE(stage(slot, work(2, false, 1, {{0, 0, 10, 1}})));  // exactly a thousandth
  EXPECT_EQ(slot.damage_history().size(), 1u);
  // Frames without rectangles count as real damage, so 21 entries go in and the oldest 5 drop out.
  for (std::uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(stage(slot, work(3 + i, false, 1)));
  const auto history = slot.damage_history();
  EXPECT_EQ(history.size(), kStageHistory);
  EXPECT_TRUE(std::is_sorted(history.begin(), history.end()));
}

TEST(Av1Slot, WaitTakeReturnsOnStopWithNothingStaged) {
  Av1Slot slot;
  EXPECT_FALSE(slot.wait_take([] { return true; }));
  ASSERT_TRUE(stage(slot, work(7, false, 1)));
  // The staged work already satisfies the wait, so a stop that never turns true cannot hang it.
  EXPECT_EQ(slot.wait_take([] { return false; })->work.fid, 7u);
}

}  // namespace
}  // namespace tavric_host::av1_worker
