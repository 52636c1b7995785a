// The owner's decisions: reference, full and coalesced recoveries and each
// refusal, and how episodes replace and survive one another.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/policy/recovery_publication/receipts.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::recovery_publication {
namespace {

using testing::ScriptedOwner;
using K = Decision::Kind;
using R = KeyframeReason;

constexpr std::uint64_t kSource = 3;
constexpr std::uint64_t kViewer = 7;

// A viewer that decoded frame 40 and an encoder whose acknowledged reference is
// frame 30: a loss at frame 45 can be repaired from the reference.
void reference_ready(const ScriptedOwner& s) {
  s.viewer_decoded(kViewer, 1, kSource, 2, 40);
  s.owner.reference_fact(kSource, /*encoder=*/9, /*fid=*/30);
}

RecoveryRequest loss_at(std::uint32_t hole) { return ScriptedOwner::loss(kViewer, 1, kSource, 2, 40, hole); }

RecoveryRequest bare(bool damage, bool rate) {
  RecoveryRequest r;
  r.receiver_damage = damage;
  r.rate_admitted = rate;
  return r;
}

struct DecisionCase {
  const char* name;
  std::function<Decision(const ScriptedOwner&)> script;
  Decision expected;
};

class Decisions : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decisions, TheOwnerAnswersAsTheEvidenceAllows) {
  ScriptedOwner s;
  EXPECT_EQ(GetParam().script(s), GetParam().expected);
}

const Decision kFull{K::Full, {}};
const Decision kReference{K::Reference, {}};
const Decision kCoalesced{K::Coalesced, {}};

INSTANTIATE_TEST_SUITE_P(
    Table, Decisions,
    ::testing::Values(
        DecisionCase{"client_request_without_damage",
                     [](const ScriptedOwner& s) { return s.request(kSource, R::ClientRequest, bare(false, true)); },
                     Decision::refuse("no-receiver-damage")},
        DecisionCase{"client_request_without_rate_admission",
                     [](const ScriptedOwner& s) { return s.request(kSource, R::ClientRequest, bare(true, false)); },
                     Decision::refuse("rate-limit")},
        DecisionCase{"subscriber_join_needs_neither",
                     [](const ScriptedOwner& s) { return s.request(kSource, R::SubscriberJoin, bare(false, false)); },
                     kFull},
        DecisionCase{"host_lane_damage_within_a_full_claim",
                     [](const ScriptedOwner& s) {
                       s.request(kSource, R::SubscriberJoin, {});
                       s.clock->advance(std::chrono::seconds(14));
                       return s.request(kSource, R::HostLaneDamage, {});
                     },
                     kCoalesced},
        DecisionCase{"second_loss_while_a_full_key_is_pending",
                     [](const ScriptedOwner& s) {
                       s.request(kSource, R::SubscriberJoin, {});
                       return s.request(kSource, R::ClientRequest, bare(true, true));
                     },
                     Decision::refuse("full-key-pending")},
        DecisionCase{"after_the_full_claim_lapses_a_new_one_opens",
                     [](const ScriptedOwner& s) {
                       s.request(kSource, R::SubscriberJoin, {});
                       s.clock->advance(std::chrono::seconds(15));
                       return s.request(kSource, R::ClientRequest, bare(true, true));
                     },
                     kFull},
        DecisionCase{"older_chain_source_than_known",
                     [](const ScriptedOwner& s) {
                       s.request(kSource, R::SubscriberJoin, {});
                       return s.request(kSource - 1, R::SubscriberJoin, {});
                     },
                     Decision::refuse("stale-source-stamp")},
        DecisionCase{"request_names_another_source",
                     [](const ScriptedOwner& s) {
                       auto r = bare(true, true);
                       r.source = kSource + 1;
                       return s.request(kSource, R::ClientRequest, r);
                     },
                     Decision::refuse("stale-source-stamp")},
        DecisionCase{"older_decoder_generation_than_the_viewer_fact",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       return s.request(kSource, R::ClientRequest, ScriptedOwner::loss(kViewer, 1, kSource, 1, 40, 45));
                     },
                     Decision::refuse("stale-viewer-stamp")},
        DecisionCase{"another_epoch_than_the_viewer_fact",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       return s.request(kSource, R::ClientRequest, ScriptedOwner::loss(kViewer, 2, kSource, 2, 40, 45));
                     },
                     Decision::refuse("stale-viewer-stamp")},
        DecisionCase{"reference_capable_viewer",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       return s.request(kSource, R::ClientRequest, loss_at(45));
                     },
                     kReference},
        DecisionCase{"reference_not_before_the_hole",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       return s.request(kSource, R::ClientRequest, loss_at(30));
                     },
                     kFull},
        DecisionCase{"reference_not_allowed_for_the_chain",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       return s.request(kSource, R::ClientRequest, loss_at(45), false);
                     },
                     kFull},
        DecisionCase{"structural_reason_with_reference_capable_viewer",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       auto r = loss_at(45);
                       return s.request(kSource, R::FullKeyDecodeFailed, r);
                     },
                     kFull},
        DecisionCase{"stale_viewer_report_is_no_reference",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       s.clock->advance(std::chrono::seconds(5));
                       return s.request(kSource, R::ClientRequest, loss_at(45));
                     },
                     kFull},
        DecisionCase{"no_registered_viewer_is_never_reference",
                     [](const ScriptedOwner& s) {
                       s.owner.reference_fact(kSource, 9, 30);
                       auto r = loss_at(45);
                       r.viewer.reset();
                       return s.request(kSource, R::ClientRequest, r);
                     },
                     kFull},
        DecisionCase{"second_loss_of_the_same_viewer_joins_the_reference_episode",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       s.request(kSource, R::ClientRequest, loss_at(45));
                       return s.request(kSource, R::ClientRequest, loss_at(47));
                     },
                     kCoalesced},
        DecisionCase{"newer_decoder_generation_forces_a_full_key",
                     [](const ScriptedOwner& s) {
                       reference_ready(s);
                       s.request(kSource, R::ClientRequest, loss_at(45));
                       return s.request(kSource, R::ClientRequest, ScriptedOwner::loss(kViewer, 1, kSource, 3, 40, 46));
                     },
                     kFull}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Requests, JoiningMergesTheLaterHoleAndANewerGenerationFailsTheReference) {
  ScriptedOwner s;
  reference_ready(s);
  ASSERT_EQ(s.request(kSource, R::ClientRequest, loss_at(45)).kind, K::Reference);
  const auto first = s.owner.view().current->serial;
  ASSERT_EQ(s.request(kSource, R::ClientRequest, loss_at(47)).kind, K::Coalesced);
  // The merged hole (47) is what a reference frame must now follow.
  auto [taken, sel] = s.owner.take_key_request(kSource);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(sel->begin_submission(47));
  EXPECT_TRUE(sel->begin_submission(48));

  ASSERT_EQ(s.request(kSource, R::ClientRequest, ScriptedOwner::loss(kViewer, 1, kSource, 3, 40, 49)).kind, K::Full);
  const auto v = s.owner.view();
  EXPECT_NE(v.current->serial, first);
  EXPECT_EQ(v.current->kind, EpisodeKind::Full);
  EXPECT_TRUE(v.survivors.empty());
}

// Drives the current reference episode to Submitted with the frame `fid`.
void submit_reference(const ScriptedOwner& s, Receipts& book, std::uint32_t receipt, std::uint32_t fid) {
  auto [taken, sel] = s.owner.take_key_request(kSource);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(sel->begin_submission(fid));
  sel->mark_submitted_as_reference();
  book.submit_source(receipt, fid, std::move(sel));
}

TEST(Requests, SubmittedReferenceEpisodesSurviveUpToTheCustodyCap) {
  ScriptedOwner s;
  reference_ready(s);
  Receipts book;
  std::uint32_t hole = 45;
  ASSERT_EQ(s.request(kSource, R::ClientRequest, loss_at(hole)).kind, K::Reference);
  for (std::uint32_t i = 0; i < 64; ++i) {
    submit_reference(s, book, i + 1, hole + 1);
    // The submission made this encoder the chain's encoder; the reference follows it.
    s.owner.reference_fact(kSource, book.encoder_identity(), 30);
    hole += 2;
    ASSERT_EQ(s.request(kSource, R::ClientRequest, loss_at(hole)).kind, K::Reference) << i;
  }
  EXPECT_EQ(s.owner.view().survivors.size(), 64u);
  submit_reference(s, book, 100, hole + 1);
  EXPECT_EQ(s.request(kSource, R::ClientRequest, loss_at(hole + 2)), Decision::refuse("submitted-custody-cap"));
  // The cap holds for structural requests too, until the survivors' deadlines pass.
  EXPECT_EQ(s.request(kSource, R::SecureExit, {}), Decision::refuse("submitted-custody-cap"));
  s.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(s.request(kSource, R::SecureExit, {}).kind, K::Full);
  EXPECT_TRUE(s.owner.view().survivors.empty());
}

TEST(HandOff, OneEncoderTakesAClaimAndOnlyForItsSource) {
  ScriptedOwner s;
  ASSERT_EQ(s.request(kSource, R::SubscriberJoin, {}).kind, K::Full);
  EXPECT_TRUE(s.owner.needs_capture());
  EXPECT_FALSE(s.owner.take_key_request(kSource + 1).first);
  auto [taken, sel] = s.owner.take_key_request(kSource);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(s.owner.take_key_request(kSource).first);
  EXPECT_FALSE(s.owner.needs_capture());
  EXPECT_EQ(s.owner.view().current->phase, Phase::Selected);
  // Given up unused, the claim waits for the next capture again.
  sel.reset();
  EXPECT_TRUE(s.owner.needs_capture());
  EXPECT_EQ(s.owner.view().current->phase, Phase::Claimed);
  // A structural join takes a claim that is not marked ready.
  auto again = s.owner.take_key_request(kSource).second;
  EXPECT_FALSE(s.owner.join_structural_request(kSource));
  again.reset();
  EXPECT_TRUE(s.owner.join_structural_request(kSource));
}

TEST(NativeClaims, AReceiptIsRefusedWhileAnySurvivorIsHeld) {
  ScriptedOwner s;
  bool hooked = false;
  auto receipt = s.owner.claim_native_with_source(kSource, 5'000, 15'000'000, [&] { hooked = true; });
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(hooked);
  EXPECT_EQ(receipt->snapshot().claim_deadline_us, 15'005'000u);
  // The same source gets the same receipt back; another source nothing.
  EXPECT_TRUE(s.owner.claim_native_with_source(kSource, 6'000, 15'000'000, {})->same(*receipt));
  EXPECT_FALSE(s.owner.claim_native_with_source(kSource + 1, 6'000, 15'000'000, {}));
  // Invalidation retires the pending receipt as dropped.
  s.owner.invalidate();
  EXPECT_EQ(receipt->snapshot().output, NativeOutput::Retired);
  EXPECT_EQ(receipt->snapshot().retired->kind, Retirement::Kind::Dropped);

  reference_ready(s);
  Receipts book;
  ASSERT_EQ(s.request(kSource, R::ClientRequest, loss_at(45)).kind, K::Reference);
  submit_reference(s, book, 1, 46);
  s.owner.reference_fact(kSource, book.encoder_identity(), 30);
  ASSERT_EQ(s.request(kSource, R::ClientRequest, loss_at(47)).kind, K::Reference);
  ASSERT_EQ(s.owner.view().survivors.size(), 1u);
  // The viewer decodes past the current hole: that episode is confirmed and
  // gone, the submitted survivor stays.
  s.owner.viewer_fact_observed(kViewer, 1, kSource, 2, 48, true, s.clock->wall_us, s.clock->now);
  EXPECT_FALSE(s.owner.view().current);
  ASSERT_EQ(s.owner.view().survivors.size(), 1u);
  EXPECT_FALSE(s.owner.claim_native_with_source(kSource, 7'000, 15'000'000, {}));
  // A structural request drops every survivor.
  EXPECT_EQ(s.request(kSource, R::SecureExit, {}).kind, K::Full);
  EXPECT_TRUE(s.owner.view().survivors.empty());
}

// A structural key is held back only by a native claim of the same source;
// `touch` marks the receiver's renewed ask on a receipt that is not retired.
struct StructuralCase {
  const char* name;
  enum class Claim : std::uint8_t { None, Full, Native, NativeOtherSource, NativeRetired } claim;
  bool touch;
  bool armed;
  bool touched;
};

class StructuralKeys : public ::testing::TestWithParam<StructuralCase> {};

TEST_P(StructuralKeys, ANativeClaimPendingHoldsTheStructuralKeyBack) {
  using C = StructuralCase::Claim;
  const auto& c = GetParam();
  ScriptedOwner s;
  std::optional<NativeReceipt> receipt;
  switch (c.claim) {
    case C::None: break;
    case C::Full: ASSERT_TRUE(s.owner.claim_full_source(kSource)); break;
    case C::Native:
    case C::NativeRetired:
      receipt = s.owner.claim_native_with_source(kSource, 5'000, 15'000'000, {});
      ASSERT_TRUE(receipt);
      if (c.claim == C::NativeRetired) ASSERT_TRUE(receipt->retire_pending(Retirement{}));
      break;
    case C::NativeOtherSource:
      receipt = s.owner.claim_native_with_source(kSource + 1, 5'000, 15'000'000, {});
      ASSERT_TRUE(receipt);
      break;
  }
  s.clock->advance(std::chrono::milliseconds(3));
  int armed_calls = 0;
  EXPECT_EQ(s.owner.arm_structural_unless_native_pending_for(c.touch, kSource, [&] { ++armed_calls; }), c.armed);
  EXPECT_EQ(armed_calls, c.armed ? 1 : 0);
  if (receipt) {
    const auto at = receipt->snapshot().receiver_request_at;
    EXPECT_EQ(at.has_value(), c.touched);
    if (c.touched) EXPECT_EQ(*at, s.clock->now);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StructuralKeys,
    ::testing::Values(StructuralCase{"no_claim", StructuralCase::Claim::None, true, true, false},
                      StructuralCase{"full_claim", StructuralCase::Claim::Full, true, true, false},
                      StructuralCase{"native_of_other_source", StructuralCase::Claim::NativeOtherSource, true, true,
                                     false},
                      StructuralCase{"native_untouched", StructuralCase::Claim::Native, false, false, false},
                      StructuralCase{"native_touched", StructuralCase::Claim::Native, true, false, true},
                      StructuralCase{"native_retired", StructuralCase::Claim::NativeRetired, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavric_host::recovery_publication
