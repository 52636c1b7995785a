// The custody invariants: a consistent state passes every check, and each
// broken rule is reported by its own check with its fixed sentence.
#include "host-control/invariants/checks/checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "host-control/invariants/checks/testing/populated.h"

namespace tavric_host_control::invariants {
namespace {

namespace ph = model::stream::phase;
using model::stream::SourceClaim;
using model::stream::SourceSel;
using testing::Populated;

// Session 5 waits for its subscription (op "s1") to settle, owing reply 7;
// the reply is registered, paired and taken into service.
void owe_subscription_reply(Populated& p) {
  auto& record = p.state.sessions.at(ids::SessionId{5});
  record.pending_subscription = model::session::PendingSubscription{
      ids::ReplyTarget{7}, ids::ClientOperationId{"s1"}, {}, ids::SubscriptionGeneration{1}, ids::DeadlineId{2}};
  p.state.next_deadline_id = ids::Monotonic<ids::DeadlineId>(3);
  p.snapshot.timers.emplace_back(ids::DeadlineId{2},
                                 effect::owner::Subscription{ids::SessionId{5}, ids::SubscriptionGeneration{1}});
  p.snapshot.live_replies.push_back(ids::ReplyTarget{7});
  p.snapshot.reply_pairings.push_back({ids::ReplyTarget{7}, "s1", ids::SessionId{5}});
}

TEST(InvariantChecksTest, AFreshStatePassesAllNineteen) {
  const model::host::HostState fresh{model::host::BootFacts{std::nullopt, "Main display", 4, true}};
  EXPECT_TRUE(run_checks(fresh, nullptr).empty());
  CustodyInvariantSnapshot empty_custody;
  empty_custody.optional_free = model::resources::EffectBudget::kOptionalSlots;
  empty_custody.lifecycle_free = model::resources::EffectBudget::kLifecycleSlots;
  empty_custody.result_cells_free = model::resources::EffectBudget::kResultCells;
  empty_custody.session_slots_free = 64;
  EXPECT_TRUE(run_checks(fresh, &empty_custody).empty());

  const Populated busy = testing::populated(64, 16);
  EXPECT_TRUE(run_checks(busy.state, &busy.snapshot).empty());
}

TEST(InvariantChecksTest, EachBrokenRuleIsReportedByItsCheck) {
  struct Case {
    const char* name;
    std::function<void(Populated&)> breaks;
    std::uint8_t invariant;
    std::string detail;
  };
  const Case cases[] = {
      {"a stream id the allocator has not handed out",
       [](Populated& p) { p.state.next_stream_id = ids::Monotonic<ids::StreamId>(16); }, 1,
       "stream id at or above the allocator"},
      {"a demand attempt above the watermark",
       [](Populated& p) {
         p.state.demand_revision = 3;
         p.state.bootstrap_attempt = 4;
       },
       1, "attempted demand revision above the watermark"},
      {"two rows claiming one window",
       [](Populated& p) {
         auto& row = p.state.streams.at(ids::StreamId{2});
         row.phase =
             model::stream::StreamPhase(ph::Active{SourceClaim::of(SourceSel::window(1)), ids::ChainLease{102}, true});
       },
       2, "one source held by two custody positions"},
      {"no primary stream", [](Populated& p) { p.state.streams.erase(ids::StreamId{0}); }, 3, "sid 0 absent"},
      {"a secondary permit not accounted for", [](Populated& p) { p.state.secondary_in_use = 15; }, 3,
       "secondary units not conserved (permits + free != cap)"},
      {"a chain without its latch", [](Populated& p) { p.snapshot.chain_latches.pop_back(); }, 4,
       "a held lease without its registered source"},
      {"a result cell gone missing", [](Populated& p) { p.snapshot.result_cells_free = 511; }, 4,
       "result cells not conserved"},
      {"a terminating session still open",
       [](Populated& p) { p.state.sessions.at(ids::SessionId{3}).phase = model::session::SessionPhase::Terminating; },
       5, "terminating session without a Revoked fence"},
      {"an advertised row without a label", [](Populated& p) { p.state.streams.at(ids::StreamId{4}).label.clear(); }, 7,
       "an advertised row without its committed label"},
      {"two lanes without the multistream latch",
       [](Populated& p) {
         auto& record = p.state.sessions.at(ids::SessionId{2});
         record.wire_multistream_latched = false;
         record.lanes[ids::StreamId{0}] = {};
         record.lanes[ids::StreamId{1}] = {};
       },
       8, "multiple lanes without the multistream latch"},
      {"an applied lane the cursor lost",
       [](Populated& p) {
         p.snapshot.applied_lanes.emplace_back(ids::SessionId{1}, ids::StreamId{1}, ids::Generation{1},
                                               ids::EgressLaneEpoch{9});
       },
       9, "a runtime-applied lane missing from the cursor"},
      {"an input cache never committed", [](Populated& p) { p.snapshot.committed_input_projection.reset(); }, 10,
       "cached input projection was never committed"},
      {"a controller that is not live",
       [](Populated& p) {
         p.state.control.kind = model::host::ControlAuthority::Kind::Stable;
         p.state.control.controller = ids::SessionId{99};
         p.state.input_fence->controller = ids::SessionId{99};
         p.snapshot.committed_input_projection->controller = ids::SessionId{99};
       },
       11, "stable controller not live and visible"},
      {"a focus on a missing row",
       [](Populated& p) { p.state.sessions.at(ids::SessionId{5}).focus = ids::StreamId{40}; }, 13,
       "focus names an absent row"},
      {"an orphan timer",
       [](Populated& p) {
         p.snapshot.timers.emplace_back(ids::DeadlineId{5},
                                        effect::owner::RetargetConfirm{ids::StreamId{1}, ids::Generation{1}});
       },
       14, "an orphan supervised timer"},
      {"a session slot counted free while a session holds it", [](Populated& p) { p.snapshot.session_slots_free = 1; },
       17, "session slots not conserved"},
      {"an optional slot lost", [](Populated& p) { p.snapshot.optional_free = 255; }, 18,
       "optional slots not conserved"},
      {"an accepted receipt nobody owns",
       [](Populated& p) { p.snapshot.live_receipts.push_back(ids::ReceiptTarget{7}); }, 19,
       "a live registration without its owner"},
      {"a subscription's reply registered without its pairing",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.clear();
       },
       19, "a live reply target without its op pairing"},
      {"a subscription's reply paired without an operation",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.front().op.reset();
       },
       19, "an incomplete op pairing for an op-carrying owner"},
      {"a subscription's reply paired with another operation",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.front().op = "s2";
       },
       19, "an op pairing with the wrong operation"},
      {"a subscription's reply paired with another session",
       [](Populated& p) {
         owe_subscription_reply(p);
         p.snapshot.reply_pairings.front().session = ids::SessionId{6};
       },
       19, "an op pairing with the wrong session"},
  };
  for (const auto& c : cases) {
    Populated p = testing::populated(64, 16);
    c.breaks(p);
    const auto found = run_checks(p.state, &p.snapshot);
    ASSERT_FALSE(found.empty()) << c.name;
    EXPECT_EQ(found.front().invariant, c.invariant) << c.name;
    EXPECT_EQ(found.front().detail, c.detail) << c.name;
    EXPECT_EQ(found.front().check.substr(0, 9),
              "check_" + std::string(c.invariant < 10 ? "0" : "") + std::to_string(c.invariant) + "_")
        << c.name;
  }
}

TEST(InvariantChecksTest, AnOwedReplyWithItsPairingKeepsEveryInvariant) {
  Populated p = testing::populated(64, 16);
  owe_subscription_reply(p);
  EXPECT_EQ(run_checks(p.state, &p.snapshot), std::vector<Violation>{});
}

TEST(InvariantChecksTest, RulesThatNeedTheSnapshotPassWithoutIt) {
  Populated p = testing::populated(64, 16);
  p.state.sessions.at(ids::SessionId{3}).phase = model::session::SessionPhase::Terminating;
  p.snapshot.chain_latches.clear();
  EXPECT_TRUE(run_checks(p.state, nullptr).empty());
}

TEST(InvariantChecksTest, TheDemandWatermarkItselfIsAllowed) {
  Populated p = testing::populated(1, 0);
  p.state.demand_revision = 3;
  p.state.bootstrap_attempt = 3;
  EXPECT_FALSE(check_01_identity_monotonicity(p.state, &p.snapshot));
}

TEST(InvariantChecksTest, AimableStreamsFollowControlAndTheSecureDesktop) {
  Populated p = testing::populated(2, 2);
  p.state.streams.at(ids::StreamId{0}).phase =
      model::stream::StreamPhase(ph::Active{SourceClaim::of(SourceSel::display(1)), ids::ChainLease{7}, false});
  using Aimable = std::map<ids::StreamId, ids::Generation>;
  const Aimable all = {{ids::StreamId{0}, ids::Generation{0}},
                       {ids::StreamId{1}, ids::Generation{1}},
                       {ids::StreamId{2}, ids::Generation{1}}};
  EXPECT_EQ(recompute_aimable(p.state), all) << "vacant: every candidate";
  p.state.secure_desktop_active = true;
  EXPECT_EQ(recompute_aimable(p.state), (Aimable{{ids::StreamId{0}, ids::Generation{0}}})) << "secure desktop: sid 0";
  p.state.secure_desktop_active = false;
  p.state.control.kind = model::host::ControlAuthority::Kind::Stable;
  p.state.control.controller = ids::SessionId{1};
  p.state.primary_capture_enabled = true;
  p.state.sessions.at(ids::SessionId{1}).subscription = model::session::SubscriptionMode::secondaries();
  EXPECT_EQ(recompute_aimable(p.state),
            (Aimable{{ids::StreamId{1}, ids::Generation{1}}, {ids::StreamId{2}, ids::Generation{1}}}))
      << "a controller watching secondaries only";
}

}  // namespace
}  // namespace tavric_host_control::invariants
