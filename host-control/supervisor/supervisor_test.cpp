// Registration and dispatch of committed effects: preparations checked,
// authority checked, the right port called, and everything that must not
// reach a port settled at once as a failed completion.
#include "host-control/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/panic.h"

#include "host-control/fault/testing.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::supervisor {
namespace {

namespace rq = effect::request;
using effect::EffectFailureReason;
using model::resources::EffectClass;
using model::resources::EffectRegistration;

// One Live session shared by these tests: id 1, task lease 7, incarnation 3. The same three values
// appear in the state record, in session_fence and in the defaults of session_current, so a change
// to one must be made in all of them or the "current" cases turn stale.
struct SupervisorFixture {
  SupervisorFixture() {
    // The sending half moves into the supervisor's completion sink and the receiving half stays in
    // the fixture, so the channel keeps its receiver for as long as the supervisor exists.
    auto [tx, rx] = platform::runtime::mpsc::channel<effect::Completion>(handles::CompletionSink::kCapacity);
    completions.emplace(std::move(rx));
    supervisor.emplace(ports->bundle(), handles::CompletionSink(gates, std::move(tx), wake), input_fence);
    auto& record = state.sessions[ids::SessionId{1}];
    record.phase = model::session::SessionPhase::Live;
    record.task = ids::SessionTaskLease{7};
    record.incarnation = ids::AuthorizationIncarnation{3};
    // The map holds the same fence object as session_fence, so a test that writes through
    // session_fence->lock() changes what the supervisor sees at the next dispatch.
    fences[ids::SessionId{1}] = session_fence;
  }

  // The id also fills both numbers of the registration, so effect(2, ...) registers EffectId 2
  // with {Optional, 2, 2}. Tests use a fresh id for each dispatch and look the record up by it.
  effect::Effect effect(std::uint64_t id, effect::EffectRequest request) {
    return effect::Effect{ids::EffectId{id}, EffectRegistration{EffectClass::Optional, id, id}, std::move(request)};
  }
  const EffectRecord& record(std::uint64_t id) { return supervisor->effects().at(ids::EffectId{id}); }
  // Empty means that no completion has been recorded, not that the effect succeeded. A completion
  // of another kind makes std::get throw, so a test cannot mistake it for a failure or for an
  // effect still in flight.
  std::optional<EffectFailureReason> failure(std::uint64_t id) {
    const auto& completion = record(id).completion;
    if (!completion) return std::nullopt;
    return std::get<effect::completion::EffectFailed>(*completion).reason;
  }
  // With no arguments this names the fixture's live session. Passing task 6 or incarnation 2 gives
  // an identity that no longer matches it.
  DispatchKind session_current(std::uint64_t task = 7, std::uint64_t incarnation = 3) {
    return DispatchKind{DispatchKindTag::SessionCurrent, SessionIdentity{ids::SessionId{1}, ids::SessionTaskLease{task},
                                                                         ids::AuthorizationIncarnation{incarnation}}};
  }
  // The target list is left empty and the request carries no task lease; tests that need streams
  // append them to target.
  rq::ReconcileEgress egress_request() {
    return rq::ReconcileEgress{ids::SessionId{1}, {}, {}, ids::SubscriptionGeneration{2}};
  }

  // These initialisers run before the constructor body, which already passes wake, gates, ports
  // and input_fence to the supervisor. Destruction runs in reverse, so the supervisor goes before
  // the receiver, the ports and the input fence declared above it.
  std::shared_ptr<handles::RuntimeWake> wake = std::make_shared<handles::RuntimeWake>();
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  // This must be owned by a shared_ptr, because bundle() calls shared_from_this() to hand the one
  // object out as all nine ports.
  std::shared_ptr<testing::RecordingPorts> ports = std::make_shared<testing::RecordingPorts>();
  std::shared_ptr<handles::InputAdmissionFence> input_fence = std::make_shared<handles::InputAdmissionFence>();
  std::shared_ptr<handles::SessionIngressFence> session_fence = std::make_shared<handles::SessionIngressFence>(
      ids::SessionId{1}, ids::SessionTaskLease{7}, ids::AuthorizationIncarnation{3}, ids::AuthorizationRevision{1});
  // Both optionals start empty because the channel, whose halves they need, is only made in the
  // constructor body.
  std::optional<platform::runtime::mpsc::Receiver<effect::Completion>> completions;
  std::optional<EffectSupervisor> supervisor;
  model::host::HostState state{model::host::BootFacts{}};
  IngressFences fences;
};

// An empty egress reconcile is still work for the port: neither the missing lane list nor the
// empty target lets the supervisor skip the call. The session fence is left as constructed, which
// does not hold back a HostLifecycle dispatch.
TEST(SupervisorTest, EgressWithNothingStagedStillDispatches) {
  SupervisorFixture f;
  f.supervisor->register_and_dispatch(f.effect(1, f.egress_request()), NotRequired{},
                                      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  ASSERT_EQ(f.ports->calls->egress.size(), 1U);
  const auto& request = f.ports->calls->egress[0];
  EXPECT_TRUE(request.lanes.empty());
  // An assertion rather than an expectation, since the next line dereferences the pointer.
  ASSERT_TRUE(request.admission);
  EXPECT_TRUE(request.admission->observe().first.empty());
  // The effect named only the session, so lease 7 was filled in by the supervisor from what it was
  // given about session 1.
  EXPECT_EQ(request.task, ids::SessionTaskLease{7});
  // RecordingPorts drops the egress completer before it returns, yet the record stays Dispatched:
  // nothing in this test joins the task.
  EXPECT_EQ(f.record(1).status, EffectStatus::Dispatched);
}

TEST(SupervisorTest, EgressCarriesTheDesiredStreamsInTheTargetsOrder) {
  using Target = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (stream, generation)
  struct Case {
    const char* name;
    Target target;
    std::vector<std::uint32_t> desired;
  };
  // The last row is the one that tells order from sorting: targets 7, 0, 3 must come out as 7, 0,
  // 3, where a sorted list would give 0, 3, 7.
  const std::vector<Case> cases = {
      {"nothing wanted", {}, {}},
      {"the primary alone", {{0, 4}}, {0}},
      {"kept as ordered, not sorted", {{7, 1}, {0, 2}, {3, 9}}, {7, 0, 3}},
  };
  for (const auto& c : cases) {
    SupervisorFixture f;
    auto request = f.egress_request();
    for (auto [sid, generation] : c.target)
      request.target.emplace_back(ids::StreamId{sid}, ids::Generation{generation});
    // The bound lanes are a different list: only what this decision newly bound.
    f.supervisor->stage_lane_sinks({{ids::StreamId{9}, ids::Generation{1}, ids::EgressLaneEpoch{1}, {}}});
    f.supervisor->register_and_dispatch(f.effect(1, std::move(request)), NotRequired{},
                                        {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
    ASSERT_EQ(f.ports->calls->egress.size(), 1U) << c.name;
    std::vector<std::uint32_t> desired;
    for (const ids::StreamId sid : f.ports->calls->egress[0].desired) desired.push_back(sid.value());
    EXPECT_EQ(desired, c.desired) << c.name;
    // Stream 9 is in none of the targets, and its lane arrives all the same, even with an empty
    // target. Neither list is derived from or filtered by the other.
    EXPECT_EQ(f.ports->calls->egress[0].lanes.size(), 1U) << c.name;
  }
}

// Staged lists form a queue, first in, first out. Both are staged before either dispatch, so
// effect 1 must take stream 10 and effect 2 stream 20; a single overwritten slot or a stack would
// hand 20 to effect 1.
TEST(SupervisorTest, LaneListsStagedAheadBindTheirOwnDispatches) {
  SupervisorFixture f;
  auto lane = [](std::uint32_t sid) {
    return std::vector<pd::EgressLaneBinding>{{ids::StreamId{sid}, ids::Generation{1}, ids::EgressLaneEpoch{sid}, {}}};
  };
  f.supervisor->stage_lane_sinks(lane(10));
  f.supervisor->stage_lane_sinks(lane(20));
  for (std::uint64_t id : {1, 2}) {
    f.supervisor->register_and_dispatch(f.effect(id, f.egress_request()), NotRequired{},
                                        {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  }
  ASSERT_EQ(f.ports->calls->egress.size(), 2U);
  EXPECT_EQ(f.ports->calls->egress[0].lanes.at(0).sid, ids::StreamId{10});
  EXPECT_EQ(f.ports->calls->egress[1].lanes.at(0).sid, ids::StreamId{20});
}

TEST(SupervisorTest, SessionAuthorityIsCheckedBeforeThePort) {
  struct Case {
    const char* name;
    handles::IngressState fence;
    std::uint64_t task;
    std::uint64_t incarnation;
    std::optional<EffectFailureReason> failure;
  };
  // Each refused row breaks one thing only. The revoked row has the right identity, so only the
  // fence can refuse it; the two stale rows have an open fence, so only the comparison with task 7
  // and incarnation 3 can.
  const std::vector<Case> cases = {
      {"open and current", handles::IngressState::Open, 7, 3, std::nullopt},
      {"revoked", handles::IngressState::Revoked, 7, 3, EffectFailureReason::SessionAuthorityRevoked},
      {"newer admission", handles::IngressState::Open, 6, 3, EffectFailureReason::DispatchAuthorityStale},
      {"another authorisation", handles::IngressState::Open, 7, 2, EffectFailureReason::DispatchAuthorityStale},
  };
  for (const auto& c : cases) {
    SupervisorFixture f;
    *f.session_fence->lock() = c.fence;
    f.supervisor->stage_ingress_fence(f.session_fence);
    // The list is empty but still counts as one staged entry, which lets the last check of the
    // loop see whether the dispatch consumed it. An entry left behind by a refused effect would go
    // to the next egress dispatch.
    f.supervisor->stage_lane_sinks({});
    f.supervisor->register_and_dispatch(f.effect(1, f.egress_request()), NotRequired{},
                                        f.session_current(c.task, c.incarnation), f.state, f.fences);
    // The failure can be read as soon as the call returns: a refused effect is settled inside
    // register_and_dispatch, without a port task to wait for.
    EXPECT_EQ(f.failure(1), c.failure) << c.name;
    EXPECT_EQ(f.ports->calls->egress.size(), c.failure ? 0U : 1U) << c.name;
    EXPECT_EQ(f.record(1).status, c.failure ? EffectStatus::Joined : EffectStatus::Dispatched) << c.name;
    EXPECT_EQ(f.supervisor->staged_lane_lists(), 0U) << c.name;  // taken either way
  }
}

// An activation is a narrow permit: input routes pass while the session fence is Pending, other
// work is refused, and once the fence is Open the same routes are refused too.
TEST(SupervisorTest, AdmissionActivationDispatchesOnlyInputRoutes) {
  SupervisorFixture f;
  // Controller 1 and epoch 4 match the routes built below, so the refusals in this test come from
  // the kind of request and the state of the fence, not from a stale input authority.
  f.state.input_fence = model::host::InputFence{true, ids::SessionId{1}, ids::AuthorityEpoch{4}, {}};
  const DispatchKind activation{
      DispatchKindTag::AdmissionActivation,
      SessionIdentity{ids::SessionId{1}, ids::SessionTaskLease{7}, ids::AuthorizationIncarnation{3}}};
  // The session identity is fully current here; egress is refused because this dispatch kind does
  // not cover it.
  f.supervisor->register_and_dispatch(f.effect(1, f.egress_request()), NotRequired{}, activation, f.state, f.fences);
  EXPECT_EQ(f.failure(1), EffectFailureReason::DispatchAuthorityStale);
  const rq::ReconcileInputRoutes routes{
      true, std::nullopt, ids::SessionId{1}, ids::InputRouteRevision{2}, ids::AuthorityEpoch{4}, {}};
  f.supervisor->register_and_dispatch(f.effect(2, routes), NotRequired{}, activation, f.state, f.fences);
  EXPECT_EQ(f.failure(2), std::nullopt);  // the fence is still Pending: not yet activated
  EXPECT_EQ(f.ports->calls->input_routes.size(), 1U);
  *f.session_fence->lock() = handles::IngressState::Open;
  f.supervisor->register_and_dispatch(f.effect(3, routes), NotRequired{}, activation, f.state, f.fences);
  EXPECT_EQ(f.failure(3), EffectFailureReason::SessionAuthorityRevoked);
}

// An activation's input routes go out only for the session and the
// authority they were decided under.
TEST(SupervisorTest, AnActivationsInputRoutesNeedTheAuthorityTheyWereDecidedUnder) {
  // The decided values go into the routes request and are compared with the state's input fence,
  // while incarnation goes into the dispatch kind and is compared with the session.
  struct Case {
    const char* name;
    std::uint64_t decided_epoch;
    std::uint64_t decided_controller;
    std::uint64_t incarnation;
    std::optional<EffectFailureReason> failure;
  };
  // Every row after the first changes one value of the current set, epoch 4, controller 1,
  // incarnation 3. In the second row, for example, routes decided under epoch 3 meet a state
  // already at 4.
  const Case cases[] = {
      {"current", 4, 1, 3, std::nullopt},
      {"the authority epoch moved on", 3, 1, 3, EffectFailureReason::DispatchAuthorityStale},
      {"another controller", 4, 2, 3, EffectFailureReason::DispatchAuthorityStale},
      {"another authorisation of the session", 4, 1, 2, EffectFailureReason::DispatchAuthorityStale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupervisorFixture f;
    f.state.input_fence = model::host::InputFence{true, ids::SessionId{1}, ids::AuthorityEpoch{4}, {}};
    const DispatchKind activation{
        DispatchKindTag::AdmissionActivation,
        SessionIdentity{ids::SessionId{1}, ids::SessionTaskLease{7}, ids::AuthorizationIncarnation{c.incarnation}}};
    const rq::ReconcileInputRoutes routes{true,
                                          std::nullopt,
                                          ids::SessionId{c.decided_controller},
                                          ids::InputRouteRevision{2},
                                          ids::AuthorityEpoch{c.decided_epoch},
                                          {}};
    f.supervisor->register_and_dispatch(f.effect(1, routes), NotRequired{}, activation, f.state, f.fences);
    EXPECT_EQ(f.failure(1), c.failure);
    EXPECT_EQ(f.ports->calls->input_routes.size(), c.failure ? 0U : 1U);
  }
}

// A chain start is valid only while its mailbox is still armed for the episode it was prepared
// with. The two dispatches differ only in effect id and episode, 4 against 5, so the episode alone
// decides.
TEST(SupervisorTest, ASupersededChainEpisodeNeverReachesThePort) {
  SupervisorFixture f;
  auto episodes = std::make_shared<handles::EpisodeAllocator>(1);
  auto mailbox = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{40}, f.wake);
  const notification::ChainBinding chain{ids::StreamId{2}, ids::Generation{1}, ids::ChainLease{9}};
  mailbox->bind_chain(chain.sid, chain.generation, chain.lease);
  mailbox->arm(ids::ReadinessEpisodeId{5}, handles::ArmKind::Producing, ids::CaptureSourceGeneration{0});
  auto sink = std::make_shared<handles::ChainNotificationSink>(f.gates, mailbox, episodes);
  const rq::StartChain start{
      std::nullopt, ids::OperationToken{1}, ids::StreamId{2}, ids::Generation{1}, {}, "", {}, {}, {}};

  // Prepared for episode 4, but the mailbox is armed for 5 now.
  f.supervisor->register_and_dispatch(
      f.effect(1, start),
      ChainPreparation{mailbox, ids::NotificationSourceId{40}, chain, ids::ReadinessEpisodeId{4}, sink},
      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  EXPECT_EQ(f.failure(1), EffectFailureReason::DispatchPreparationInvalid);
  EXPECT_TRUE(f.ports->calls->chain_starts.empty());
  // Refusal also cleans up: the prepared source is put among the retired ones, and stream 2 is
  // left with no starting lease.
  EXPECT_EQ(f.supervisor->retired_sources().size(), 1U);
  EXPECT_EQ(f.supervisor->starting_lease_of(ids::StreamId{2}), std::nullopt);

  f.supervisor->register_and_dispatch(
      f.effect(2, start),
      ChainPreparation{mailbox, ids::NotificationSourceId{40}, chain, ids::ReadinessEpisodeId{5}, sink},
      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  EXPECT_EQ(f.failure(2), std::nullopt);
  ASSERT_EQ(f.ports->calls->chain_starts.size(), 1U);
  // Once accepted, source 40 is registered as live and lease 9 is held as the starting lease of
  // stream 2, although the same source id was retired a moment ago.
  EXPECT_EQ(f.supervisor->sources().count(ids::NotificationSourceId{40}), 1U);
  EXPECT_EQ(f.supervisor->starting_lease_of(ids::StreamId{2}), ids::ChainLease{9});
}

// The preparation must suit the kind of request, not just its stream and lease.
TEST(SupervisorTest, ASecureResumeFitsOnlyItsKeyframeRequest) {
  SupervisorFixture f;
  handles::EpisodeAllocator episodes(30);
  auto mailbox = std::make_shared<handles::SourceMailbox>(ids::NotificationSourceId{41}, f.wake);
  const notification::ChainBinding chain{ids::StreamId{0}, ids::Generation{2}, ids::ChainLease{3}};
  mailbox->bind_chain(chain.sid, chain.generation, chain.lease);
  auto resume = PreparedResume::arm(mailbox, chain, episodes, 77);
  ASSERT_TRUE(resume);
  const rq::RequestKeyframe keyframe{chain.lease, chain.sid, chain.generation, ids::SecureEpoch{1}, true};

  // The stop names the same stream 0 and lease 3 as the resume, so a check of identities alone
  // would let this pair through.
  f.supervisor->register_and_dispatch(f.effect(1, rq::StopChain{chain.sid, chain.lease}), *resume,
                                      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  EXPECT_EQ(f.failure(1), EffectFailureReason::DispatchPreparationInvalid);
  EXPECT_FALSE(mailbox->armed());  // its episode was invalidated

  // The refused dispatch left the mailbox disarmed, so the keyframe needs a newly armed resume;
  // the first one can't be used again.
  auto rearmed = PreparedResume::arm(mailbox, chain, episodes, 78);
  ASSERT_TRUE(rearmed);
  f.supervisor->register_and_dispatch(f.effect(2, keyframe), *rearmed, {DispatchKindTag::HostLifecycle, std::nullopt},
                                      f.state, f.fences);
  EXPECT_EQ(f.failure(2), std::nullopt);
  ASSERT_EQ(f.ports->calls->keyframes.size(), 1U);
  EXPECT_EQ(f.ports->calls->keyframes[0].reason, pd::KeyframeReason::SecureExit);
  // The record must carry the episode of the second arming, not that of the invalidated first one.
  EXPECT_EQ(std::get<effect::binding::Keyframe>(f.record(2).binding).episode, rearmed->episode());
}

// The same recovery request is sent twice and only the preparation differs, so the first failure
// comes from Exhausted alone.
TEST(SupervisorTest, ExhaustedPreparationsSettleAsIdentityExhausted) {
  SupervisorFixture f;
  f.supervisor->register_and_dispatch(f.effect(1, rq::RecoverInputAuthority{ids::AuthorityEpoch{2}}), Exhausted{},
                                      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  EXPECT_EQ(f.failure(1), EffectFailureReason::RuntimeIdentityExhausted);
  f.supervisor->register_and_dispatch(f.effect(2, rq::RecoverInputAuthority{ids::AuthorityEpoch{2}}), NotRequired{},
                                      {DispatchKindTag::HostLifecycle, std::nullopt}, f.state, f.fences);
  // One recorded call after two dispatches shows that the exhausted one never reached the port.
  ASSERT_EQ(f.ports->calls->recoveries.size(), 1U);
  // The recording port never acts on the commit, so it is still Pending when the test looks at it.
  EXPECT_EQ(f.ports->calls->recoveries[0].commit->state(), handles::RecoveryCommitState::Pending);
  ASSERT_TRUE(f.record(2).recovery);
}

TEST(SupervisorTest, ReturningASessionSlotNotTakenIsACustodyFault) {
  // The catch below can only work if a panic unwinds as an exception.
  const auto& capture = fault::testing::kPanicsUnwindInTests;
  (void)capture;
  SupervisorFixture f;
  auto slot = f.supervisor->take_session_slot();
  ASSERT_EQ(slot, 0U);
  // There are 64 slots, numbered 0 to 63, and the first one taken is 0, which leaves 63.
  EXPECT_EQ(f.supervisor->free_session_slots(), 63U);
  f.supervisor->return_session_slot(*slot);
  // Slot 0 was returned just above, so this is a double return; 64 is one past the last slot. Both
  // must panic in the same way, so the range check may not be left to an out-of-bounds access.
  for (std::size_t bad : {std::size_t{0}, std::size_t{64}}) {
    try {
      f.supervisor->return_session_slot(bad);
      // Reached only if the return was accepted; without it a missing panic would let the test
      // pass unnoticed.
      ADD_FAILURE() << bad;
    } catch (const platform::runtime::Panic& panic) {
      // The whole text is compared, dash included, so rewording the supervisor's panic message
      // means changing this line as well.
      EXPECT_EQ(panic.text(), "slot " + std::to_string(bad) + " returned while not taken — affine custody violated");
    }
  }
}

}  // namespace
}  // namespace tavric_host_control::supervisor
