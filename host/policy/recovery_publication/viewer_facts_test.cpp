// What lanes and viewers report back: publication, discard, detach, outage
// and source changes.
#include <gtest/gtest.h>

#include "host/policy/recovery_publication/receipts.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::recovery_publication {
namespace {

using testing::ScriptedOwner;
using R = KeyframeReason;

PublicationReport published_to(std::uint64_t viewer, std::uint32_t fid, std::uint32_t wire_seq) {
  PublicationReport r;
  r.wire_seq = wire_seq;
  r.viewer = viewer;
  r.lane_a = 1;
  r.source = 3;
  r.published_wall_us = 5'000'000;
  r.key_bytes = 100'000;  // 800 ms at 1 Mbit/s
  r.base_allowance_us = 50'000;
  r.spread_allowance_us = 10'000;
  r.rate_bps = 1'000'000;
  r.epoch = 1;
  r.fid = fid;
  return r;
}

// A reference episode for viewers 7 and 8, submitted as frame 46.
void submitted_reference(const ScriptedOwner& s, Receipts& book) {
  ASSERT_EQ(s.reference_loss().kind, Decision::Kind::Reference);
  auto sel = s.owner.take_key_request(3).second;
  sel->mark_submitted_as_reference();
  book.submit_source(1, 46, std::move(sel));
}

TEST(Publication, EachViewerExtendsTheDeliveryDeadlineOnceAndOnlyLater) {
  ScriptedOwner s;
  Receipts book;
  submitted_reference(s, book);
  const Instant t0 = s.clock->now;
  // 50 ms + 2 × 10 ms + 800 ms + 250 ms.
  const auto allowance = std::chrono::microseconds(1'120'000);
  s.owner.published(published_to(7, 46, 11));
  auto v = s.owner.view().current;
  EXPECT_EQ(v->phase, Phase::Published);
  EXPECT_EQ(v->delivery_deadline, t0 + allowance);
  EXPECT_EQ(s.owner.next_deadline()->kind, "delivery");
  s.clock->advance(std::chrono::milliseconds(100));
  s.owner.published(published_to(7, 46, 12));  // same viewer and epoch: no extension
  EXPECT_EQ(s.owner.view().current->delivery_deadline, t0 + allowance);
  s.owner.published(published_to(8, 46, 13));
  EXPECT_EQ(s.owner.view().current->delivery_deadline, s.clock->now + allowance);
  // Reports for another fid or an unknown viewer change nothing.
  s.owner.published(published_to(9, 46, 14));
  s.owner.published(published_to(8, 45, 14));
  EXPECT_EQ(s.owner.view().current->wire_seq, 13u);
}

TEST(Publication, AFullKeyPublishedLeavesTheClaimAndSetsTheReferenceFloor) {
  ScriptedOwner s;
  s.viewer_decoded(7, 1, 3, 2, 40);
  Receipts book;
  ASSERT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  book.submit_source(1, 50, s.owner.take_key_request(3).second);
  s.owner.published(published_to(7, 50, 11));
  auto v = s.owner.view();
  EXPECT_FALSE(v.current);
  ASSERT_TRUE(v.last_published);
  EXPECT_EQ(v.reference_floor, 50u);
  // Repair of that key failing on the lane fails the published episode.
  s.owner.repair_failed(RepairReport{7, 1, 3, 1, 0, 11, 50});
  EXPECT_FALSE(s.owner.view().last_published);
}

TEST(Publication, AFullKeyNobodyCanReceiveWaitsForANewCapture) {
  ScriptedOwner s;
  s.viewer_decoded(7, 1, 3, 2, 40);
  s.viewer_decoded(8, 1, 3, 2, 40);
  Receipts book;
  ASSERT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  book.submit_source(1, 50, s.owner.take_key_request(3).second);
  s.owner.discarded_by(7, 1, 3, 50);
  EXPECT_EQ(s.owner.view().current->phase, Phase::Submitted);  // viewer 8 may still get it
  s.owner.detach(8, 1);
  const auto v = s.owner.view().current;
  EXPECT_EQ(v->phase, Phase::Claimed);
  EXPECT_TRUE(v->ordinary_ready);
  EXPECT_FALSE(v->recovery_fid);
}

TEST(Outage, AnAbandonedPublicationFailsTheReferenceEpisode) {
  ScriptedOwner s;
  Receipts book;
  submitted_reference(s, book);
  s.owner.published(published_to(7, 46, 11));
  s.owner.abandoned(3, 7, 1, 1, 0, 12);  // another wire sequence: nothing
  EXPECT_TRUE(s.owner.view().current);
  s.owner.abandoned(3, 7, 1, 1, 0, 11);
  EXPECT_FALSE(s.owner.view().current);
}

TEST(ViewerFacts, ANewerSourceStampFailsTheReferencePathAndEveryViewersReference) {
  ScriptedOwner s;
  ASSERT_EQ(s.reference_loss().kind, Decision::Kind::Reference);
  s.owner.viewer_fact_observed(8, 1, 4, 2, 2, true, s.clock->wall_us, s.clock->now);
  const auto v = s.owner.view();
  EXPECT_FALSE(v.current);
  EXPECT_FALSE(v.has_reference_fact);
  EXPECT_EQ(v.source, 4u);
  EXPECT_FALSE(std::get<2>(v.viewers.at(7)));
  EXPECT_FALSE(std::get<3>(v.viewers.at(7)));
  // An older stamp, another epoch or an older decoder generation is ignored.
  s.owner.viewer_fact_observed(7, 1, 3, 2, 41, true, s.clock->wall_us, s.clock->now);
  s.owner.viewer_fact_observed(7, 2, 4, 2, 41, true, s.clock->wall_us, s.clock->now);
  s.owner.viewer_fact_observed(7, 1, 4, 1, 41, true, s.clock->wall_us, s.clock->now);
  EXPECT_FALSE(std::get<3>(s.owner.view().viewers.at(7)));
  // Registration at an older or equal epoch keeps the fact.
  s.owner.register_viewer(8, 1);
  EXPECT_EQ(std::get<3>(s.owner.view().viewers.at(8)), 2u);
}

// A chain outlives many sessions: every viewer lane that leaves takes its fact
// with it, so the owner holds only the lanes still watching and, once the last
// has gone, is as unmanaged as a fresh chain's.
TEST(ViewerFacts, EveryLaneThatLeavesTakesItsFactWithIt) {
  ScriptedOwner s;
  s.viewer_decoded(1, 1, 3, 2, 40);  // stays throughout
  for (std::uint64_t viewer = 100; viewer < 300; ++viewer) {
    s.viewer_decoded(viewer, 1, 3, 2, 40);
    s.owner.register_viewer(viewer, 2);  // a new epoch of the lane replaces its fact
    s.owner.detach(viewer, 1);           // the old epoch's detach is stale: the lane stays
    ASSERT_TRUE(s.owner.view().viewers.contains(viewer));
    s.owner.detach(viewer, 2);
  }
  const auto v = s.owner.view();
  EXPECT_EQ(v.viewers.size(), 1u);
  ASSERT_TRUE(v.viewers.contains(1));
  EXPECT_TRUE(std::get<1>(v.viewers.at(1)));
  EXPECT_TRUE(s.owner.managed());
  s.owner.detach(1, 1);
  EXPECT_TRUE(s.owner.view().viewers.empty());
  EXPECT_FALSE(s.owner.managed());
  // The next viewer starts as on a fresh chain's owner.
  s.owner.register_viewer(1, 3);
  EXPECT_TRUE(std::get<1>(s.owner.view().viewers.at(1)));
  EXPECT_TRUE(s.owner.managed());
}

}  // namespace
}  // namespace tavric_host::recovery_publication
