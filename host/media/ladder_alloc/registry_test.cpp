/*
 * Publishes allocations for a few session ids into a registry of the test's own and reads back
 * ceilings, snapshots and return values. Time is passed in as plain numbers, so freshness limits
 * and summary windows are checked at their exact edges without waiting. Two helpers fill in the
 * fields a test does not vary. The claim test steers admission through a fake claim, and the
 * superseded-lane test swaps the process-wide log receiver and puts it back at the end.
 */
#include "host/media/ladder_alloc/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/media/ladder_alloc/testing/fake_policy.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::ladder_alloc {
namespace {

using media_core::ladder::Tier;
using std::chrono::milliseconds;

// In microseconds, like kSessionFreshUs, so kNow + kSessionFreshUs is 5 s later.
constexpr std::uint64_t kNow = 100'000'000;

// Permits both codecs, so a ceiling without AV1 or HEVC gets that from something the test itself
// did.
Allocation alloc(std::uint32_t sid, std::uint32_t epoch, std::uint32_t bps) {
  return Allocation{.sid = sid, .epoch = epoch, .bps = bps, .av1 = true, .hevc = true, .tier = Tier::Main};
}

// Returns the registry's "something changed" result. With the default null claim no lane is
// filtered by admission; `counts` false stores the lanes without letting the session contribute to
// ceilings.
bool publish(AllocRegistry& r, std::uint64_t id, const std::vector<Allocation>& a, std::uint64_t now = kNow,
             bool counts = true, const ClaimRef& claim = nullptr) {
  return r.publish_claimed_intent(id, a, now, counts, std::nullopt, claim, std::nullopt);
}

TEST(AllocRegistry, NoContributorNoCeiling) {
  AllocRegistry r;
  EXPECT_FALSE(r.ceiling_for(0, kNow));
  publish(r, 1, {alloc(0, 1, 3'000'000)}, kNow, false);
  // The session is stored but does not count, so there is no ceiling at all rather than one of 0
  // bps, while serves() still sees the stream.
  EXPECT_FALSE(r.ceiling_for(0, kNow));
  EXPECT_FALSE(r.plan_ceiling(0, kNow, {}));
  EXPECT_TRUE(r.serves(0));
}

TEST(AllocRegistry, CombinesContributorsInIdOrder) {
  AllocRegistry r;
  Allocation a = alloc(0, 1, 3'000'000);
  a.rung_floor = 1;
  a.vote = ChromaVoteRef{1920, 1080, 7};
  Allocation b = alloc(0, 1, 1'500'000);
  b.fps_cap = 15;
  b.tier = Tier::Av1;
  b.hevc = false;
  b.vote = ChromaVoteRef{1920, 1080, 8};  // same geometry, another offer
  publish(r, 1, {a});
  publish(r, 2, {b});
  const auto c = r.ceiling_for(0, kNow);
  ASSERT_TRUE(c.has_value());
  // Each field is combined on its own: the rate, cap, tier and missing HEVC come from session 2,
  // the rung floor from session 1. The tier follows the smaller rate, 1.5 M against 3 M.
  EXPECT_EQ(c->bps, 1'500'000u);
  EXPECT_EQ(c->fps_cap, 15u);
  EXPECT_EQ(c->sessions, 2u);
  EXPECT_EQ(c->tier, Tier::Av1);
  EXPECT_EQ(c->rung_floor, 1u);
  EXPECT_TRUE(c->av1);
  EXPECT_FALSE(c->hevc);
  EXPECT_FALSE(c->vote.has_value());
  // The same vote everywhere is kept.
  b.vote = a.vote;
  publish(r, 2, {b});
  EXPECT_EQ(r.ceiling_for(0, kNow)->vote, a.vote);
}

TEST(AllocRegistry, StaleSessionsDropOutUntilTheyPublishAgain) {
  AllocRegistry r;
  publish(r, 1, {alloc(0, 1, 3'000'000)});
  // The window is half-open: at an age of 4,999,999 us the session still counts, at 5,000,000 us
  // it is out.
  EXPECT_TRUE(r.ceiling_for(0, kNow + kSessionFreshUs - 1));
  EXPECT_FALSE(r.ceiling_for(0, kNow + kSessionFreshUs));
  // A report alone revives the session, because it moves the last-seen time; its stored
  // allocations were kept while it was stale.
  r.note_report(1, kNow + kSessionFreshUs, 4);
  const auto c = r.ceiling_for(0, kNow + kSessionFreshUs);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->report_seq, 4u);
  // This comes 10 s after the report, so the session is stale again and the publication itself has
  // to refresh it.
  publish(r, 1, {alloc(0, 1, 3'000'000)}, kNow + 3 * kSessionFreshUs);
  EXPECT_TRUE(r.ceiling_for(0, kNow + 3 * kSessionFreshUs));
}

TEST(AllocRegistry, NativeRootDecidesLiveness) {
  AllocRegistry r;
  publish(r, 1, {alloc(0, 1, 3'000'000)});
  EXPECT_EQ(r.native_root_current(1), std::nullopt);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  r.bind_native_root(1, flag);
  // A live root keeps an old publication in the ceiling...
  EXPECT_TRUE(r.ceiling_for(0, kNow + 10 * kSessionFreshUs));
  // ...and an ended one drops it at once.
  flag->store(false);
  EXPECT_EQ(r.native_root_current(1), false);
  EXPECT_FALSE(r.ceiling_for(0, kNow));
  // Set back to true first, so that the false below can only come from the handle being gone. The
  // test holds the sole strong reference; the registry's is weak.
  flag->store(true);
  flag.reset();
  EXPECT_EQ(r.native_root_current(1), false);
}

TEST(AllocRegistry, SupersededLaneIncarnationsAreDropped) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::debug));
  AllocRegistry r;
  publish(r, 1, {alloc(0, 5, 3'000'000)});
  // Epoch 3 is older than the live 5, so the lane is dropped. The call still returns true, since
  // the session's list went from one allocation to none.
  EXPECT_TRUE(publish(r, 1, {alloc(0, 3, 1'000'000)}));  // the stored list became empty
  EXPECT_FALSE(r.ceiling_for(0, kNow));
  // Matches the whole log text, so rewording that message in the registry breaks this test.
  EXPECT_EQ(log->count("allocation for a superseded lane incarnation dropped session=1 sid=0 epoch=3 live_epoch=5"),
            1u);
  // Epoch 5 is still accepted after the list was emptied: the refused epoch 3 did not replace it
  // as the live one.
  EXPECT_TRUE(publish(r, 1, {alloc(0, 5, 1'000'000)}));
  EXPECT_EQ(r.ceiling_for(0, kNow)->bps, 1'000'000u);
  // The receiver is global to the process; left in place, it would go on collecting the log lines
  // of later tests.
  platform::log::testing::reset_global();
}

TEST(AllocRegistry, IdenticalPublicationRefreshesWithoutAKick) {
  AllocRegistry r;
  int kicks = 0;
  r.set_hooks({[&kicks] { ++kicks; }, nullptr});
  EXPECT_TRUE(publish(r, 1, {alloc(0, 1, 3'000'000)}));
  EXPECT_EQ(kicks, 1);
  // Same content 4 s later: nothing that ceilings depend on changed, so the result is false and
  // the hook stays quiet, yet the last-seen time moves.
  EXPECT_FALSE(publish(r, 1, {alloc(0, 1, 3'000'000)}, kNow + 4'000'000));
  EXPECT_EQ(kicks, 1);
  // The refresh counts: still fresh 4 s after the second publication.
  EXPECT_TRUE(r.ceiling_for(0, kNow + 8'000'000));
  EXPECT_EQ(r.snapshot(kNow + 5'000'000).at(0).age_us, 1'000'000u);
}

TEST(AllocRegistry, ClaimsGateWhatIsStoredAndCounted) {
  AllocRegistry r;
  auto claim = std::make_shared<testing::FakeClaim>();
  claim->lanes = {{0, 1}, {1, 1}};
  claim->refused = {1};
  EXPECT_TRUE(publish(r, 1, {alloc(0, 1, 3'000'000), alloc(1, 1, 2'000'000)}, kNow, true, claim));
  EXPECT_TRUE(r.ceiling_for(0, kNow));
  EXPECT_FALSE(r.ceiling_for(1, kNow));  // dropped silently
  EXPECT_FALSE(r.serves(1));
  // The registered claim stops admitting stream 0: it drops out of the ceiling.
  claim->refused = {0, 1};
  EXPECT_FALSE(r.ceiling_for(0, kNow));
  // Admits stream 0 again before the copies below are made, so each of them is refused for its one
  // altered field alone.
  claim->refused = {1};

  auto stale = std::make_shared<testing::FakeClaim>(*claim);
  stale->current_flag = false;
  EXPECT_FALSE(publish(r, 1, {alloc(0, 1, 1'000'000)}, kNow, true, stale));
  auto mute = std::make_shared<testing::FakeClaim>(*claim);
  mute->audio_fence_ref = nullptr;
  EXPECT_FALSE(publish(r, 1, {alloc(0, 1, 1'000'000)}, kNow, true, mute));
  // Still the first rate: neither refused publication of 1 M replaced the stored one.
  EXPECT_EQ(r.ceiling_for(0, kNow)->bps, 3'000'000u);
}

TEST(AllocRegistry, ForgetRemovesEverything) {
  AllocRegistry r;
  publish(r, 1, {alloc(0, 1, 3'000'000)});
  // Forgetting an unknown id leaves the other sessions alone.
  r.forget(99);
  EXPECT_TRUE(r.serves(0));
  r.forget(1);
  EXPECT_FALSE(r.serves(0));
  EXPECT_FALSE(r.ceiling_for(0, kNow));
  EXPECT_TRUE(r.snapshot(kNow).empty());
}

TEST(AllocRegistry, HeadroomIsTheTightestValidSummary) {
  AllocRegistry r;
  const Instant t0{milliseconds(5000)};
  publish(r, 1, {alloc(0, 1, 2'000'000), alloc(1, 1, 2'000'000)});
  publish(r, 2, {alloc(0, 1, 3'000'000)});
  publish(r, 3, {alloc(0, 1, 3'000'000)});
  // Does not create an entry, and the lambda uses the pointer unchecked, so the publications above
  // must come first.
  r.with_session(1, false, 0, [&](StoredSession* s) {
    s->summary = NetworkSummary{t0, t0 + milliseconds(250), 1, 1, 4'000'000, 1'000'000};
  });
  r.with_session(2, false, 0, [&](StoredSession* s) {
    s->summary = NetworkSummary{t0, t0 + milliseconds(250), 1, 1, 5'000'000, 0};
  });
  auto plan = r.plan_ceiling(0, kNow, t0);
  ASSERT_TRUE(plan.has_value());
  // Session 1: half of 4 M payload and of 1 M consumed; session 2: all 5 M.
  EXPECT_EQ(plan->headroom, (Headroom{HeadroomState::Valid, 2'000'000, 500'000}));
  ASSERT_EQ(plan->services->size(), 3u);
  EXPECT_EQ(plan->services->at(0).allocator_id, 1u);
  // Session 1's payload share less its consumed share: 2,000,000 - 500,000. Session 3 has no
  // summary, so it has no share, and it does not spoil the valid headroom of the others.
  EXPECT_EQ(plan->services->at(0).network_share, 1'500'000u);
  EXPECT_EQ(plan->services->at(2).network_share, std::nullopt);
  // Outside a summary's window the headroom is unusable.
  plan = r.plan_ceiling(0, kNow, t0 + milliseconds(250));
  // The end of the window is exclusive: exactly 250 ms after t0 is already outside.
  EXPECT_EQ(plan->headroom.state, HeadroomState::Unusable);
}

// A viewer that decodes no AV1 keeps the stream off AV1 even when it
// publishes nothing (a session without a quality claim is still served).
TEST(AllocRegistry, Av1RefusalWithoutAllocationKeepsTheStreamOffAv1) {
  AllocRegistry r;
  int kicks = 0;
  r.set_hooks({[&kicks] { ++kicks; }, {}});
  publish(r, 1, {alloc(0, 1, 1'000'000), alloc(2, 1, 500'000)});
  ASSERT_TRUE(r.ceiling_for(0, kNow)->av1);
  // Publishing kicks too, so the refusal's kicks are counted from here.
  const int before = kicks;

  EXPECT_TRUE(r.note_av1_refusal(2, {0}));
  EXPECT_EQ(kicks, before + 1);
  const auto refused = r.ceiling_for(0, kNow);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->av1);
  EXPECT_EQ(refused->sessions, 1u);  // the refusal adds no contributor
  EXPECT_EQ(refused->bps, 1'000'000u);
  // Results are matched to streams by position in the ascending id list: [0] is stream 0, [1] is
  // stream 2.
  EXPECT_FALSE(r.plan_ceilings(std::vector<std::uint32_t>{0, 2}, kNow, {})[0]->av1);
  // Only the refused stream.
  EXPECT_TRUE(r.ceiling_for(2, kNow)->av1);
  EXPECT_TRUE(r.plan_ceilings(std::vector<std::uint32_t>{0, 2}, kNow, {})[1]->av1);

  // The same refusal again changes nothing.
  EXPECT_FALSE(r.note_av1_refusal(2, {0, 0}));
  EXPECT_EQ(kicks, before + 1);

  // Cleared (the viewer said it decodes AV1), the stream may use AV1 again.
  EXPECT_TRUE(r.note_av1_refusal(2, {}));
  EXPECT_TRUE(r.ceiling_for(0, kNow)->av1);
  EXPECT_FALSE(r.note_av1_refusal(2, {}));

  // A forgotten session's refusal goes with it.
  r.note_av1_refusal(3, {2, 0});
  EXPECT_FALSE(r.ceiling_for(0, kNow)->av1);
  EXPECT_FALSE(r.ceiling_for(2, kNow)->av1);
  r.forget(3);
  EXPECT_TRUE(r.ceiling_for(0, kNow)->av1);
  EXPECT_TRUE(r.ceiling_for(2, kNow)->av1);
}

}  // namespace
}  // namespace tavric_host::ladder_alloc
