#include "host-control/actor/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/actor/testing/fake_domains.h"
#include "host-control/fault/fault.h"
#include "host-control/fault/testing.h"

// Completions are built with designated initializers naming only what a case reads.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavric_host_control::actor {
namespace {

namespace c = effect::completion;
namespace n = notification;
namespace cmd = command;
using model::stream::SourceSel;
using testing::FakeDomains;

const ids::Timestamp kNow{1'000'000};
const ids::SessionId kSession{7};

Envelope session_env(cmd::SessionCommand command, cmd::CommandOutcomeTarget target = ids::ReceiptTarget{1}) {
  return cmd::SessionCommandEnvelope{kSession, kNow, std::move(command), target};
}
Envelope lifecycle_env(cmd::LifecycleCommand command, std::optional<cmd::CommandOutcomeTarget> target = std::nullopt) {
  return LifecycleEnvelope{std::move(command), target};
}
Envelope note_env(n::NotificationBinding binding, n::BackendNotification event,
                  std::optional<ids::ReadinessEpisodeId> episode = std::nullopt) {
  return n::BackendNotificationEnvelope{ids::NotificationSourceId{1}, ids::NotificationSequence{1}, binding, episode,
                                        std::move(event)};
}
n::ChainBinding chain(std::uint32_t sid, std::uint64_t lease = 1, std::uint32_t generation = 0) {
  return n::ChainBinding{ids::StreamId{sid}, ids::Generation{generation}, ids::ChainLease{lease}};
}
cmd::AdmitSession admit() { return cmd::AdmitSession{kSession, {}, std::nullopt, {}, ids::SessionTaskLease{1}}; }
c::DeadlineElapsed elapsed(effect::DeadlineOwner owner) {
  return c::DeadlineElapsed{ids::EffectId{1}, ids::DeadlineId{2}, owner};
}

class PipelineTest : public ::testing::Test {
 protected:
  model::host::HostState state{model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}};
  FakeDomains domains;

  ClassifiedTransition classify(const Envelope& item) { return classify_ref(state, item, kNow, domains); }

  void add_session(ids::SessionId id, model::session::SessionPhase phase) {
    model::session::SessionRecord record;
    record.phase = phase;
    state.sessions[id] = record;
  }
  void add_row(std::uint32_t sid, model::stream::StreamPhase phase, std::optional<ids::SessionId> owner = kSession) {
    state.streams.insert_or_assign(ids::StreamId{sid},
                                   model::stream::StreamRecord{owner, SourceSel::window(sid), std::move(phase), "w",
                                                               ids::StreamId{sid}, ids::Generation{0}});
  }
};

// An item either goes to a named domain prepare step or straight to an arm.
struct ClassifyRow {
  std::string name;
  Envelope item;
  std::string domain_step;  // empty: a direct arm
  ArmKind arm = ArmKind::Bookkeeping;
  effect::EffectSlotRequest slots = {};
  std::string_view reason = {};
};

void expect_rows(PipelineTest* /*fixture*/, FakeDomains& domains, const std::vector<ClassifyRow>& rows,
                 const std::function<ClassifiedTransition(const Envelope&)>& classify) {
  for (const ClassifyRow& row : rows) {
    SCOPED_TRACE(row.name);
    domains.calls.clear();
    const ClassifiedTransition got = classify(row.item);
    if (!row.domain_step.empty()) {
      ASSERT_EQ(domains.calls.size(), 1u);
      EXPECT_EQ(domains.calls.front(), row.domain_step);
      EXPECT_EQ(got.arm, domains.answer.arm) << "the prepare step's arm is used as given";
      continue;
    }
    EXPECT_TRUE(domains.calls.empty()) << domains.calls.front();
    EXPECT_EQ(got.arm.kind, row.arm);
    EXPECT_EQ(got.slots, row.slots);
    EXPECT_TRUE(got.egress_growth.empty());
    if (row.arm == ArmKind::Bookkeeping) {
      EXPECT_EQ(std::get<arm_data::Reason>(got.arm.data).reason, row.reason);
    }
  }
}

TEST_F(PipelineTest, ClassifiesEveryCompletion) {
  const effect::Completion keyed =
      c::EffectFailed{ids::EffectId{1}, effect::binding::Keyframe{{}, {}, {}, {}, ids::ReadinessEpisodeId{3}},
                      effect::EffectFailureReason::TaskPanicked};
  const effect::Completion unkeyed = c::EffectFailed{ids::EffectId{1}, effect::binding::ChainStop{}, {}};
  const std::vector<ClassifyRow> rows = {
      {"catalog ready", effect::Completion{c::CatalogReady{}}, "prepare_catalog_ready"},
      {"secondary chain started", effect::Completion{c::ChainStarted{.sid = ids::StreamId{4}}},
       "prepare_secondary_start"},
      {"secondary chain start failed", effect::Completion{c::ChainStartFailed{.sid = ids::StreamId{4}}},
       "prepare_secondary_start"},
      {"primary chain started", effect::Completion{c::ChainStarted{}}, "", ArmKind::PrimaryBootstrapStarted},
      {"primary chain start failed", effect::Completion{c::ChainStartFailed{}}, "", ArmKind::PrimaryBootstrapFailed},
      {"retarget finished", effect::Completion{c::RetargetFinished{}}, "prepare_stream_completion"},
      {"chain stopped", effect::Completion{c::ChainStopped{}}, "prepare_stream_completion"},
      {"forwarders reconciled", effect::Completion{c::ForwardersReconciled{}}, "prepare_reconcile"},
      {"egress reconcile failed", effect::Completion{c::EgressReconcileFailed{}}, "prepare_reconcile"},
      {"input routes applied outside a revocation", effect::Completion{c::InputRoutesApplied{}},
       "prepare_grant_applied"},
      {"input neutralized", effect::Completion{c::InputNeutralized{}}, "prepare_neutralized"},
      {"input route retired",
       effect::Completion{c::InputRouteRetired{}},
       "",
       ArmKind::Bookkeeping,
       {},
       "InputRouteRetired"},
      {"input authority recovered", effect::Completion{c::InputAuthorityRecovered{}}, "",
       ArmKind::HostPolicyInputRecovered},
      {"quality reconciled",
       effect::Completion{c::QualityPolicyReconciled{}},
       "",
       ArmKind::Bookkeeping,
       {},
       "QualityPolicyReconciled"},
      {"secure epoch advanced", effect::Completion{c::ChainSecureEpochAdvanced{}}, "", ArmKind::SecureEpochReceipt},
      {"key frame applied with episode",
       effect::Completion{c::KeyframeRequestApplied{.episode = ids::ReadinessEpisodeId{2}}}, "",
       ArmKind::HostPolicySecureEpisode},
      {"key frame applied without episode",
       effect::Completion{c::KeyframeRequestApplied{}},
       "",
       ArmKind::Bookkeeping,
       {},
       "KeyframeRequestApplied"},
      {"remove bound elapsed", effect::Completion{elapsed(effect::owner::RemoveBound{})}, "",
       ArmKind::WorkspaceRemoveDeadline},
      {"host stop elapsed", effect::Completion{elapsed(effect::owner::HostStop{})}, "",
       ArmKind::HostPolicyStopDeadline},
      {"control transfer elapsed", effect::Completion{elapsed(effect::owner::ControlTransfer{})},
       "prepare_transfer_timeout"},
      {"subscription elapsed", effect::Completion{elapsed(effect::owner::Subscription{})}, "prepare_sub_deadline"},
      {"retarget confirm elapsed", effect::Completion{elapsed(effect::owner::RetargetConfirm{})},
       "prepare_confirm_deadline"},
      {"deadline cancelled",
       effect::Completion{c::DeadlineCancelled{}},
       "",
       ArmKind::Bookkeeping,
       {},
       "DeadlineCancelled"},
      {"key-frame failure with episode", keyed, "", ArmKind::HostPolicySecureEpisode},
      {"other failure", unkeyed, "prepare_failure"},
  };
  expect_rows(this, domains, rows, [&](const Envelope& e) { return classify(e); });
}

TEST_F(PipelineTest, ClassifiesNotificationsByBindingAndEvent) {
  const n::PrimarySourceRegistered registered{SourceSel::display(1), "Display 1"};
  const std::string_view malformed = "malformed notification binding/event";
  const std::vector<ClassifyRow> rows = {
      {"chain pause state", note_env(chain(4), n::ChainPauseStateChanged{}), "prepare_chain_notification"},
      {"chain key frame", note_env(chain(4), n::ChainKeyframeObserved{}), "prepare_chain_notification"},
      {"chain producing", note_env(chain(4), n::ChainProducing{}), "prepare_chain_notification"},
      {"chain paused producing", note_env(chain(4), n::ChainPausedProducing{}), "prepare_chain_notification"},
      {"chain terminated", note_env(chain(4), n::ChainTerminated{}), "prepare_chain_notification"},
      {"chain source lost", note_env(chain(4), n::NotificationSourceLost{}), "prepare_chain_notification"},
      {"primary registration on sid 0", note_env(chain(0), registered), "", ArmKind::PrimarySourceRegistered},
      {"primary registration on another stream",
       note_env(chain(4), registered),
       "",
       ArmKind::Bookkeeping,
       {},
       malformed},
      {"lane terminated", note_env(n::EgressLaneBinding{}, n::EgressLaneTerminated{}), "prepare_lane_terminal"},
      {"lane observer lost", note_env(n::EgressLaneBinding{}, n::EgressObserverLost{}), "prepare_lane_terminal"},
      {"transport end on a lane",
       note_env(n::EgressLaneBinding{}, n::TransportEnded{}),
       "",
       ArmKind::Bookkeeping,
       {},
       malformed},
      {"transport ended", note_env(n::TransportBinding{kSession}, n::TransportEnded{}),
       "prepare_lifecycle_notification"},
      {"transport observer lost", note_env(n::TransportBinding{kSession}, n::TransportObserverLost{}),
       "prepare_lifecycle_notification"},
      {"session task exited", note_env(n::SessionTaskBinding{}, n::SessionTaskExited{}),
       "prepare_lifecycle_notification"},
      {"session task exit on a chain",
       note_env(chain(4), n::SessionTaskExited{}),
       "",
       ArmKind::Bookkeeping,
       {},
       malformed},
  };
  expect_rows(this, domains, rows, [&](const Envelope& e) { return classify(e); });
}

TEST_F(PipelineTest, ClassifiesLifecycleAndSessionCommands) {
  using model::session::SessionEndCause;
  const std::vector<ClassifyRow> rows = {
      {"admit", lifecycle_env(admit()), "prepare_admit"},
      {"authorization changed", lifecycle_env(cmd::AuthorizationChanged{}), "prepare_authorization_changed"},
      {"root ended", lifecycle_env(cmd::SessionEnded{kSession, SessionEndCause::session_root({})}),
       "sized_terminalize(root)"},
      {"logout", lifecycle_env(cmd::SessionEnded{kSession, SessionEndCause::logout()}), "sized_terminalize"},
      {"host stop", lifecycle_env(cmd::HostStop{}), "prepare_stop"},
      {"secure desktop", lifecycle_env(cmd::SecureDesktopChanged{true}), "prepare_secure"},
      {"host shutdown", lifecycle_env(cmd::HostShutdown{}), "", ArmKind::HostPolicyShutdown},
      {"primary maintenance without demand", lifecycle_env(cmd::PrimaryMaintenance{}), "", ArmKind::PrimaryMaintenance},
      {"session command", session_env(cmd::ListCatalog{}), "prepare_session"},
  };
  expect_rows(this, domains, rows, [&](const Envelope& e) { return classify(e); });
}

TEST_F(PipelineTest, RevocationStageCompletionsAreLifecycleItems) {
  state.control.kind = model::host::ControlAuthority::Kind::Transferring;
  state.control.stage = model::host::RevocationStage{ids::EffectId{5}, ids::InputRouteRevision{3}, true};
  auto applied = [](std::uint64_t effect, std::uint64_t revision) {
    return Envelope{
        effect::Completion{c::InputRoutesApplied{ids::EffectId{effect}, ids::InputRouteRevision{revision}, {}, {}}}};
  };
  EXPECT_EQ(classify(applied(5, 3)).slots, (effect::EffectSlotRequest{0, 1}));
  EXPECT_EQ(classify(applied(5, 3)).arm.kind, ArmKind::LifecycleRevocationApplied);
  EXPECT_EQ(classify(applied(5, 2)).slots, (effect::EffectSlotRequest{0, 0})) << "an older revision mints nothing";
  std::get<model::host::RevocationStage>(state.control.stage).leaves_prior_controller = false;
  EXPECT_EQ(classify(applied(5, 3)).slots, (effect::EffectSlotRequest{0, 0}));
  domains.calls.clear();
  (void)classify(applied(6, 3));
  EXPECT_EQ(domains.calls, std::vector<std::string>{"prepare_grant_applied"}) << "another effect is a grant";
}

TEST_F(PipelineTest, InputQuarantineFactSlots) {
  state.control.authority_epoch = ids::AuthorityEpoch{4};
  auto fact = [](std::uint64_t epoch) {
    return lifecycle_env(cmd::InputAuthorityQuarantined{ids::AuthorityEpoch{epoch}, {}});
  };
  EXPECT_EQ(classify(fact(4)).slots, (effect::EffectSlotRequest{0, 1}));
  EXPECT_EQ(classify(fact(3)).slots, (effect::EffectSlotRequest{0, 0})) << "a stale epoch";
  state.input_recovery = {true, ids::AuthorityEpoch{4}, {}, ids::EffectId{9}};
  EXPECT_EQ(classify(fact(4)).slots, (effect::EffectSlotRequest{0, 0})) << "recovery already minted under this epoch";
  state.input_recovery.recovery.reset();
  EXPECT_EQ(classify(fact(4)).slots, (effect::EffectSlotRequest{0, 1})) << "quarantined but still waiting";
}

TEST_F(PipelineTest, PrimaryMaintenanceSlots) {
  const Envelope item = lifecycle_env(cmd::PrimaryMaintenance{});
  domains.stop_due = true;
  EXPECT_EQ(classify(item).slots, (effect::EffectSlotRequest{0, 3})) << "consequences plus the stop";
  domains.stop_due = false;
  domains.demand = true;
  EXPECT_EQ(classify(item).slots, (effect::EffectSlotRequest{1, 0})) << "a detached primary is bootstrapped";
  state.bootstrap_attempt = state.demand_revision;
  EXPECT_EQ(classify(item).slots, (effect::EffectSlotRequest{0, 0})) << "already attempted at this demand";
  state.bootstrap_attempt.reset();
  add_row(0, model::stream::phase::PrimaryStarting{}, std::nullopt);
  EXPECT_EQ(classify(item).slots, (effect::EffectSlotRequest{0, 0}));
}

TEST_F(PipelineTest, PrimarySourceRegistrationSlots) {
  using model::stream::phase::PrimaryConfirming;
  const ids::ReadinessEpisodeId episode{5};
  PrimaryConfirming confirming{model::stream::SourceClaim::unspecified(),
                               std::nullopt,
                               ids::ChainLease{1},
                               episode,
                               {},
                               ids::OperationToken{1},
                               std::nullopt,
                               model::stream::ChainActivity::running(),
                               false};
  add_row(0, confirming, std::nullopt);
  auto registered = [&](SourceSel actual, std::optional<ids::ReadinessEpisodeId> ep) {
    return classify(note_env(chain(0), n::PrimarySourceRegistered{actual, "d"}, ep)).slots;
  };
  EXPECT_EQ(registered(SourceSel::display(1), episode), (effect::EffectSlotRequest{0, 2})) << "awaited source";
  EXPECT_EQ(registered(SourceSel::display(1), std::nullopt), (effect::EffectSlotRequest{0, 0})) << "no episode";
  EXPECT_EQ(registered(SourceSel::display(1), ids::ReadinessEpisodeId{6}), (effect::EffectSlotRequest{0, 0}));

  add_row(
      3, model::stream::phase::Active{model::stream::SourceClaim::of(SourceSel::display(1)), ids::ChainLease{2}, true});
  EXPECT_FALSE(primary_registration_matches(state, SourceSel::display(1))) << "another row holds that source";
  EXPECT_EQ(registered(SourceSel::display(1), episode), (effect::EffectSlotRequest{0, 1}));

  confirming.claim = model::stream::SourceClaim::of(SourceSel::display(2));
  confirming.selection =
      model::stream::PendingPrimarySelection{model::stream::SourceClaim::of(SourceSel::display(2)), std::nullopt,
                                             state.stop.epoch, state.secure_epoch, "Display 2"};
  add_row(0, confirming, std::nullopt);
  EXPECT_EQ(registered(SourceSel::display(2), episode), (effect::EffectSlotRequest{1, 2}))
      << "its selection can settle";
  state.secure_desktop_active = true;
  EXPECT_EQ(registered(SourceSel::display(2), episode), (effect::EffectSlotRequest{0, 2}));
}

TEST_F(PipelineTest, SecureEpochReceiptIsCurrentOnlyForTheHeldChain) {
  add_row(4, model::stream::phase::Active{{}, ids::ChainLease{3}, true});
  state.secure_epoch = ids::SecureEpoch{2};
  auto current = [&](std::uint32_t sid, std::uint64_t lease, std::uint64_t epoch) {
    const Envelope item = effect::Completion{c::ChainSecureEpochAdvanced{
        {}, ids::StreamId{sid}, ids::Generation{0}, ids::ChainLease{lease}, ids::SecureEpoch{epoch}}};
    return std::get<arm_data::Current>(classify(item).arm.data).current;
  };
  EXPECT_TRUE(current(4, 3, 2));
  EXPECT_FALSE(current(4, 3, 1)) << "older secure epoch";
  EXPECT_FALSE(current(4, 2, 2)) << "another chain";
  EXPECT_FALSE(current(5, 3, 2)) << "no such row";
  EXPECT_FALSE(current(0, 3, 2)) << "a detached primary holds no lease";
}

TEST_F(PipelineTest, FencesFollowTheArm) {
  add_session(kSession, model::session::SessionPhase::Live);
  add_session(ids::SessionId{8}, model::session::SessionPhase::Terminating);
  add_row(4, model::stream::phase::Active{{}, ids::ChainLease{1}, true}, kSession);
  add_row(5, model::stream::phase::Active{{}, ids::ChainLease{1}, true}, ids::SessionId{8});

  domains.answer = Prepared{Arm::of(ArmKind::WorkspaceAdd), {}, {}};
  EXPECT_EQ(classify(session_env(cmd::AddStream{})).fence, FenceRequirement{fence::Open{kSession}});

  domains.answer = Prepared{Arm::of(ArmKind::StreamChain, arm_data::Demand{}), {}, {}};
  EXPECT_EQ(classify(note_env(chain(4), n::ChainProducing{})).fence, FenceRequirement{fence::Open{kSession}});
  EXPECT_EQ(classify(note_env(chain(5), n::ChainProducing{})).fence, FenceRequirement{fence::None{}})
      << "a terminating owner";
  EXPECT_EQ(classify(note_env(chain(0), n::ChainProducing{})).fence, FenceRequirement{fence::None{}}) << "host-owned";

  state.catalog_operations[ids::OperationToken{3}] = {kSession, std::nullopt};
  state.catalog_operations[ids::OperationToken{4}] = {std::nullopt, std::nullopt};
  domains.answer = Prepared{Arm::of(ArmKind::CatalogReady, CatalogReadyArm{}), {}, {}};
  EXPECT_EQ(classify(effect::Completion{c::CatalogReady{{}, ids::OperationToken{3}, {}}}).fence,
            FenceRequirement{fence::Open{kSession}});
  EXPECT_EQ(classify(effect::Completion{c::CatalogReady{{}, ids::OperationToken{4}, {}}}).fence,
            FenceRequirement{fence::None{}});

  auto pending_swap = model::stream::phase::PendingSwap{};
  pending_swap.owner = kSession;
  pending_swap.operation = ids::OperationToken{9};
  add_row(6, pending_swap);
  domains.answer = Prepared{Arm::of(ArmKind::StreamRetarget), {}, {}};
  EXPECT_EQ(
      classify(effect::Completion{c::RetargetFinished{.sid = ids::StreamId{6}, .operation = ids::OperationToken{9}}})
          .fence,
      FenceRequirement{fence::Open{kSession}});
  EXPECT_EQ(
      classify(effect::Completion{c::RetargetFinished{.sid = ids::StreamId{6}, .operation = ids::OperationToken{8}}})
          .fence,
      FenceRequirement{fence::None{}});

  state.sessions[ids::SessionId{8}].in_flight_reconcile =
      model::session::PendingReconcile{{}, {}, ids::EffectId{12}, {}};
  state.sessions[ids::SessionId{9}].in_flight_reconcile =
      model::session::PendingReconcile{{}, {}, ids::EffectId{12}, {}};
  state.sessions[ids::SessionId{9}].phase = model::session::SessionPhase::Live;
  domains.answer = Prepared{Arm::of(ArmKind::DeliveryReconcile), {}, {}};
  EXPECT_EQ(classify(effect::Completion{c::ForwardersReconciled{.effect = ids::EffectId{12}}}).fence,
            FenceRequirement{fence::Open{ids::SessionId{9}}})
      << "the first session that is not terminating";

  domains.answer = Prepared{Arm::of(ArmKind::AdmissionAdmit), {}, {}};
  EXPECT_EQ(classify(lifecycle_env(admit())).fence, FenceRequirement{fence::Pending{kSession}});

  domains.answer = Prepared{Arm::of(ArmKind::AdmissionGrantApplied), {}, {}};
  const Envelope grant = effect::Completion{c::InputRoutesApplied{}};
  domains.grant = kSession;
  EXPECT_EQ(classify(grant).fence, FenceRequirement{fence::Open{kSession}});
  state.sessions[kSession].phase = model::session::SessionPhase::Activating;
  EXPECT_EQ(classify(grant).fence, FenceRequirement{fence::Pending{kSession}});
  domains.grant = ids::SessionId{8};
  EXPECT_EQ(classify(grant).fence, FenceRequirement{fence::None{}});
  domains.grant = ids::SessionId{99};
  EXPECT_EQ(classify(grant).fence, FenceRequirement{fence::None{}});

  domains.answer = Prepared{Arm::of(ArmKind::HostPolicyStop), {}, {}};
  EXPECT_EQ(classify(lifecycle_env(cmd::HostStop{})).fence, FenceRequirement{fence::None{}});
}

// One accepted and one refused envelope per arm.
struct MaterializeRow {
  ArmKind arm;
  Envelope accepted;
  Envelope refused;
};

std::vector<MaterializeRow> materialize_rows() {
  const Envelope completion = effect::Completion{c::ChainStopped{}};
  const Envelope notification = note_env(chain(4), n::ChainProducing{});
  const Envelope lifecycle = lifecycle_env(cmd::HostStop{});
  auto session = [](cmd::SessionCommand command) { return session_env(std::move(command)); };
  return {
      {ArmKind::PrimaryCapture, session(cmd::SetPrimaryCapture{}), session(cmd::SetFocus{})},
      {ArmKind::DeliverySubscribe, session(cmd::SetSubscription{}), session(cmd::SetPrimaryCapture{})},
      {ArmKind::DeliveryFocus, session(cmd::SetFocus{}), completion},
      {ArmKind::ControlVisibility, session(cmd::SessionVisibilityChanged{}), session(cmd::StreamVisibilityChanged{})},
      {ArmKind::ControlStreamVisibility, session(cmd::StreamVisibilityChanged{}),
       session(cmd::SessionVisibilityChanged{})},
      {ArmKind::ControlClaim, session(cmd::ClaimControl{}), lifecycle},
      {ArmKind::ControlCaps, session(cmd::CapabilityLatched{}), session(cmd::ClaimControl{})},
      {ArmKind::WorkspaceList, session(cmd::ListCatalog{}), session(cmd::AddStream{})},
      {ArmKind::WorkspaceAdd, session(cmd::AddStream{}), session(cmd::ListCatalog{})},
      {ArmKind::WorkspaceSwap, session(cmd::SwapStream{}), session(cmd::RemoveStream{})},
      {ArmKind::WorkspaceRemove, session(cmd::RemoveStream{}), session(cmd::SwapStream{})},
      {ArmKind::PrimarySelect, session(cmd::SetPrimarySource{}), notification},
      {ArmKind::PrimaryMaintenance, lifecycle_env(cmd::PrimaryMaintenance{}), lifecycle},
      {ArmKind::HostPolicySecure, lifecycle_env(cmd::SecureDesktopChanged{}), lifecycle},
      {ArmKind::HostPolicyInputFact, lifecycle_env(cmd::InputAuthorityQuarantined{}), lifecycle},
      {ArmKind::AdmissionAdmit, lifecycle_env(admit(), ids::ReplyTarget{3}),
       lifecycle_env(admit(), ids::ReceiptTarget{3})},
      {ArmKind::AdmissionDefective, lifecycle_env(admit(), ids::ReceiptTarget{3}), lifecycle},
      {ArmKind::HostPolicyStop, lifecycle, session(cmd::ClaimControl{})},
      {ArmKind::HostPolicyShutdown, lifecycle_env(cmd::SessionEnded{}), completion},
      {ArmKind::LifecycleStaleAuthorization, lifecycle_env(cmd::AuthorizationChanged{}), notification},
      {ArmKind::LifecycleTerminalize, notification, completion},
      {ArmKind::PrimaryBootstrapStarted, completion, notification},
      {ArmKind::PrimaryBootstrapFailed, completion, lifecycle},
      {ArmKind::CatalogReady, completion, notification},
      {ArmKind::WorkspaceSecondaryStart, completion, notification},
      {ArmKind::StreamRetarget, completion, notification},
      {ArmKind::StreamStopped, completion, lifecycle},
      {ArmKind::StreamConfirmDeadline, completion, notification},
      {ArmKind::DeliveryReconcile, completion, notification},
      {ArmKind::DeliverySubDeadline, completion, lifecycle},
      {ArmKind::HostPolicySecureEpisode, completion, notification},
      {ArmKind::HostPolicyInputRecovered, completion, notification},
      {ArmKind::HostPolicyStopDeadline, completion, lifecycle},
      {ArmKind::ControlTransferTimeout, completion, notification},
      {ArmKind::WorkspaceRemoveDeadline, completion, notification},
      {ArmKind::AdmissionGrantApplied, completion, lifecycle},
      {ArmKind::LifecycleRevocationApplied, completion, notification},
      {ArmKind::LifecycleNeutralized, completion, notification},
      {ArmKind::Failure, completion, session(cmd::ClaimControl{})},
      {ArmKind::SecureEpochReceipt, completion, notification},
      {ArmKind::PrimarySourceRegistered, notification, completion},
      {ArmKind::StreamChain, notification, completion},
      {ArmKind::DeliveryLaneTerminal, notification, lifecycle},
      {ArmKind::LifecycleRootJoined, notification, completion},
      {ArmKind::LifecycleStaleRootExit, notification, completion},
      {ArmKind::Bookkeeping, notification, lifecycle},
  };
}

TEST_F(PipelineTest, MaterialisesEveryArmOrHandsBothBackUnchanged) {
  const auto rows = materialize_rows();
  ASSERT_EQ(rows.size(), kArmCount);
  for (const MaterializeRow& row : rows) {
    SCOPED_TRACE(std::string(name_of(row.arm)));
    const ClassifiedTransition classified{
        fence::Open{kSession}, {{kSession, ids::StreamId{4}}}, Arm::of(row.arm), {1, 2}};

    auto prepared = materialize(classified, row.accepted);
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->plan.domain, domain_of(row.arm));
    EXPECT_EQ(prepared->plan.arm, classified.arm);
    EXPECT_EQ(prepared->egress_growth, classified.egress_growth);
    EXPECT_EQ(prepared->slots, classified.slots);
    const bool note_only = row.arm == ArmKind::SecureEpochReceipt || row.arm == ArmKind::Bookkeeping;
    EXPECT_EQ(std::holds_alternative<std::monostate>(prepared->plan.payload), note_only)
        << "note plans drop the payload; every other plan carries it";

    auto mismatch = materialize(classified, row.refused);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().classified, classified);
    EXPECT_EQ(mismatch.error().envelope, row.refused);
  }
}

TEST_F(PipelineTest, MaterialisationSettlesTheCompletedEffect) {
  const ClassifiedTransition classified{fence::None{}, {}, Arm::of(ArmKind::StreamRetarget), {}};
  auto started = materialize(
      classified, effect::Completion{c::ChainStarted{
                      .effect = ids::EffectId{4}, .lease = ids::ChainLease{8}, .episode = ids::ReadinessEpisodeId{2}}});
  EXPECT_EQ(started->completed_effect,
            (outcome::Settlement{ids::EffectId{4}, outcome::settlement::TransferChain{ids::ChainLease{8}}}));
  EXPECT_EQ(started->completion_episode, ids::ReadinessEpisodeId{2});

  c::RetargetFinished rebound{.effect = ids::EffectId{5},
                              .disposition = model::stream::RetargetDisposition::AcceptedMayHaveMoved,
                              .rebound_lease = ids::ChainLease{9}};
  EXPECT_EQ(materialize(classified, effect::Completion{rebound})->completed_effect,
            (outcome::Settlement{ids::EffectId{5}, outcome::settlement::RebindChain{ids::ChainLease{9}}}));
  rebound.disposition = model::stream::RetargetDisposition::RefusedNoMove;
  EXPECT_EQ(materialize(classified, effect::Completion{rebound})->completed_effect,
            (outcome::Settlement{ids::EffectId{5}, outcome::settlement::Return{}}));

  const ClassifiedTransition chain_arm{fence::None{}, {}, Arm::of(ArmKind::StreamChain, arm_data::Demand{}), {}};
  auto from_note = materialize(chain_arm, note_env(chain(4), n::ChainProducing{}, ids::ReadinessEpisodeId{3}));
  EXPECT_FALSE(from_note->completed_effect.has_value());
  EXPECT_FALSE(from_note->completion_episode.has_value()) << "only completions carry these";
}

class CommitTest : public PipelineTest {
 protected:
  Committed run(const Envelope& item, Arm arm) {
    const ClassifiedTransition classified{fence::None{}, {}, arm, {}};
    auto prepared = materialize(classified, item);
    EXPECT_TRUE(prepared.has_value());
    return commit(state, std::move(*prepared), {}, kNow, domains);
  }
};

TEST_F(CommitTest, NotePlansCommitWithOneNoteAndNoDomain) {
  const Envelope item = effect::Completion{c::ChainSecureEpochAdvanced{.effect = ids::EffectId{3}}};
  Committed stale = run(item, Arm::of(ArmKind::SecureEpochReceipt, arm_data::Current{false}));
  EXPECT_EQ(stale.decision.diagnostics,
            (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::StaleInput, "secure epoch advance"}}));
  EXPECT_TRUE(stale.decision.effects.empty());
  EXPECT_EQ(stale.decision.settlements,
            (std::vector<outcome::Settlement>{{ids::EffectId{3}, outcome::settlement::Return{}}}));

  Committed current = run(item, Arm::of(ArmKind::SecureEpochReceipt, arm_data::Current{true}));
  EXPECT_EQ(current.decision.diagnostics,
            (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::Bookkeeping, "ChainSecureEpochAdvanced"}}));

  Committed kept =
      run(note_env(chain(4), n::ChainProducing{}), Arm::bookkeeping("malformed notification binding/event"));
  EXPECT_EQ(
      kept.decision.diagnostics,
      (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::Bookkeeping, "malformed notification binding/event"}}));
  EXPECT_EQ(std::count(domains.calls.begin(), domains.calls.end(), "commit"), 0);
  EXPECT_EQ(std::count(domains.calls.begin(), domains.calls.end(), "finalize_sweep"), 3) << "shared steps still run";
}

TEST_F(CommitTest, DomainSettlementWinsAndHeldEpisodesStayOpen) {
  domains.on_commit = [](model::host::HostState&, DomainPlan&) {
    outcome::Decision d;
    d.settlements.push_back({ids::EffectId{4}, outcome::settlement::Recycle{}});
    return d;
  };
  const Envelope started = effect::Completion{c::ChainStarted{.effect = ids::EffectId{4},
                                                              .sid = ids::StreamId{4},
                                                              .lease = ids::ChainLease{1},
                                                              .episode = ids::ReadinessEpisodeId{5}}};
  Committed committed = run(started, Arm::of(ArmKind::WorkspaceSecondaryStart));
  EXPECT_EQ(committed.decision.settlements,
            (std::vector<outcome::Settlement>{{ids::EffectId{4}, outcome::settlement::Recycle{}}}));
  EXPECT_EQ(committed.decision.closed_episodes, std::vector<ids::ReadinessEpisodeId>{ids::ReadinessEpisodeId{5}})
      << "no row holds the episode";

  add_row(4, model::stream::phase::Resuming{{}, ids::ChainLease{1}, ids::ReadinessEpisodeId{5}, true});
  EXPECT_TRUE(run(started, Arm::of(ArmKind::WorkspaceSecondaryStart)).decision.closed_episodes.empty())
      << "a row still waits on it";

  domains.on_commit = [](model::host::HostState& s, DomainPlan&) {
    s.streams.erase(ids::StreamId{4});
    outcome::Decision d;
    d.closed_episodes.push_back(ids::ReadinessEpisodeId{5});
    return d;
  };
  EXPECT_EQ(run(started, Arm::of(ArmKind::WorkspaceSecondaryStart)).decision.closed_episodes.size(), 1u)
      << "never listed twice";
}

TEST_F(CommitTest, MovedAuthorityEpochRearmsAWaitingQuarantine) {
  state.input_recovery = {true, ids::AuthorityEpoch{1}, {}, ids::EffectId{3}};
  domains.on_commit = [](model::host::HostState& s, DomainPlan&) {
    s.control.authority_epoch = ids::AuthorityEpoch{2};
    return outcome::Decision{};
  };
  const Envelope item = lifecycle_env(cmd::HostStop{});
  run(item, Arm::of(ArmKind::HostPolicyStop));
  EXPECT_EQ(state.input_recovery.authority_epoch, ids::AuthorityEpoch{2});
  EXPECT_FALSE(state.input_recovery.recovery.has_value());
  EXPECT_EQ(std::count(domains.calls.begin(), domains.calls.end(), "mint_input_recovery"), 1);

  domains.calls.clear();
  run(item, Arm::of(ArmKind::HostPolicyStop));  // the epoch does not move again
  EXPECT_EQ(std::count(domains.calls.begin(), domains.calls.end(), "mint_input_recovery"), 0);

  state.input_recovery = model::host::InputRecovery::healthy();
  domains.on_commit = [](model::host::HostState& s, DomainPlan&) {
    s.control.authority_epoch = ids::AuthorityEpoch{s.control.authority_epoch.value() + 1};
    return outcome::Decision{};
  };
  run(item, Arm::of(ArmKind::HostPolicyStop));
  EXPECT_EQ(std::count(domains.calls.begin(), domains.calls.end(), "mint_input_recovery"), 0)
      << "healthy mints nothing";

  state.input_recovery = {true, ids::AuthorityEpoch{1}, {}, ids::EffectId{3}};
  domains.on_commit = [](model::host::HostState& s, DomainPlan&) {
    s.control.authority_epoch = ids::AuthorityEpoch{s.control.authority_epoch.value() + 1};
    outcome::Decision d;
    d.fatal = outcome::FatalReason::identity_space_exhausted("EffectId");
    return d;
  };
  run(item, Arm::of(ArmKind::HostPolicyStop));
  EXPECT_EQ(state.input_recovery.authority_epoch, ids::AuthorityEpoch{1}) << "a fatal decision is not re-armed";
}

TEST_F(CommitTest, OnlyTheSoleNativeStartupStaysLive) {
  const cmd::NativeCaptureStartup startup{7, 2'000'000};
  cmd::NativeStartupLease current, stale_generation, other_session;
  const auto& primary = state.primary();
  state.native_startups.push_back({kSession, startup, primary.source, primary.generation, current});
  state.native_startups.push_back({kSession, startup, primary.source, ids::Generation{9}, stale_generation});
  state.native_startups.push_back({ids::SessionId{8}, startup, primary.source, primary.generation, other_session});
  domains.sole = SoleNativeStartup{kSession, startup};

  run(lifecycle_env(cmd::HostStop{}), Arm::of(ArmKind::HostPolicyStop));
  ASSERT_EQ(state.native_startups.size(), 1u);
  EXPECT_TRUE(state.native_startups.front().lease.same_as(current));
  EXPECT_TRUE(current.is_live());
  EXPECT_FALSE(stale_generation.is_live());
  EXPECT_FALSE(other_session.is_live());

  domains.sole.reset();
  run(lifecycle_env(cmd::HostStop{}), Arm::of(ArmKind::HostPolicyStop));
  EXPECT_TRUE(state.native_startups.empty());
  EXPECT_FALSE(current.is_live());
}

TEST_F(CommitTest, FindingsAndTheUnusedReservationComeBack) {
  domains.findings = {{18, "egress withholding", "lane granted while withheld"}};
  model::resources::EffectBudget budget;
  auto reservation = ReservedRegistrations::reserve(budget, 1, 0);
  const ClassifiedTransition classified{fence::None{}, {}, Arm::of(ArmKind::HostPolicyStop), {1, 0}};
  auto prepared = materialize(classified, lifecycle_env(cmd::HostStop{}));
  Committed committed = commit(state, std::move(*prepared), std::move(*reservation), kNow, domains);
  EXPECT_EQ(committed.findings, domains.findings);
  EXPECT_EQ(committed.remaining.optional_list().size(), 1u);
  EXPECT_TRUE(committed.remaining.reclaim(budget).has_value());
  EXPECT_EQ(budget.cells().free_count(), 512u);
  EXPECT_EQ(domains.calls.back(), "debug_check") << "the after-commit check runs last";
}

TEST_F(CommitTest, ConsumeReleasedWithoutPermit) {
  model::stream::Transition transition;
  transition.released.cancelled_deadlines = {ids::DeadlineId{4}};
  transition.released.retired_episodes = {ids::ReadinessEpisodeId{6}};
  transition.released.settled = {{{ids::ReplyTarget{1}, std::nullopt}, model::stream::SettledKind::Succeeded}};
  transition.next = model::stream::StreamPhase(model::stream::phase::Active{});
  outcome::Decision decision;
  auto next = consume_released_without_permit(transition, outcome::WireReason::NoSuchStream, {}, decision, domains);
  EXPECT_EQ(next, transition.next);
  EXPECT_EQ(domains.settled, transition.released.settled);
  EXPECT_EQ(decision.directives,
            std::vector<effect::SupervisorDirective>{effect::directive::CancelDeadline{ids::DeadlineId{4}}});
  EXPECT_EQ(decision.closed_episodes, std::vector<ids::ReadinessEpisodeId>{ids::ReadinessEpisodeId{6}});

  transition.secondary_permit = true;
  EXPECT_THROW(consume_released_without_permit(transition, std::nullopt, {}, decision, domains), fault::FatalAssertion);
}

}  // namespace
}  // namespace tavric_host_control::actor
