#include "host-control/actor/consequences.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

namespace tavric_host_control::actor::consequences {
namespace {

namespace ph = model::stream::phase;
namespace pr = model::stream::prior;
using model::stream::ChainActivity;
using model::stream::SourceClaim;
using model::stream::SourceSel;
using model::stream::StreamPhase;

std::vector<ids::StreamId> sids(std::initializer_list<std::uint32_t> values) {
  std::vector<ids::StreamId> out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

TEST(DeliveryDerivation, LogicalAndEffectiveLists) {
  struct Case {
    const char* name;
    std::vector<ids::StreamId> deliverable;
    std::vector<ids::StreamId> target;
    SubscriptionMode mode;
    std::uint32_t cap;
    bool secure;
    bool media;
    bool latched;
  };
  const Case cases[] = {
      {"no media, nothing", sids({0, 2}), {}, SubscriptionMode::all(), 4, false, false, true},
      {"single-stream wire gets sid 0", sids({0, 2, 5}), sids({0}), SubscriptionMode::of(sids({2})), 4, false, true,
       false},
      {"single-stream wire without sid 0", sids({2, 5}), {}, SubscriptionMode::all(), 4, false, true, false},
      {"All under cap 3", sids({0, 2, 5, 9}), sids({0, 2, 5}), SubscriptionMode::all(), 3, false, true, true},
      {"Secondaries under cap 3", sids({0, 2, 5, 9}), sids({2, 5, 9}), SubscriptionMode::secondaries(), 3, false, true,
       true},
      {"secure desktop puts sid 0 first", sids({0, 4, 6}), sids({0, 4}), SubscriptionMode::of(sids({4, 6})), 2, true,
       true, true},
      {"explicit keeps only deliverable", sids({8}), sids({8}), SubscriptionMode::of(sids({3, 8})), 4, false, true,
       true},
      {"cap 0 counts as 1", sids({0, 2}), sids({0}), SubscriptionMode::all(), 0, false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_target_from(c.deliverable, c.secure, c.media, c.cap, c.latched, c.mode), c.target) << c.name;
  }
}

struct Consequences : ::testing::Test {
  Consequences() : state(model::host::BootFacts{}) {}

  void row(std::uint32_t sid, StreamPhase phase, std::uint32_t generation = 0) {
    model::stream::StreamRecord record{std::nullopt, SourceSel::window(sid), std::move(phase),
                                       "w",          ids::StreamId{sid},     ids::Generation{generation}};
    state.streams.insert_or_assign(ids::StreamId{sid}, std::move(record));
  }
  model::session::SessionRecord& live(std::uint64_t id) {
    auto& session = state.sessions[ids::SessionId{id}];
    session.phase = model::session::SessionPhase::Live;
    session.permissions.may_receive_media = true;
    session.wire_multistream_latched = true;
    session.advertised_max_streams = 4;
    return session;
  }
  static StreamPhase active() { return ph::Active{SourceClaim::of(SourceSel::window(1)), ids::ChainLease{1}, true}; }
  static StreamPhase swap(pr::Ready prior) {
    ph::PendingSwap swap;
    swap.prior = prior;
    return swap;
  }

  HostState state;
  ReservedRegistrations reserved;
  outcome::Decision decision;
};

TEST_F(Consequences, PendingSwapIsDeliveredWhileItsPriorIsReady) {
  ph::PendingSwap confirming;
  confirming.prior = pr::Confirming{};
  row(1, swap(pr::Ready{ChainActivity::paused(model::stream::BackendPauseReason::Minimized)}));
  row(2, confirming);
  row(3, active());
  EXPECT_EQ(deliverable_sids(state), sids({1, 3}));
  // Paused behind a swap: delivered, but input may not be aimed at it.
  EXPECT_EQ(sids_of(aimable_set(state)), sids({3}));
}

TEST_F(Consequences, SecureDesktopAimsAtSidZeroAtMost) {
  state.primary().phase = active();
  row(2, active());
  state.secure_desktop_active = true;
  EXPECT_EQ(sids_of(aimable_set(state)), sids({0}));
  // A controller that subscribes to secondaries only, with primary capture on, aims at nothing.
  state.secure_desktop_active = false;
  state.primary_capture_enabled = true;
  live(1).subscription = SubscriptionMode::secondaries();
  state.control.kind = model::host::ControlAuthority::Kind::Stable;
  state.control.controller = ids::SessionId{1};
  EXPECT_EQ(sids_of(aimable_set(state)), sids({2}));
}

TEST_F(Consequences, RederiveWithNothingChangedEmitsNothing) {
  live(1);
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  EXPECT_TRUE(decision.effects.empty());
  EXPECT_TRUE(decision.runtime_commits.empty());
}

TEST_F(Consequences, ChangesDuringAReconcileCollapseIntoOneQueuedTarget) {
  state.primary().phase = active();
  row(2, active());
  auto& session = live(1);
  reserved = ReservedRegistrations::from_lists(
      {}, {{model::resources::EffectClass::Lifecycle, 0, 0}, {model::resources::EffectClass::Lifecycle, 1, 1}});
  for (std::uint32_t sid : {0u, 2u})
    reserved.grant_lane_epoch(ids::SessionId{1}, ids::StreamId{sid}, ids::EgressLaneEpoch{sid + 10});
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  ASSERT_EQ(decision.effects.size(), 1u);
  const auto first = *session.in_flight_reconcile;

  // Two changes while the reconcile is in flight: only the newest waits.
  session.subscription = SubscriptionMode::of(sids({2}));
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  session.subscription = SubscriptionMode::of(sids({0}));
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  EXPECT_EQ(decision.effects.size(), 1u);
  ASSERT_TRUE(session.dirty_delivery);
  EXPECT_EQ(session.dirty_delivery->target, (DeliveryTarget{{ids::StreamId{0}, ids::Generation{0}}}));

  // The settlement dispatches exactly one reconcile of the queued target.
  std::vector<effect::AppliedLane> applied;
  applied.reserve(first.lanes.size());
  for (const auto& lane : first.lanes) applied.push_back({lane.sid, lane.generation, lane.lane_epoch});
  EXPECT_TRUE(reconcile_settled(
      state, effect::completion::ForwardersReconciled{first.effect, ids::SessionId{1}, first.generation, applied},
      reserved, decision));
  EXPECT_EQ(decision.effects.size(), 2u);
  EXPECT_FALSE(session.dirty_delivery);
  ASSERT_TRUE(session.in_flight_reconcile);
  EXPECT_EQ(session.in_flight_reconcile->target, (DeliveryTarget{{ids::StreamId{0}, ids::Generation{0}}}));
}

// What the reconcile and the egress admission withhold of a target {0, 2}.
TEST_F(Consequences, AReconcileCarriesWhatThePolicyWithholds) {
  struct Case {
    const char* name;
    bool visible;
    bool secure;
    std::map<ids::StreamId, ids::Generation> hidden;
    std::vector<ids::StreamId> withheld;
  };
  const Case cases[] = {
      {"visible, nothing hidden", true, false, {}, {}},
      {"session hidden withholds every lane", false, false, {}, sids({0, 2})},
      {"secure desktop withholds all but the primary", true, true, {}, sids({2})},
      {"a tile hidden at its generation", true, false, {{ids::StreamId{2}, ids::Generation{3}}}, sids({2})},
      {"a tile hidden at an older generation flows", true, false, {{ids::StreamId{2}, ids::Generation{2}}}, {}},
      {"the primary hidden", true, false, {{ids::StreamId{0}, ids::Generation{0}}}, sids({0})},
      {"the secure desktop keeps a hidden primary flowing",
       true,
       true,
       {{ids::StreamId{0}, ids::Generation{0}}},
       sids({2})},
  };
  for (const Case& c : cases) {
    state = HostState(model::host::BootFacts{});
    decision = outcome::Decision{};
    state.primary().phase = active();
    row(2, active(), 3);
    state.secure_desktop_active = c.secure;
    auto& session = live(1);
    session.visible = c.visible;
    session.hidden_streams = c.hidden;
    reserved = ReservedRegistrations::from_lists({}, {{model::resources::EffectClass::Lifecycle, 0, 0}});
    for (std::uint32_t sid : {0u, 2u})
      reserved.grant_lane_epoch(ids::SessionId{1}, ids::StreamId{sid}, ids::EgressLaneEpoch{sid + 10});
    rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);

    ASSERT_EQ(decision.effects.size(), 1u) << c.name;
    const auto& request = std::get<effect::request::ReconcileEgress>(decision.effects[0].request);
    EXPECT_EQ(request.target,
              (DeliveryTarget{{ids::StreamId{0}, ids::Generation{0}}, {ids::StreamId{2}, ids::Generation{3}}}))
        << c.name << ": a withheld lane keeps its place";
    EXPECT_EQ(request.withheld, c.withheld) << c.name;
    ASSERT_EQ(decision.runtime_commits.size(), 1u) << c.name;
    const auto& admission = std::get<outcome::runtime_commit::AdvanceEgressAdmission>(decision.runtime_commits[0]);
    EXPECT_EQ(admission.lanes.size(), 2u) << c.name;
    EXPECT_EQ(admission.withheld, c.withheld) << c.name;
  }
}

// Hiding a lane moves only the admission: the lanes and the reconcile stay.
TEST_F(Consequences, WithholdingAloneReadvancesTheAdmission) {
  state.primary().phase = active();
  row(2, active());
  auto& session = live(1);
  session.lanes = {{ids::StreamId{0}, {ids::EgressLaneEpoch{10}, ids::Generation{0}}},
                   {ids::StreamId{2}, {ids::EgressLaneEpoch{12}, ids::Generation{0}}}};
  session.egress_admission = {ids::StreamId{0}, ids::StreamId{2}};
  session.hidden_streams[ids::StreamId{2}] = ids::Generation{0};
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  EXPECT_TRUE(decision.effects.empty());
  ASSERT_EQ(decision.runtime_commits.size(), 1u);
  const auto& hidden = std::get<outcome::runtime_commit::AdvanceEgressAdmission>(decision.runtime_commits[0]);
  EXPECT_EQ(hidden.lanes.size(), 2u);
  EXPECT_EQ(hidden.withheld, sids({2}));

  // Nothing moved since: nothing is advanced again. Shown again: the admission lets it flow.
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  EXPECT_EQ(decision.runtime_commits.size(), 1u);
  session.hidden_streams.clear();
  rederive_session_delivery(state, ids::SessionId{1}, reserved, decision);
  ASSERT_EQ(decision.runtime_commits.size(), 2u);
  EXPECT_TRUE(std::get<outcome::runtime_commit::AdvanceEgressAdmission>(decision.runtime_commits[1]).withheld.empty());
  EXPECT_TRUE(decision.effects.empty());
}

TEST_F(Consequences, QueuedGrowthForAVanishedRowIsAViolation) {
  auto& session = live(1);
  session.in_flight_reconcile =
      model::session::PendingReconcile{{}, {}, ids::EffectId{4}, ids::SubscriptionGeneration{1}};
  session.dirty_delivery =
      model::session::DirtyDesired{std::nullopt, std::nullopt, {{ids::StreamId{7}, ids::Generation{0}}}};
  reserved = ReservedRegistrations::from_lists({}, {{model::resources::EffectClass::Lifecycle, 0, 0}});
  reserved.grant_lane_epoch(ids::SessionId{1}, ids::StreamId{7}, ids::EgressLaneEpoch{3});
  EXPECT_TRUE(reconcile_settled(
      state,
      effect::completion::ForwardersReconciled{ids::EffectId{4}, ids::SessionId{1}, ids::SubscriptionGeneration{1}, {}},
      reserved, decision));
  EXPECT_EQ(decision.violations, std::vector<std::string_view>{"dirty egress growth for a vanished row"});
  // A settlement of another effect is the owner violation.
  outcome::Decision other;
  EXPECT_FALSE(reconcile_settled(state,
                                 effect::completion::ForwardersReconciled{
                                     ids::EffectId{99}, ids::SessionId{1}, ids::SubscriptionGeneration{1}, {}},
                                 reserved, other));
  EXPECT_EQ(other.violations, std::vector<std::string_view>{"ForwardersReconciled owner"});
}

TEST_F(Consequences, FenceApplication) {
  state.primary().phase = active();
  reserved = ReservedRegistrations::from_lists({}, {{model::resources::EffectClass::Lifecycle, 0, 0},
                                                    {model::resources::EffectClass::Lifecycle, 1, 1},
                                                    {model::resources::EffectClass::Lifecycle, 2, 2},
                                                    {model::resources::EffectClass::Lifecycle, 3, 3}});
  ConsequenceSet set;
  set.advance_fence = true;
  apply(state, set, reserved, decision);
  ASSERT_EQ(decision.effects.size(), 1u);
  const auto revisions = state.next_route_revision;

  // The same authority, epoch and set: no effect, no revision.
  apply(state, set, reserved, decision);
  EXPECT_EQ(decision.effects.size(), 1u);
  EXPECT_EQ(state.next_route_revision, revisions);

  // Two retired routes: two retirements in list order, after the fence.
  set.retired_routes = {{ids::StreamId{5}, ids::Generation{1}}, {ids::StreamId{3}, ids::Generation{2}}};
  apply(state, set, reserved, decision);
  ASSERT_EQ(decision.effects.size(), 3u);
  EXPECT_EQ(std::get<effect::request::RetireInputRoute>(decision.effects[1].request).sid, ids::StreamId{5});
  EXPECT_EQ(std::get<effect::request::RetireInputRoute>(decision.effects[2].request).sid, ids::StreamId{3});
}

TEST_F(Consequences, DuringATransferTheFenceOnlyShrinks) {
  state.primary().phase = active();
  row(2, active());
  state.control.kind = model::host::ControlAuthority::Kind::Transferring;
  state.input_fence =
      model::host::InputFence{false, std::nullopt, ids::AuthorityEpoch{3}, {{ids::StreamId{0}, ids::Generation{0}}}};
  ConsequenceSet set;
  set.advance_fence = true;
  apply(state, set, reserved, decision);  // sid 2 became aimable: not added
  EXPECT_EQ(sids_of(state.input_fence->aimable), sids({0}));
  state.primary().phase = ph::PrimaryDetached{};
  apply(state, set, reserved, decision);  // sid 0 left: removed, without an effect
  EXPECT_TRUE(state.input_fence->aimable.empty());
  EXPECT_TRUE(decision.effects.empty());
  EXPECT_EQ(decision.runtime_commits.size(), 1u);
}

TEST_F(Consequences, IdentityDemand) {
  Prospect unchanged_row =
      Prospect::for_row_change(state.streams.at(ids::kPrimaryStream), false, false, ids::Generation{0}, false);
  EXPECT_EQ(unchanged_row.base_effects, 0u);  // a detached primary was not deliverable
  row(4, active());
  EXPECT_EQ(Prospect::for_row_change(state.streams.at(ids::StreamId{4}), false, false, ids::Generation{0}, false)
                .base_effects,
            1u);
  EXPECT_EQ(
      Prospect::for_row_change(state.streams.at(ids::StreamId{4}), true, true, ids::Generation{0}, false).base_effects,
      0u);

  state.next_effect_id = ids::Monotonic<ids::EffectId>{std::numeric_limits<std::uint64_t>::max()};
  EXPECT_TRUE(IdentityDemand{}.admit(state, decision));
  const IdentityDemand one_effect{1, 0, 0, 0, 0};
  EXPECT_FALSE(one_effect.admit(state, decision));
  ASSERT_TRUE(decision.fatal);
  EXPECT_EQ(decision.fatal->text, "EffectId");
}

}  // namespace
}  // namespace tavric_host_control::actor::consequences
