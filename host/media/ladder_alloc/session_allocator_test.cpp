/*
 * Publishes link budgets through SessionAllocator and reads them back from the AllocRegistry it
 * was built on, as snapshot rows, ceilings, chroma votes, hook calls and a log line. Every test
 * makes its own registry, so ids and stored votes never carry over. Publishing and reading both
 * use the fixed kAllocNow, so no elapsed time enters the results. Expected rates follow
 * split_budget: weight 3 for the focus, 1 for any other lane, divided by the sum.
 */
#include "host/media/ladder_alloc/session_allocator.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/media/ladder_alloc/testing/fake_policy.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::ladder_alloc {
namespace {

using media_core::ladder::Tier;

constexpr std::uint64_t kAllocNow = 50'000'000;

// The result points into rows, so the snapshot has to outlive it, which is why tests that look up
// several lanes keep it in a local. A missing session or lane gives nullptr.
const Allocation* find(const std::vector<SnapshotRow>& rows, std::uint64_t id, std::uint32_t sid) {
  for (const auto& r : rows) {
    if (r.id != id) continue;
    for (const auto& a : r.allocations) {
      if (a.sid == sid) return &a;
    }
  }
  return nullptr;
}

// The first session of a registry is not numbered 0, the key that names no
// session to the recovery timeline and the native receipts.
TEST(SessionAllocator, IdsStartAtOne) {
  AllocRegistry r;
  SessionAllocator first(r, kAllocNow);
  SessionAllocator second(r, kAllocNow);
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
}

TEST(SessionAllocator, FocusFallsBackToTheSmallestLane) {
  AllocRegistry r;
  SessionAllocator a(r, kAllocNow);
  a.set_tier(Tier::Main);
  // Focus 9 is not among the lanes, so sid 1 takes the weight of 3 out of 5: 6,000,000 * 3 / 5 =
  // 3,600,000. Three lanes need 9,000,000, and 6,000,000 lies under three quarters of that, hence
  // the 15 fps cap on sid 3.
  a.publish_inner_with_intent(6'000'000, {{3, 1}, {1, 1}, {2, 1}}, 9, 3'000'000, false, true, true, kAllocNow, 0,
                              std::nullopt);
  const auto rows = r.snapshot(kAllocNow);
  EXPECT_EQ(find(rows, a.id(), 1)->bps, 3'600'000u);  // focus: smallest sid
  EXPECT_EQ(find(rows, a.id(), 3)->fps_cap, 15u);
  EXPECT_EQ(find(rows, a.id(), 3)->tier, Tier::Main);
  // No lanes: an empty list, and the session leaves every ceiling.
  a.publish_inner_with_intent(6'000'000, {}, 9, 3'000'000, false, true, true, kAllocNow, 0, std::nullopt);
  EXPECT_TRUE(r.snapshot(kAllocNow).at(0).allocations.empty());
  EXPECT_FALSE(r.ceiling_for(1, kAllocNow));
}

TEST(SessionAllocator, ClaimDecidesFocusAndLanes) {
  AllocRegistry r;
  SessionAllocator a(r, kAllocNow);
  auto policy = std::make_shared<testing::FakePolicyState>();
  auto claim = std::make_shared<testing::FakeClaim>();
  claim->focus_sid = 2;
  // Only a lane that matches on both sid and epoch is published, so {5, 9} does not admit the {5,
  // 1} passed below.
  claim->lanes = {{0, 1}, {2, 1}, {5, 9}};
  policy->claim_ref = claim;
  ASSERT_TRUE(a.attach_actor(policy).has_value());
  EXPECT_EQ(a.attach_actor(policy).error().message, "allocator policy already bound");
  // The focus argument is 0, but the claim's 2 wins. With two lanes left the weights add up to 4,
  // giving 3,750,000 to sid 2 and 1,250,000 to sid 0.
  a.publish_inner_with_intent(5'000'000, {{0, 1}, {2, 1}, {4, 1}, {5, 1}}, 0, 3'000'000, false, false, true, kAllocNow,
                              0, std::nullopt);
  const auto rows = r.snapshot(kAllocNow);
  ASSERT_EQ(rows.at(0).allocations.size(), 2u);  // 4 has no lane, 5 another epoch
  EXPECT_EQ(find(rows, a.id(), 2)->bps, 3'750'000u);
  EXPECT_EQ(find(rows, a.id(), 0)->bps, 1'250'000u);
  // No claim from the bound policy: nothing is published.
  policy->claim_ref = nullptr;
  a.publish_inner_with_intent(1'000'000, {{0, 1}}, 0, 3'000'000, false, false, true, kAllocNow, 0, std::nullopt);
  // The earlier rate is still there, so the publish without a claim neither replaced nor cleared
  // the list. The temporary snapshot lives until the comparison is done.
  EXPECT_EQ(find(r.snapshot(kAllocNow), a.id(), 2)->bps, 3'750'000u);
}

TEST(SessionAllocator, ChromaVotesAreOrderedByEpochThenSequence) {
  AllocRegistry r;
  SessionAllocator a(r, kAllocNow);
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::uint32_t epoch;
    std::uint64_t seq;
    std::uint32_t width;
    std::uint64_t offer;
    bool stored;
  };
  // The rows run in order against one allocator, so each depends on the votes stored before it.
  // {5, 1} beats {4, 11} because the epoch is compared first, and {3, 99} loses for the same
  // reason. The three refused {5, 2} rows leave no trace, since the last row is still stored under
  // that sequence.
  const Case cases[] = {{4, 10, 1920, 7, true}, {4, 10, 1920, 7, false}, {4, 11, 1920, 7, true},
                        {5, 1, 1920, 7, true},  {3, 99, 1920, 7, false}, {5, 2, 8193, 7, false},
                        {5, 2, 0, 7, false},    {5, 2, 1920, 0, false},  {5, 2, 8192, 8, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(a.set_chroma_vote(0, c.epoch, c.seq, c.width, 1080, c.offer, true), c.stored)
        << c.epoch << "/" << c.seq << " " << c.width << " " << c.offer;
  }
}

TEST(SessionAllocator, VotesApplyOnlyToTheirLaneEpoch) {
  AllocRegistry r;
  SessionAllocator a(r, kAllocNow);
  // The vote is stored although no lane has been published yet; it names epoch 3, so the lane
  // published with epoch 4 does not pick it up.
  ASSERT_TRUE(a.set_chroma_vote(0, 3, 1, 1920, 1080, 7, true));
  a.publish_inner_with_intent(3'000'000, {{0, 4}}, 0, 3'000'000, false, true, true, kAllocNow, 0, std::nullopt);
  EXPECT_FALSE(r.ceiling_for(0, kAllocNow)->vote.has_value());
  ASSERT_TRUE(a.set_chroma_vote(0, 4, 1, 1280, 720, 8, true));
  EXPECT_EQ(r.ceiling_for(0, kAllocNow)->vote, (ChromaVoteRef{1280, 720, 8}));  // patched in place
  // A false last argument withdraws the vote, and needs a newer sequence like any other vote.
  ASSERT_TRUE(a.set_chroma_vote(0, 4, 2, 1280, 720, 8, false));
  EXPECT_FALSE(r.ceiling_for(0, kAllocNow)->vote.has_value());
}

TEST(SessionAllocator, RungStepOnTheFocus) {
  struct Case {
    std::size_t rung;
    bool native;
    std::uint32_t bps;
    std::size_t floor;
  };
  // A single lane is never under pressure, so split_budget would leave the whole 8,000,000 and a
  // floor of 0. The floors seen here therefore come from the rung argument, while the rate drops
  // only when a native intent is present and the rung is not 0.
  const Case cases[] = {
      {3, true, 3'000'000, 3}, {9, true, 400'000, 9}, {3, false, 8'000'000, 3}, {0, true, 8'000'000, 0}};
  for (const Case& c : cases) {
    AllocRegistry r;
    SessionAllocator a(r, kAllocNow);
    std::optional<NativeIntent> intent;
    if (c.native) intent = NativeIntent{20'000'000, 1'000'000, 60, true};
    a.publish_inner_with_intent(8'000'000, {{0, 1}}, 0, 20'000'000, false, false, true, kAllocNow, c.rung, intent);
    const auto rows = r.snapshot(kAllocNow);
    const auto* alloc = find(rows, a.id(), 0);
    EXPECT_EQ(alloc->bps, c.bps) << c.rung << c.native;
    EXPECT_EQ(alloc->rung_floor, c.floor) << c.rung << c.native;
  }
}

TEST(SessionAllocator, LaneRetirementAndDrop) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // The global receiver is swapped for the whole process. The checks below are EXPECT, which carry
  // on after a failure, so reset_global at the end is still reached.
  platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
  AllocRegistry r;
  int reconciles = 0;
  std::uint64_t id = 0;
  r.set_hooks({nullptr, [&reconciles](std::uint64_t) { ++reconciles; }});
  {
    SessionAllocator a(r, kAllocNow);
    // Copied out because the log line is checked after the allocator is gone.
    id = a.id();
    a.note_peer("10.0.0.7");
    a.publish_inner_with_intent(6'000'000, {{0, 1}, {1, 1}}, 0, 3'000'000, false, false, true, kAllocNow, 0,
                                std::nullopt);
    EXPECT_EQ(reconciles, 1);
    a.retire_lane(1);
    EXPECT_EQ(reconciles, 2);
    EXPECT_FALSE(r.ceiling_for(1, kAllocNow));
    EXPECT_TRUE(r.serves(1));  // the incarnation stays
    a.retire_lane(1);
    // Retiring a lane that is already gone changes nothing, so the hook does not fire again.
    EXPECT_EQ(reconciles, 2);
  }
  // Leaving the block destroyed the allocator, which removes the session's ceiling and also the
  // serving entry that retire_lane had left alone.
  EXPECT_FALSE(r.ceiling_for(0, kAllocNow));
  EXPECT_FALSE(r.serves(0));
  EXPECT_EQ(log->count("session allocator dropped — session over"), 1u);
  EXPECT_EQ(log->lines().back(),
            "session allocator dropped — session over session=" + std::to_string(id) + " peer=\"10.0.0.7\"");
  platform::log::testing::reset_global();
}

TEST(SessionAllocator, IdsAreUnique) {
  AllocRegistry r;
  SessionAllocator a(r, kAllocNow);
  SessionAllocator b(r, kAllocNow);
  EXPECT_LT(a.id(), b.id());
  EXPECT_EQ(a.created_us(), kAllocNow);
}

}  // namespace
}  // namespace tavric_host::ladder_alloc
