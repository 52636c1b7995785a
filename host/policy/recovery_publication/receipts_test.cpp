// The encoder's book of submissions and the selections it binds.
#include <gtest/gtest.h>

#include "host/policy/recovery_publication/receipts.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::recovery_publication {
namespace {

using testing::ScriptedOwner;
using R = KeyframeReason;

// Opens a full claim on source 3 and takes its key request. The empty request passes because
// SubscriberJoin counts as structural, which skips the receiver-damage and rate checks.
std::optional<Selection> full_claim(const ScriptedOwner& s) {
  EXPECT_EQ(s.request(3, R::SubscriberJoin, {}).kind, Decision::Kind::Full);
  return s.owner.take_key_request(3).second;
}

TEST(Receipts, ANonIncreasingReceiptIdClosesTheBookAndReArmsItsSelection) {
  ScriptedOwner s;
  Receipts book;
  book.submit_source(7, 70, std::nullopt);
  auto sel = full_claim(s);
  ASSERT_TRUE(sel);
  // Receipt id 7 repeats, so the book closes and the selection passed in is dropped unconsumed.
  book.submit_source(7, 71, std::move(sel));
  EXPECT_TRUE(book.closed());
  EXPECT_EQ(book.size(), 0u);
  EXPECT_TRUE(s.owner.needs_capture());  // the claim waits for another capture
  // The re-armed claim can be taken again, but a closed book drops this selection as well, even
  // though 8 is greater than 7, and the claim is re-armed once more.
  book.submit_source(8, 72, s.owner.take_key_request(3).second);
  EXPECT_EQ(book.size(), 0u);
  EXPECT_TRUE(s.owner.needs_capture());
}

TEST(Receipts, ASubmissionFollowsTheFrameAndItsDropAsksForAFreshCapture) {
  ScriptedOwner s;
  Receipts book(/*retry=*/true);
  book.submit_source(1, 10, full_claim(s));
  auto v = s.owner.view().current;
  EXPECT_EQ(v->phase, Phase::Submitted);
  // The recovery is known by the frame id 10, not by the receipt id 1.
  EXPECT_EQ(v->recovery_fid, 10u);
  EXPECT_EQ(v->encoder, book.encoder_identity());
  EXPECT_FALSE(s.owner.needs_capture());
  // Frames after it continue the claim without registering.
  book.submit_source(2, 11, std::nullopt);
  auto cont = book.take_output(2);
  ASSERT_TRUE(cont);
  EXPECT_FALSE(cont->registered());
  // The recovery frame is lost in the encoder: the claim is ready again.
  auto sub = book.take_output(1);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->registered());
  EXPECT_TRUE(sub->is_current());
  // Dropping it runs finish(): receipt 1 was the only entry in flight and the book was made with
  // retry, so the claim is re-armed.
  sub.reset();
  EXPECT_TRUE(s.owner.needs_capture());
  EXPECT_EQ(s.owner.view().current->phase, Phase::Claimed);
}

TEST(Receipts, EachBookHasItsOwnIdentityHandsEachSubmissionOutOnceAndKeepsTheFirstReason) {
  ScriptedOwner s;
  Receipts a;
  Receipts b;
  EXPECT_NE(a.encoder_identity(), b.encoder_identity());
  a.submit_source(3, 30, full_claim(s));
  auto out = a.take_output(3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->fid(), 30u);
  // The first take erased the entry, so the same id yields nothing now.
  EXPECT_FALSE(a.take_output(3));
  out->note_failure({NativeFailureKind::FrameDropped, 1, 0, 2, true});
  // The first call already replaced the default UnclassifiedDrop, so this reason is ignored.
  out->note_failure({NativeFailureKind::CallbackError, 1, -1, 0, false});
  EXPECT_EQ(out->reason().kind, NativeFailureKind::FrameDropped);
}

TEST(Receipts, TheOldestReceiptIdGoesFirstWhenTheBookIsFull) {
  ScriptedOwner s;
  Receipts book;
  book.submit_source(1, 1, full_claim(s));
  // One recovery frame plus 512 continuations makes 513 entries, one over the cap, so receipt 1 is
  // evicted on the last call.
  for (std::uint32_t id = 2; id <= 513; ++id) book.submit_source(id, id, std::nullopt);
  EXPECT_EQ(book.size(), 512u);
  EXPECT_FALSE(book.take_output(1));
  EXPECT_TRUE(book.take_output(2));
}

TEST(Selections, AReferenceRecoveryMustFollowTheHole) {
  ScriptedOwner s;
  s.viewer_decoded(7, 1, 3, 2, 40);
  s.owner.reference_fact(3, 9, 30);
  auto r = ScriptedOwner::loss(7, 1, 3, 2, 40, 100);
  ASSERT_EQ(s.request(3, R::ClientRequest, r).kind, Decision::Kind::Reference);
  auto sel = s.owner.take_key_request(3).second;
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->is_reference_selection());
  // The hole is at 100, so a recovery frame numbered 100 does not lie after it: it is refused and
  // the phase stays Selected. 101 is accepted.
  EXPECT_FALSE(sel->begin_submission(100));
  EXPECT_EQ(s.owner.view().current->phase, Phase::Selected);
  EXPECT_TRUE(sel->begin_submission(101));
  EXPECT_EQ(s.owner.view().current->phase, Phase::Submitted);
  // Coded as a full key after all, the episode becomes a full one.
  auto full = std::move(*sel).full_key_submitted();
  EXPECT_FALSE(full.is_reference_selection());
  EXPECT_EQ(s.owner.view().current->kind, EpisodeKind::Full);
}

TEST(Selections, AnotherEncoderWithoutAReferenceSubmissionInvalidatesViewersReferences) {
  ScriptedOwner s;
  s.viewer_decoded(7, 1, 3, 2, 40);
  Receipts first;
  Receipts second;
  first.submit_source(1, 10, full_claim(s));
  EXPECT_EQ(s.owner.view().encoder, first.encoder_identity());
  // The chain had no encoder before, so binding the first one does not count as a change.
  EXPECT_FALSE(s.owner.view().awaiting_reference);
  EXPECT_TRUE(std::get<2>(s.owner.view().viewers.at(7)));
  s.clock->advance(std::chrono::seconds(16));
  // A second book has its own encoder identity, and this selection is a full key, so viewer 7's
  // reference stops being current.
  second.submit_source(1, 20, full_claim(s));
  const auto v = s.owner.view();
  EXPECT_EQ(v.encoder, second.encoder_identity());
  EXPECT_TRUE(v.awaiting_reference);
  EXPECT_FALSE(std::get<2>(v.viewers.at(7)));
}

}  // namespace
}  // namespace tavric_host::recovery_publication
