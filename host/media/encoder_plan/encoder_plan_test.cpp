#include "host/media/encoder_plan/encoder_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace tavric_host::encoder_plan {
namespace {

constexpr std::uint64_t kT = 10'000'000;

struct PlanFixture : ::testing::Test {
  EncoderPlan plan;
  chain_api::ChainHints hints;

  Effective publish(std::uint32_t target, std::uint32_t fps, bool flag, std::uint64_t now) {
    return plan.publish(target, fps, flag, now, target, hints);
  }
};

TEST_F(PlanFixture, RateOnlyCutKeepsTheFrameRateChangesTheTargetAndEndsTwoSecondsLater) {
  publish(3'000'000, 60, true, kT - 500'000);
  const CutStart begun = plan.begin_rate_only_cut(kT);
  EXPECT_FALSE(begun.held);

  // The ladder asks for a lower frame rate with the cut: the plan keeps 60.
  EXPECT_EQ(publish(1'000'000, 8, false, kT), (Effective{60, true}));
  EXPECT_EQ(hints.target_bitrate.load(), 1'000'000u);
  EXPECT_EQ(hints.av1_fps.load(), 60u);
  EXPECT_EQ(plan.phase(), Phase::Cut);

  const CutFinish finish = plan.finish_rate_only_cut(begun);
  ASSERT_TRUE(finish.generation.has_value());
  EXPECT_EQ(*finish.generation, plan.generation());
  EXPECT_EQ(finish.wake_deadline_us, kT + kCutPhaseUs);

  // Still frozen just before the deadline, released at it.
  EXPECT_EQ(publish(900'000, 8, false, kT + kCutPhaseUs - 1), (Effective{60, true}));
  EXPECT_EQ(publish(900'000, 8, false, kT + kCutPhaseUs), (Effective{8, false}));
  EXPECT_EQ(plan.phase(), Phase::Idle);
  EXPECT_EQ(hints.av1_fps.load(), 8u);
}

TEST_F(PlanFixture, CutBeforeAnyPublicationTakesTheGivenRate) {
  const CutStart begun = plan.begin_rate_only_cut(kT);
  EXPECT_EQ(publish(500'000, 5, false, kT), (Effective{5, false}));
  EXPECT_EQ(plan.phase(), Phase::Cut);
  EXPECT_TRUE(plan.finish_rate_only_cut(begun).generation.has_value());
}

TEST_F(PlanFixture, SecondCutInsideThePhaseIsHeldWithTheFirstCutsGeneration) {
  publish(3'000'000, 60, true, kT - 1);
  const CutStart first = plan.begin_rate_only_cut(kT);
  publish(1'000'000, 8, false, kT);
  const auto first_gen = plan.finish_rate_only_cut(first).generation;
  ASSERT_TRUE(first_gen.has_value());

  const CutStart second = plan.begin_rate_only_cut(kT + 1'000'000);
  EXPECT_TRUE(second.held);
  EXPECT_EQ(second.generation, *first_gen);
  publish(700'000, 5, false, kT + 1'000'000);  // a new target, same frozen rate
  EXPECT_EQ(hints.av1_fps.load(), 60u);
  const CutFinish finish = plan.finish_rate_only_cut(second);
  EXPECT_EQ(finish.generation, first_gen);
  EXPECT_EQ(finish.wake_deadline_us, kT + kCutPhaseUs);  // the phase keeps its deadline
}

TEST_F(PlanFixture, GenerationAdvancesOnlyWhenThePublicationChanges) {
  publish(3'000'000, 60, true, kT);
  const std::uint64_t g = plan.generation();
  publish(3'000'000, 60, true, kT + 1);
  EXPECT_EQ(plan.generation(), g);

  const CutStart begun = plan.begin_rate_only_cut(kT + 2);
  publish(3'000'000, 60, true, kT + 2);  // a cut always publishes
  EXPECT_EQ(plan.generation(), g + 1);
  plan.finish_rate_only_cut(begun);
  publish(3'000'000, 60, true, kT + 3);
  EXPECT_EQ(plan.generation(), g + 1);

  // The same values after the phase: no longer published in a cut.
  publish(3'000'000, 60, true, kT + 2 + kCutPhaseUs);
  EXPECT_EQ(plan.generation(), g + 2);
  publish(3'000'000, 60, true, kT + 3 + kCutPhaseUs);
  EXPECT_EQ(plan.generation(), g + 2);
}

TEST_F(PlanFixture, CutThatPublishedNothingReportsNoGenerationAndIsDropped) {
  publish(3'000'000, 60, true, kT - 1);
  const std::uint64_t g = plan.generation();
  const CutStart begun = plan.begin_rate_only_cut(kT);
  const CutFinish finish = plan.finish_rate_only_cut(begun);
  EXPECT_FALSE(finish.generation.has_value());
  EXPECT_FALSE(finish.wake_deadline_us.has_value());
  // The dropped cut freezes nothing later.
  EXPECT_EQ(publish(1'000'000, 8, false, kT + 1), (Effective{8, false}));
  EXPECT_EQ(plan.phase(), Phase::Idle);
  EXPECT_EQ(plan.generation(), g + 1);
}

TEST_F(PlanFixture, PublishedFrameRateIsNeverBelowOne) {
  EXPECT_EQ(publish(100'000, 0, false, kT), (Effective{0, false}));
  EXPECT_EQ(hints.av1_fps.load(), 1u);
}

TEST_F(PlanFixture, CutDeadlineSaturates) {
  publish(1, 1, false, 0);
  const CutStart begun = plan.begin_rate_only_cut(UINT64_MAX - 5);
  publish(2, 1, false, UINT64_MAX - 5);
  EXPECT_EQ(plan.finish_rate_only_cut(begun).wake_deadline_us, UINT64_MAX);
}

TEST_F(PlanFixture, KeySettlesTheCutItWasEncodedUnder) {
  publish(3'000'000, 60, true, kT - 1);
  const CutStart begun = plan.begin_rate_only_cut(kT);
  publish(1'000'000, 8, false, kT);
  const auto cut = plan.finish_rate_only_cut(begun).generation;
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(plan.key_settled(0));
  EXPECT_FALSE(plan.key_settled(*cut));

  plan.note_key_delivered(*cut - 1);  // a key from before the cut
  EXPECT_FALSE(plan.key_settled(*cut));
  plan.note_key_delivered(*cut);
  EXPECT_TRUE(plan.key_settled(*cut));
  // A late, older key does not take it back; a later generation is not
  // settled by a key that predates it.
  plan.note_key_delivered(1);
  EXPECT_TRUE(plan.key_settled(*cut));
  EXPECT_FALSE(plan.key_settled(*cut + 1));
  // Nothing settles beyond what was published.
  plan.note_key_delivered(*cut + 100);
  EXPECT_FALSE(plan.key_settled(*cut + 1));
}

TEST_F(PlanFixture, FinishWakesTheLadderWhenAPhaseRunsAndOnlyThen) {
  std::atomic<int> kicks{0};
  plan.set_release_kick([&kicks] { kicks.fetch_add(1); });
  publish(3'000'000, 60, true, kT - 1);
  // A cut that published nothing wakes nobody.
  EXPECT_FALSE(plan.finish_rate_only_cut_and_wake(plan.begin_rate_only_cut(kT)).has_value());
  EXPECT_EQ(kicks.load(), 0);
  // The phase's deadline is long past on the wall clock: the kick is at once.
  const CutStart begun = plan.begin_rate_only_cut(kT);
  publish(1'000'000, 8, false, kT);
  EXPECT_TRUE(plan.finish_rate_only_cut_and_wake(begun).has_value());
  EXPECT_EQ(kicks.load(), 1);
  plan.set_release_kick({});
  plan.wake_at(0);  // nobody to kick: nothing happens
  EXPECT_EQ(kicks.load(), 1);
}

// A confirmed delivery kicks the ladder once and changes nothing else: no
// generation is settled, none published.
TEST_F(PlanFixture, ADeliveredKeyKicksTheLadderAndLeavesThePlan) {
  std::atomic<int> kicks{0};
  plan.set_release_kick([&kicks] { kicks.fetch_add(1); });
  publish(3'000'000, 60, true, kT);
  const auto before = plan.published();
  plan.note_key_delivered();
  EXPECT_EQ(kicks.load(), 1);
  EXPECT_FALSE(plan.key_settled(plan.generation()));
  EXPECT_EQ(plan.published(), before);
  EXPECT_EQ(plan.phase(), Phase::Idle);
  plan.set_release_kick({});
  plan.note_key_delivered();  // nobody to kick
  EXPECT_EQ(kicks.load(), 1);
}

}  // namespace
}  // namespace tavric_host::encoder_plan
