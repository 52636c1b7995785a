// The halt's drain: every item left in the runtime's custody is listed once
// in the report, and nothing is taken while a producer is inside a gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "platform/runtime/oneshot.h"

#include "host-control/runtime/host_runtime.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

namespace oneshot = platform::runtime::oneshot;

class HaltDrainClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{++now_}; }
  ids::Timestamp observe() override { return ids::Timestamp{++now_}; }

 private:
  std::uint64_t now_ = 1'000;
};

// `before_halt` runs once the shutdown is requested and before the round that
// halts: what producers queue there is still in the channels when the halt
// closes them.
std::unique_ptr<HostRuntime> a_halted_runtime_with_a_queued_intent(
    const std::function<void(HostRuntime&)>& before_halt = {}) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<HaltDrainClock>(), ports->bundle());
  // Taken into the lifecycle queue, then left there by the shutdown.
  EXPECT_TRUE(runtime->ingress().policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}));
  (void)runtime->drain_ingress();
  runtime->lifecycle_handle().request_shutdown();
  if (before_halt) before_halt(*runtime);
  EXPECT_TRUE(runtime->run_round().halted);
  return runtime;
}

command::VerifiedAdmission late_viewer() {
  return command::VerifiedAdmission{command::ConnectionId{7},
                                    ids::AuthorizationIncarnation{7},
                                    ids::AuthorizationRevision{1},
                                    command::PrincipalKey("late"),
                                    model::session::PermissionSet{true, true, true, true},
                                    {}};
}

TEST(HaltDrainTest, EveryItemLeftInCustodyIsListedOnceAndTheLateAdmitterHearsTheClose) {
  auto provisional = oneshot::channel<handles::ProvisionalAdmission>();
  // What producers had queued when the gates closed, on each channel.
  auto runtime = a_halted_runtime_with_a_queued_intent([&](HostRuntime& halting) {
    auto ends = halting.ingress();
    EXPECT_TRUE(ends.commands.try_send(command::SessionCommandEnvelope{
        ids::SessionId{1}, ids::Timestamp{1}, command::ClaimControl{}, ids::ReceiptTarget{3}}));
    EXPECT_TRUE(ends.policy.try_send(PolicyIntent{command::HostStop{}, ids::ReplyTarget{4}}));
    EXPECT_TRUE(ends.admissions.try_send(
        handles::AdmissionRequest{late_viewer(), std::nullopt, {}, std::move(provisional.first)}));
  });
  // A producer arriving after the halt finds the channel closed.
  EXPECT_FALSE(runtime->ingress().commands.try_send(command::SessionCommandEnvelope{
      ids::SessionId{1}, ids::Timestamp{2}, command::ClaimControl{}, ids::ReceiptTarget{5}}));
  runtime->completions().hold(2, effect::completion::EffectFailed{ids::EffectId{90}, effect::binding::Recover{},
                                                                  effect::EffectFailureReason::TaskPanicked});

  auto drained = runtime->drain_halt_custody();
  ASSERT_TRUE(drained.has_value());
  const HaltReport& report = drained->report;
  ASSERT_EQ(report.commands.size(), 1U);
  EXPECT_EQ(report.commands[0].outcome, command::CommandOutcomeTarget{ids::ReceiptTarget{3}});
  ASSERT_EQ(report.lifecycle.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<command::PrimaryMaintenance>(report.lifecycle[0].command));
  ASSERT_EQ(report.policy_intents.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<command::HostStop>(report.policy_intents[0].command));
  ASSERT_EQ(report.sealed_admissions.size(), 1U);
  EXPECT_EQ(report.sealed_admissions[0].admission.authorization_incarnation, ids::AuthorizationIncarnation{7});
  ASSERT_EQ(report.completions.size(), 1U);
  EXPECT_EQ(effect::effect_of(report.completions[0]), ids::EffectId{90});
  EXPECT_TRUE(report.admissions.empty());
  // The admitter is never answered: its channel is closed.
  EXPECT_EQ(provisional.second.try_recv().error(), oneshot::TryRecvError::closed);
  // Custody is empty now, and the report is given once.
  EXPECT_TRUE(runtime->intake().lifecycle().empty());
  EXPECT_TRUE(runtime->completions().cells().empty());
  EXPECT_TRUE(runtime->halt_drained());
  EXPECT_FALSE(runtime->drain_halt_custody().has_value());
}

TEST(HaltDrainTest, NothingIsTakenWhileAProducerIsInsideAGate) {
  auto runtime = a_halted_runtime_with_a_queued_intent();
  std::optional<handles::ProducerTicket> inside(runtime->books().gates->ticket());
  EXPECT_FALSE(runtime->drain_halt_custody().has_value());
  EXPECT_EQ(runtime->intake().lifecycle().size(), 1U);
  // The diagnostics show the halt and the item still waiting.
  const auto capture = runtime->diagnostic_capture();
  ASSERT_TRUE(capture.sections.halt.has_value());
  EXPECT_TRUE(capture.sections.halt->shutdown);
  EXPECT_EQ(capture.sections.deferred.local_policy, 1U);
  inside.reset();
  auto drained = runtime->drain_halt_custody();
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(drained->report.lifecycle.size(), 1U);
}

// What the host state itself owed at the halt: a receipt is answered
// withheld, a reply is handed over with the operation its registration
// names, and replies that lost their registration are one custody
// violation, not a lost answer passed off as handed over.
TEST(HaltDrainTest, TheHostStatesOwnOutcomesAreHandedOverOrReported) {
  std::optional<handles::ReplyBook::Minted> registered;
  std::optional<handles::ReceiptBook::Minted> receipt;
  auto runtime = a_halted_runtime_with_a_queued_intent([&](HostRuntime& halting) {
    auto minted =
        halting.books().replies->mint(handles::ReplyExpectation{ids::SessionId{1}, ids::ClientOperationId{"sub-1"}, 0});
    ASSERT_TRUE(minted.has_value());
    registered.emplace(std::move(*minted));
    auto booked = halting.books().receipts->register_receipt(handles::ReceiptExpectation{false, ids::SessionId{1}});
    ASSERT_TRUE(booked.has_value());
    receipt.emplace(std::move(*booked));
  });
  ASSERT_TRUE(registered && receipt);
  {
    // What the halting turn's state held (set after the halt, so no check of the round sees it).
    auto& state = runtime->state();
    auto& live = state.sessions[ids::SessionId{1}];
    live.phase = model::session::SessionPhase::Live;
    live.pending_subscription =
        model::session::PendingSubscription{registered->target, {}, {}, ids::SubscriptionGeneration{1}, {}};
    // Two replies the book never registered, and a receipt that it did.
    state.sessions[ids::SessionId{2}].admission_reply = ids::ReplyTarget{900};
    state.sessions[ids::SessionId{3}].admission_reply = ids::ReplyTarget{901};
    state.catalog_operations[ids::OperationToken{1}] = model::host::PendingCatalogOperation{
        .session = ids::SessionId{1}, .outcome = command::CommandOutcomeTarget{receipt->target}};
  }

  auto drained = runtime->drain_halt_custody();
  ASSERT_TRUE(drained.has_value());
  const HaltReport& report = drained->report;
  ASSERT_EQ(report.transferred_replies.size(), 1U);
  EXPECT_EQ(report.transferred_replies[0].target, registered->target);
  EXPECT_EQ(report.transferred_replies[0].op, ids::ClientOperationId{"sub-1"});
  EXPECT_EQ(report.transferred_replies[0].label, "SessionRecord.pending_subscription");
  EXPECT_EQ(report.receipts_answered, std::vector<ids::ReceiptTarget>{receipt->target});
  EXPECT_TRUE(runtime->state().transfer_halt_outcomes().empty()) << "the state owes nothing any more";

  const auto violations = runtime->diagnostic_capture().sections.violations;
  const auto custody = std::count_if(violations.begin(), violations.end(), [](const invariants::Violation& v) {
    return v.check == "check_19_outcome_custody";
  });
  EXPECT_EQ(custody, 1) << "recorded once for both unregistered replies";
  // The shutdown stays the halt's cause.
  ASSERT_TRUE(runtime->halt().has_value());
  EXPECT_TRUE(std::holds_alternative<ShutdownHalt>(*runtime->halt()));
}

// A turn whose release is refused (its receipt was never registered) halts
// the actor with its effects staged: none reaches a port, and the halt's
// drain gives every budget cell they held back.
TEST(HaltDrainTest, AStagedTurnsEffectsNeverReachAPortAndGiveTheirCellsBack) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<HaltDrainClock>(), ports->bundle());
  EXPECT_FALSE(runtime->run_round().halted);  // the first custody check, over a clean state
  const auto lifecycle_free = runtime->budget().pool(model::resources::EffectClass::Lifecycle).free_count();
  for (std::uint32_t sid : {2U, 3U}) {
    const model::stream::SourceSel source = model::stream::SourceSel::window(sid);
    runtime->state().streams.insert_or_assign(
        ids::StreamId{sid},
        model::stream::StreamRecord{
            std::nullopt, source,
            model::stream::phase::Active{model::stream::SourceClaim::of(source), ids::ChainLease{sid}, true}, "w",
            ids::StreamId{sid}, ids::Generation{1}});
  }
  // The secure desktop tells both chains its epoch; the receipt nobody registered stops the release.
  ASSERT_TRUE(runtime->ingress().policy.try_send(
      PolicyIntent{command::SecureDesktopChanged{true}, command::CommandOutcomeTarget{ids::ReceiptTarget{4242}}}));
  EXPECT_TRUE(runtime->run_round().halted);
  EXPECT_TRUE(runtime->state().secure_desktop_active) << "the turn was committed";
  EXPECT_LT(runtime->budget().pool(model::resources::EffectClass::Lifecycle).free_count(), lifecycle_free)
      << "its effects hold their cells while staged";

  auto drained = runtime->drain_halt_custody();
  ASSERT_TRUE(drained.has_value());
  EXPECT_EQ(runtime->budget().pool(model::resources::EffectClass::Lifecycle).free_count(), lifecycle_free);
  EXPECT_EQ(std::count(ports->calls->names.begin(), ports->calls->names.end(), "secure_epoch"), 0);
  ASSERT_TRUE(runtime->halt().has_value());
  EXPECT_FALSE(std::holds_alternative<ShutdownHalt>(*runtime->halt()));
}

// The runtime's own turn numbers are spent: the turn halts after its
// reservation and before its commit. Its reservation goes back to the pools
// at once, and the drain lists the item it holds, once, in its own list.
TEST(HaltDrainTest, AnItemHaltedInItsTurnGivesItsReservationBackAndIsListedOnce) {
  using model::resources::EffectClass;
  enum class List : std::uint8_t { Lifecycle, Completions };
  struct Case {
    const char* name;
    std::function<void(HostRuntime&)> queue;
    List list;
    std::size_t item_kind;  // the variant index of the listed item's command or completion
  };
  const Case cases[] = {
      {"a policy intent from the lifecycle queue",
       [](HostRuntime& r) {
         ASSERT_TRUE(r.ingress().policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}));
       },
       List::Lifecycle, command::LifecycleCommand(command::PrimaryMaintenance{}).index()},
      // Reserves one lifecycle registration, which the pools must get back.
      {"an input-authority fact",
       [](HostRuntime& r) {
         ASSERT_EQ(r.books().input_facts->report(command::InputQuarantineCause::WorkerFailed),
                   handles::ReportOutcome::Stored);
       },
       List::Lifecycle,
       command::LifecycleCommand(command::InputAuthorityQuarantined{{}, command::InputQuarantineCause::WorkerFailed})
           .index()},
      {"a completion cell",
       [](HostRuntime& r) {
         r.completions().hold(4, effect::completion::EffectFailed{ids::EffectId{90}, effect::binding::Recover{},
                                                                  effect::EffectFailureReason::TaskPanicked});
       },
       List::Completions, effect::Completion(effect::completion::EffectFailed{}).index()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
    auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                           std::make_shared<HaltDrainClock>(), ports->bundle());
    EXPECT_FALSE(runtime->run_round().halted);  // the first custody check, over a clean state
    auto& budget = runtime->budget();
    const auto free_counts = [&budget] {
      return std::array<std::size_t, 3>{budget.pool(EffectClass::Optional).free_count(),
                                        budget.pool(EffectClass::Lifecycle).free_count(), budget.cells().free_count()};
    };
    const auto before = free_counts();
    runtime->engine().set_counters(std::numeric_limits<std::uint64_t>::max(), 0);
    c.queue(*runtime);

    EXPECT_TRUE(runtime->run_round().halted);

    EXPECT_EQ(runtime->halt(), RuntimeHalt{RuntimeIdentityExhausted{"ActorSequence"}});
    EXPECT_TRUE(runtime->engine().turn() && runtime->engine().turn()->tag() == ServicingPhaseTag::HaltPending);
    EXPECT_EQ(free_counts(), before) << "the halted turn keeps no registration";
    EXPECT_TRUE(runtime->intake().lifecycle().empty()) << "the turn holds the item, not its queue";
    EXPECT_TRUE(runtime->completions().cells().empty()) << "the turn holds the item, not its cell";
    EXPECT_EQ(runtime->settler().disposed_commits(), 0U);

    auto drained = runtime->drain_halt_custody();
    if (!drained) {
      ADD_FAILURE() << "no report";
      continue;
    }
    const HaltReport& report = drained->report;
    const std::size_t listed = report.commands.size() + report.admissions.size() + report.lifecycle.size() +
                               report.completions.size() + report.notifications.size();
    EXPECT_EQ(listed, 1U);
    if (c.list == List::Lifecycle) {
      EXPECT_EQ(report.lifecycle.size(), 1U);
      if (!report.lifecycle.empty()) EXPECT_EQ(report.lifecycle[0].command.index(), c.item_kind);
    } else {
      EXPECT_EQ(report.completions.size(), 1U);
      if (!report.completions.empty()) {
        EXPECT_EQ(report.completions[0].index(), c.item_kind);
        EXPECT_EQ(effect::effect_of(report.completions[0]), ids::EffectId{90});
      }
    }
    EXPECT_FALSE(runtime->engine().turn().has_value()) << "the drain ends the turn";
    EXPECT_EQ(free_counts(), before);
  }
}

TEST(HaltDrainTest, ARunningRuntimeGivesNoReport) {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  auto runtime = HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                         std::make_shared<HaltDrainClock>(), ports->bundle());
  EXPECT_FALSE(runtime->drain_halt_custody().has_value());
  EXPECT_FALSE(runtime->books().gates->is_closed());
}

}  // namespace
}  // namespace tavric_host_control::runtime
