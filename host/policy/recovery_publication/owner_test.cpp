// Deadlines, their servicing and confirmation of reference episodes.
#include <gtest/gtest.h>

#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::recovery_publication {
namespace {

using testing::ScriptedOwner;
using R = KeyframeReason;

// Moves the scripted clock to exactly the deadline, the one instant at which the two kinds of
// settling disagree.
TEST(Deadlines, AnExactDeadlineIsServicedOnlyByInclusiveSettles) {
  ScriptedOwner s;
  ASSERT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  const auto d = s.owner.pending_deadline();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "claim");
  EXPECT_EQ(d->at, s.clock->now + std::chrono::seconds(15));
  s.clock->now = d->at;
  EXPECT_TRUE(s.owner.needs_capture());  // exclusive: not yet due
  // view does not settle, so it shows what needs_capture left behind.
  EXPECT_TRUE(s.owner.view().current);
  EXPECT_FALSE(s.owner.service(s.clock->now));  // inclusive: due
  const auto v = s.owner.view();
  EXPECT_FALSE(v.current);
  // Serviced exactly on time still counts; only deadlines that lie ahead are skipped.
  EXPECT_EQ(v.serviced_count, 1u);
  EXPECT_EQ(v.last_serviced_outcome, static_cast<std::uint8_t>(Phase::Failed));
}

TEST(Deadlines, ASubmittedFrameMustBePublishedWithinASecond) {
  ScriptedOwner s;
  ASSERT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  auto sel = s.owner.take_key_request(3).second;
  // Separates the submission from the request, so the expectation below shows that the second runs
  // from the submission. It falls 1.2 s after the request, well before the claim's 15 s.
  s.clock->advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(sel->begin_submission(10));
  const auto d = s.owner.next_deadline();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "publication");
  EXPECT_EQ(d->at, s.clock->now + std::chrono::seconds(1));
}

TEST(Deadlines, TheWatchWakesOnlyWhenTheDeadlineChanges) {
  ScriptedOwner s;
  auto rx = s.owner.subscribe();
  EXPECT_FALSE(*rx.has_changed());
  ASSERT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  ASSERT_TRUE(*rx.has_changed());
  // Marks the value as seen, so the later has_changed checks report only what is sent after this
  // point.
  const auto sent = *rx.borrow_and_update();
  EXPECT_EQ(sent->serial, s.owner.view().current->serial);
  // Operations that leave the deadline alone wake nobody.
  s.owner.register_viewer(1, 1);
  EXPECT_FALSE(s.owner.reference_episode_open());
  // This call settles and releases a guard, yet the recomputed deadline equals the last one sent,
  // so nothing goes out.
  EXPECT_TRUE(s.owner.needs_capture());
  EXPECT_FALSE(*rx.has_changed());
  s.owner.invalidate();
  ASSERT_TRUE(*rx.has_changed());
  const auto cleared = *rx.borrow_and_update();
  EXPECT_FALSE(cleared);
}

// A withdrawn claim goes with its deadline; withdrawing one that is not
// the current claim leaves the current one and wakes nobody.
TEST(Deadlines, AWithdrawnClaimTakesItsDeadlineWithIt) {
  ScriptedOwner s;
  auto rx = s.owner.subscribe();
  const auto token = s.owner.claim_full_source(3);
  ASSERT_TRUE(token);
  ASSERT_TRUE(*rx.has_changed());
  ASSERT_TRUE(*rx.borrow_and_update());
  // A serial that matches no claim: the withdrawal changes nothing, and the guard finds the same
  // deadline as before.
  s.owner.withdraw_claim(token->serial() + 1);
  EXPECT_TRUE(token->is_current());
  EXPECT_FALSE(*rx.has_changed());
  s.owner.withdraw_claim(token->serial());
  EXPECT_FALSE(token->is_current());
  EXPECT_FALSE(s.owner.view().current);
  ASSERT_TRUE(*rx.has_changed());
  EXPECT_FALSE(*rx.borrow_and_update());
  EXPECT_TRUE(s.owner.claim_full_source(3));  // nothing stands in the way of a new one
}

// Viewers 7 and 8 are both members, so a single fact is not enough. No key request is taken and
// nothing is submitted; the decoded frames 45 and 46 alone close the episode.
TEST(Confirmation, AReferenceEpisodeEndsWhenEveryMemberDecodedPastTheHoleWithoutAKey) {
  ScriptedOwner s;
  ASSERT_EQ(s.reference_loss().kind, Decision::Kind::Reference);
  s.owner.viewer_fact_observed(7, 1, 3, 2, 45, true, s.clock->wall_us, s.clock->now);
  EXPECT_TRUE(s.owner.reference_episode_open());  // viewer 8 has not caught up
  s.owner.viewer_fact_observed(8, 1, 3, 2, 46, true, s.clock->wall_us, s.clock->now);
  // Neither view nor reference_episode_open settles, so it was the second viewer fact itself that
  // ended the claim.
  const auto v = s.owner.view();
  EXPECT_FALSE(v.current);
  EXPECT_EQ(v.last_serviced_outcome, static_cast<std::uint8_t>(Phase::Confirmed));
  EXPECT_EQ(v.serviced_count, 0u);  // confirmed before its deadline
}

TEST(Invalidation, ClearsClaimsAndRunsTheActionUnderTheLock) {
  ScriptedOwner s;
  ASSERT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  const auto token = s.owner.adopt_standing_source_claim(3);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->is_current());
  std::uint64_t stamp = 3;
  // The action's own result comes back through invalidate_with: the post-increment yields 3, the
  // value before the change.
  EXPECT_EQ(s.owner.invalidate_with([&] { return stamp++; }), 3u);
  EXPECT_FALSE(token->is_current());
  EXPECT_FALSE(s.owner.view().current);
  const WeakOwner weak(s.owner);
  // Invalidation empties the claims but leaves the core alive, so a weak handle can still be
  // upgraded while `s` holds its owner.
  EXPECT_TRUE(weak.upgrade());
}

}  // namespace
}  // namespace tavric_host::recovery_publication
