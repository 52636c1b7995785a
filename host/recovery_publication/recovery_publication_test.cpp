#include "host/recovery_publication/recovery_publication.h"

#include <gtest/gtest.h>

namespace tavric_host::recovery_publication {
namespace {

using Claim = Episode::Claim;

Claim claim_of(const std::shared_ptr<Episode>& e) {
  std::lock_guard lock(e->mu);
  return e->claim;
}

TEST(Receipts, EachBookHasItsOwnIdentityAndHandsEachSubmissionOutOnce) {
  Receipts a;
  Receipts b;
  EXPECT_NE(a.encoder_identity(), b.encoder_identity());
  a.submit_source(3, 30, std::nullopt);
  auto out = a.take_output(3);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->fid(), 30u);
  EXPECT_FALSE(out->has_selection());
  EXPECT_FALSE(a.take_output(3));
}

TEST(Selection, KeySubmissionReportsItsOutcomeToTheEpisode) {
  auto e = std::make_shared<Episode>();
  auto s = Selection::key(e, 9);
  EXPECT_EQ(s.diagnostic_native_receipt(), 9u);
  ASSERT_TRUE(s.begin_submission(5));
  EXPECT_EQ(claim_of(e), Claim::Submitting);
  auto keyed = std::move(s).full_key_submitted();
  EXPECT_TRUE(keyed.satisfied_by_key());
  EXPECT_EQ(claim_of(e), Claim::SubmittedKey);
  {
    Submission sub(5, std::move(keyed));
    sub.note_failure({NativeFailureKind::FrameDropped, 1, 0, 2, true});
    sub.note_failure({NativeFailureKind::CallbackError, 1, -1, 0, false});  // the first reason stays
  }
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->claim, Claim::Failed);
  ASSERT_TRUE(e->failure);
  EXPECT_EQ(e->failure->kind, NativeFailureKind::FrameDropped);
}

TEST(Selection, RetiredEpisodesRefuseAndUnusedSelectionsReturnTheirClaim) {
  auto e = std::make_shared<Episode>();
  {
    auto s = Selection::key(e);
    ASSERT_TRUE(s.begin_submission(1));
  }
  EXPECT_EQ(claim_of(e), Claim::Ready);
  {
    std::lock_guard lock(e->mu);
    e->current = false;
  }
  auto r = Selection::reference(e);
  EXPECT_FALSE(r.begin_submission(2));
  EXPECT_FALSE(r.diagnostic_native_receipt());
  EXPECT_TRUE(r.reference_allowed());
}

TEST(Submission, ReferenceOutputsAreClassifiedAndReported) {
  auto e = std::make_shared<Episode>();
  auto s = Selection::reference(e);
  ASSERT_TRUE(s.begin_submission(4));
  s.mark_submitted_as_reference();
  {
    Submission sub(4, std::move(s));
    EXPECT_TRUE(sub.was_reference());
    EXPECT_TRUE(sub.is_reference());
    EXPECT_TRUE(sub.is_current());
    sub.output_with_native_custody(true, true);
  }
  std::lock_guard lock(e->mu);
  EXPECT_EQ(e->claim, Claim::Output);
  EXPECT_TRUE(e->custody);
}

}  // namespace
}  // namespace tavric_host::recovery_publication
