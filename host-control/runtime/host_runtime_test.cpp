// One round of the actor's service: budgets per phase, the completion
// rotation, refusals at the session fence, and the shutdown self-commit.
#include "host-control/runtime/host_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

// A clock that moves one microsecond per reading.
class TickingClock final : public ports::Clock {
 public:
  ids::Timestamp sample() override { return ids::Timestamp{++now_}; }
  ids::Timestamp observe() override { return ids::Timestamp{++now_}; }

 private:
  std::uint64_t now_ = 1'000;
};

std::unique_ptr<HostRuntime> a_runtime() {
  auto ports = std::make_shared<supervisor::testing::RecordingPorts>();
  return HostRuntime::with_ports(model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
                                 std::make_shared<TickingClock>(), ports->bundle());
}

// A lifecycle item whose reducer needs no session and no effect.
PolicyIntent maintenance() { return PolicyIntent{command::PrimaryMaintenance{}, std::nullopt}; }

effect::Completion stale_failure(std::uint64_t effect) {
  return effect::completion::EffectFailed{ids::EffectId{effect}, effect::binding::Recover{},
                                          effect::EffectFailureReason::TaskPanicked};
}

// What a chain effect's new notification source waits for: a secondary's
// retarget is confirmed by the new source's first key frame, so its source
// armed for a first frame would refuse that key ("Disqualified") and the swap
// would never confirm.
TEST(HostRuntimeTest, EachChainEffectsSourceIsArmedForTheReadinessItsRowWaitsFor) {
  namespace rq = effect::request;
  const auto effect_of = [](effect::EffectRequest request) {
    return effect::Effect{ids::EffectId{1}, {}, std::move(request)};
  };
  const auto start = [](std::uint32_t sid) {
    rq::StartChain r{};
    r.sid = ids::StreamId{sid};
    return r;
  };
  const auto retarget = [](std::uint32_t sid) {
    rq::RetargetChain r{};
    r.sid = ids::StreamId{sid};
    return r;
  };
  EXPECT_EQ(first_readiness(effect_of(start(0))), handles::ArmKind::PrimaryRegistered);
  EXPECT_EQ(first_readiness(effect_of(start(2))), handles::ArmKind::Producing);
  EXPECT_EQ(first_readiness(effect_of(retarget(0))), handles::ArmKind::Producing);
  EXPECT_EQ(first_readiness(effect_of(retarget(2))), handles::ArmKind::Keyframe);
}

TEST(HostRuntimeTest, FiveLifecycleItemsTakeTwoRounds) {
  auto runtime = a_runtime();
  auto ends = runtime->ingress();
  for (int i = 0; i < 5; ++i) {
    if (i == 4) (void)runtime->drain_ingress();  // the policy channel holds eight
    ASSERT_TRUE(ends.policy.try_send(maintenance()).has_value());
  }
  const auto first = runtime->run_round();
  EXPECT_TRUE(first.progress);
  EXPECT_FALSE(first.halted);
  EXPECT_EQ(runtime->intake().lifecycle().size(), 1U);
  EXPECT_EQ(runtime->settler().disposed_commits(), 4U);
  const auto second = runtime->run_round();
  EXPECT_TRUE(second.progress);
  EXPECT_TRUE(runtime->intake().lifecycle().empty());
  EXPECT_EQ(runtime->settler().disposed_commits(), 5U);
  EXPECT_FALSE(runtime->run_round().progress);  // nothing left: the loop may sleep
}

TEST(HostRuntimeTest, CompletionCellsAreServedInRotationFromTheCursor) {
  auto runtime = a_runtime();
  for (const std::uint64_t key : {3U, 5U, 9U}) runtime->completions().hold(key, stale_failure(100 + key));
  runtime->completions().set_cursor(6);
  (void)runtime->run_round();
  EXPECT_EQ(runtime->completions().served_keys(), (std::vector<std::uint64_t>{9, 3, 5}));
  EXPECT_EQ(runtime->completions().cursor(), 6U);  // after the last key taken, 5
  EXPECT_TRUE(runtime->completions().cells().empty());
}

// The record of served keys is for diagnosis: it keeps the latest ones and
// does not grow with every completion the host ever served.
TEST(HostRuntimeTest, TheServedKeysKeepOnlyTheLatest) {
  auto runtime = a_runtime();
  constexpr std::uint64_t kServed = 300;
  for (std::uint64_t key = 0; key < kServed; ++key) runtime->completions().hold(key, stale_failure(1'000 + key));
  while (!runtime->completions().cells().empty() && !runtime->halt()) (void)runtime->run_round();
  ASSERT_FALSE(runtime->halt().has_value());
  const auto& served = runtime->completions().served_keys();
  ASSERT_FALSE(served.empty());
  EXPECT_LE(served.size(), 2 * CompletionCells::kServedKeysKept);
  EXPECT_EQ(served.back(), kServed - 1) << "the latest is kept";
}

// A completion that cannot be reserved for ends the completion phase, as a
// shortage ends every phase: the cursor is already past it, so the next
// round starts with the keys below it.
TEST(HostRuntimeTest, AShortCompletionEndsThePhaseAndTheNextRoundStartsBelowIt) {
  auto runtime = a_runtime();
  (void)runtime->run_round();  // the first custody check passes before the pools are emptied
  // An accepted retarget of a stream retrying its swap needs one optional registration.
  const model::stream::SourceSel window = model::stream::SourceSel::window(7);
  runtime->state().streams.insert_or_assign(
      ids::StreamId{2},
      model::stream::StreamRecord{std::nullopt, window,
                                  model::stream::phase::RetryingSwap{
                                      std::nullopt, model::stream::SourceClaim::of(window),
                                      model::stream::FailureReason::of(model::stream::FailureReason::Kind::WindowGone),
                                      std::nullopt, "w", ids::OperationToken{12}, ids::ChainLease{3}},
                                  "w", ids::StreamId{2}, ids::Generation{1}});
  effect::completion::RetargetFinished retarget;
  retarget.effect = ids::EffectId{109};
  retarget.sid = ids::StreamId{2};
  retarget.disposition = model::stream::RetargetDisposition::AcceptedMayHaveMoved;
  retarget.operation = ids::OperationToken{12};
  for (std::size_t slot = 0; slot < model::resources::EffectBudget::kOptionalSlots; ++slot) {
    runtime->budget().pool(model::resources::EffectClass::Optional).take(slot);
  }
  runtime->completions().hold(3, stale_failure(103));
  runtime->completions().hold(5, stale_failure(105));
  runtime->completions().hold(9, retarget);
  runtime->completions().set_cursor(6);

  (void)runtime->run_round();
  EXPECT_TRUE(runtime->completions().served_keys().empty()) << "9 came back short: nothing after it this round";
  EXPECT_EQ(runtime->completions().cursor(), 10U);
  EXPECT_EQ(runtime->completions().cells().size(), 3U);

  (void)runtime->run_round();
  EXPECT_EQ(runtime->completions().served_keys(), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(runtime->completions().cells().size(), 1U);  // 9 waits, short again
  EXPECT_FALSE(runtime->halt().has_value());
}

// A command whose session's ingress is not open is refused and answered
// without being served, and its permit goes back to the session's quota:
// otherwise eight refusals would leave the session's submitters waiting
// for good.
TEST(HostRuntimeTest, ACommandRefusedAtItsFenceIsAnsweredAndGivesItsPermitBack) {
  struct Case {
    const char* name;
    handles::IngressState fence;
  };
  const Case cases[] = {{"admission still pending", handles::IngressState::Pending},
                        {"ingress revoked", handles::IngressState::Revoked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = a_runtime();
    (void)runtime->run_round();  // the first custody check, before the session's books appear
    const ids::SessionId session{1};
    auto fence = std::make_shared<handles::SessionIngressFence>(
        session, ids::SessionTaskLease{1}, ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
    *fence->lock() = c.fence;
    // Every permit is out: eight commands are queued, each holding one.
    auto quota = handles::QuotaGate::make(0);
    runtime->books().sessions[session] = SessionBooks{fence, quota, handles::EgressAdmissionFence::empty(),
                                                      std::make_shared<handles::TerminalCell>(runtime->wake())};
    std::vector<handles::ReceiptBook::Minted> receipts;
    for (std::size_t i = 0; i < handles::QuotaGate::kSessionPermits; ++i) {
      auto receipt = runtime->books().receipts->register_receipt(handles::ReceiptExpectation{false, session});
      ASSERT_TRUE(receipt.has_value());
      ASSERT_TRUE(runtime->ingress()
                      .commands
                      .try_send(command::SessionCommandEnvelope{session, ids::Timestamp{1}, command::ClaimControl{},
                                                                receipt->target})
                      .has_value());
      receipts.push_back(std::move(*receipt));
    }

    (void)runtime->run_round();

    EXPECT_FALSE(runtime->halt().has_value());
    EXPECT_EQ(runtime->intake().refused_commands().size(), receipts.size());
    EXPECT_TRUE(runtime->intake().commands().empty());
    EXPECT_EQ(runtime->settler().disposed_commits(), 0U) << "none was served";
    EXPECT_EQ(quota->available(), handles::QuotaGate::kSessionPermits) << "one permit back per refusal";
    for (auto& receipt : receipts) {
      auto answered = receipt.receiver.try_recv();
      ASSERT_TRUE(answered.has_value());
      EXPECT_TRUE(std::holds_alternative<handles::UncommittedAck>(*answered));
    }
  }
}

// A terminal cell hands out one end at a time; a second end taken while the
// first still waits for its turn is a defect of the trusted ingress: the
// runtime halts with that cause and keeps the second end for the drain.
TEST(HostRuntimeTest, ASecondSessionEndWhileOneWaitsHaltsAsATrustedIngressDefect) {
  auto runtime = a_runtime();
  (void)runtime->run_round();  // the first custody check, before the session's books appear
  const ids::SessionId session{1};
  auto terminal = std::make_shared<handles::TerminalCell>(runtime->wake());
  runtime->books().sessions[session] = SessionBooks{
      std::make_shared<handles::SessionIngressFence>(session, ids::SessionTaskLease{1},
                                                     ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1}),
      handles::QuotaGate::make(), handles::EgressAdmissionFence::empty(), terminal};
  using model::session::SessionEndCause;
  using model::session::SessionRootEndReason;
  ASSERT_EQ(terminal->offer(SessionEndCause::session_root(SessionRootEndReason::SupervisorLost)).outcome,
            handles::OfferOutcome::Stored);
  (void)runtime->drain_ingress();
  ASSERT_EQ(runtime->session_ends().deferred().size(), 1U);
  // The cell is made to offer again while the first end still waits.
  terminal->rearm();
  ASSERT_EQ(terminal->offer(SessionEndCause::session_root(SessionRootEndReason::MediaEnded)).outcome,
            handles::OfferOutcome::Stored);

  (void)runtime->drain_ingress();

  ASSERT_TRUE(runtime->halt().has_value());
  const auto* fatal = std::get_if<FatalDisposition>(&*runtime->halt());
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->cause, FatalDisposition::Cause::TrustedIngressDefect);
  EXPECT_TRUE(runtime->books().gates->is_closed());
  ASSERT_EQ(runtime->session_ends().deferred().size(), 1U);  // the first end, untouched
  ASSERT_EQ(runtime->intake().refused_trusted().size(), 1U);
  EXPECT_EQ(runtime->intake().refused_trusted()[0].cause, RefusedTrusted::Cause::Defect);
  const auto* second = std::get_if<command::SessionEnded>(&runtime->intake().refused_trusted()[0].envelope.command);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->cause, SessionEndCause::session_root(SessionRootEndReason::MediaEnded));
  // The dump names the cause.
  const auto capture = runtime->diagnostic_capture();
  ASSERT_TRUE(capture.sections.halt.has_value());
  EXPECT_FALSE(capture.sections.halt->shutdown);
  EXPECT_EQ(capture.sections.halt->cause, journal::dump::HaltCause::TrustedIngressDefect);
}

TEST(HostRuntimeTest, ACommandForASessionWithoutAFenceIsRefusedAndAnswered) {
  auto runtime = a_runtime();
  // Session 1 has no ingress fence: it was never admitted, or its books are gone.
  auto receipt = runtime->books().receipts->register_receipt(handles::ReceiptExpectation{false, ids::SessionId{1}});
  ASSERT_TRUE(receipt.has_value());
  ASSERT_TRUE(runtime->ingress()
                  .commands
                  .try_send(command::SessionCommandEnvelope{ids::SessionId{1}, ids::Timestamp{1},
                                                            command::ClaimControl{}, receipt->target})
                  .has_value());
  (void)runtime->run_round();
  EXPECT_FALSE(runtime->halt().has_value());
  EXPECT_EQ(runtime->intake().refused_commands().size(), 1U);
  EXPECT_TRUE(runtime->intake().commands().empty());
  auto answered = receipt->receiver.try_recv();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(std::holds_alternative<handles::UncommittedAck>(*answered));
}

// A viewer that closes right after sending its subscription leaves that
// request queued behind its session's end: refused at the fence, its reply
// and receipt registrations stay the runtime's while they await their
// refusal, so the next custody check finds each with its owner and the
// host goes on serving.
TEST(HostRuntimeTest, ARequestRefusedAtItsFenceStaysInTheRuntimesCustody) {
  auto runtime = a_runtime();
  (void)runtime->run_round();  // the first custody check, on an empty runtime
  // Session 1 has ended and its books are gone.
  const ids::SessionId session{1};
  const ids::ClientOperationId op{"workspace-1"};
  auto reply = runtime->books().replies->mint(
      handles::ReplyExpectation{session, op, static_cast<std::uint8_t>(command::ReplyClass::SubscriptionOrCapture)});
  ASSERT_TRUE(reply.has_value());
  auto receipt = runtime->books().receipts->register_receipt(handles::ReceiptExpectation{false, session});
  ASSERT_TRUE(receipt.has_value());
  auto ends = runtime->ingress();
  ASSERT_TRUE(ends.commands
                  .try_send(command::SessionCommandEnvelope{session, ids::Timestamp{1},
                                                            command::SetSubscription{op, {0}}, reply->target})
                  .has_value());
  ASSERT_TRUE(ends.commands
                  .try_send(command::SessionCommandEnvelope{session, ids::Timestamp{1}, command::ClaimControl{},
                                                            receipt->target})
                  .has_value());
  (void)runtime->run_round();
  ASSERT_EQ(runtime->intake().refused_commands().size(), 2U);

  // The custody checks run over the books every 64th committed turn.
  while (runtime->settler().disposed_commits() <= 64 && !runtime->halt()) {
    ASSERT_TRUE(ends.policy.try_send(maintenance()).has_value());
    (void)runtime->run_round();
  }
  EXPECT_GT(runtime->settler().disposed_commits(), 64U);
  for (const auto& v : runtime->diagnostic_capture().sections.violations) {
    ADD_FAILURE() << "custody violation " << v.check << ": " << v.detail;
  }
  EXPECT_FALSE(runtime->halt().has_value());
  EXPECT_FALSE(runtime->books().gates->is_closed());
}

// What the supervisor lets go of is let go by the runtime too: the source
// of a chain start that never reached its port (its mailbox closed and out
// of the books), and the record of a deadline whose effect is settled.
// Kept, both would grow with every chain and every timer a viewer causes.
TEST(HostRuntimeTest, SourcesAndDeadlinesTheSupervisorLetGoOfLeaveTheBooks) {
  auto runtime = a_runtime();
  (void)runtime->run_round();
  namespace rq = effect::request;
  using model::resources::EffectClass;
  using model::resources::EffectRegistration;
  const supervisor::DispatchKind lifecycle{supervisor::DispatchKindTag::HostLifecycle, std::nullopt};

  // A start prepared for an episode its mailbox no longer holds never
  // reaches the port: its prepared source is retired at once.
  const ids::NotificationSourceId source{40};
  auto mailbox = std::make_shared<handles::SourceMailbox>(source, runtime->wake());
  const notification::ChainBinding chain{ids::StreamId{2}, ids::Generation{1}, ids::ChainLease{9}};
  mailbox->bind_chain(chain.sid, chain.generation, chain.lease);
  mailbox->arm(ids::ReadinessEpisodeId{5}, handles::ArmKind::Producing, ids::CaptureSourceGeneration{0});
  runtime->books().mailboxes.insert_or_assign(source, mailbox);
  auto sink = std::make_shared<handles::ChainNotificationSink>(runtime->books().gates, mailbox,
                                                               std::make_shared<handles::EpisodeAllocator>(1));
  const rq::StartChain start{std::nullopt, ids::OperationToken{1}, chain.sid, chain.generation, {}, "", {}, {}, {}};
  runtime->supervisor().register_and_dispatch(
      effect::Effect{ids::EffectId{1}, EffectRegistration{EffectClass::Optional, 1, 1}, start},
      supervisor::ChainPreparation{mailbox, source, chain, ids::ReadinessEpisodeId{4}, sink}, lifecycle,
      runtime->state(), {});
  ASSERT_EQ(runtime->supervisor().retired_sources().size(), 1U);

  // A timer still running, and the record of one whose effect was settled.
  runtime->supervisor().register_and_dispatch(
      effect::Effect{ids::EffectId{2}, EffectRegistration{EffectClass::Optional, 2, 2},
                     rq::ScheduleDeadline{ids::DeadlineId{7}, ids::Timestamp{5'000},
                                          effect::owner::HostStop{ids::OperationToken{1}, ids::StopEpoch{1}}}},
      supervisor::NotRequired{}, lifecycle, runtime->state(), {});
  ASSERT_TRUE(runtime->supervisor().deadlines().contains(ids::DeadlineId{7}));
  runtime->supervisor().deadlines()[ids::DeadlineId{8}] = supervisor::DeadlineRecord{ids::EffectId{99}, false};

  (void)runtime->drain_ingress();

  EXPECT_TRUE(runtime->supervisor().retired_sources().empty());
  EXPECT_FALSE(runtime->books().mailboxes.contains(source));
  EXPECT_TRUE(mailbox->observe().closed) << "nothing reaches a retired source again";
  EXPECT_TRUE(runtime->supervisor().deadlines().contains(ids::DeadlineId{7})) << "its effect still runs";
  EXPECT_FALSE(runtime->supervisor().deadlines().contains(ids::DeadlineId{8})) << "its effect was settled";
}

// Every session that ends with commands still queued has them refused at
// its fence. Each refusal is answered once, its registration released and
// the command forgotten: otherwise every such ending would leave its reply
// waiting for good and its slots in the books and in the refused list.
TEST(HostRuntimeTest, ARefusedCommandIsAnsweredOnceAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::optional<handles::IngressState> fence;  // none: the session's books are gone
  };
  const Case cases[] = {{"books gone", std::nullopt},
                        {"admission still pending", handles::IngressState::Pending},
                        {"ingress revoked", handles::IngressState::Revoked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = a_runtime();
    (void)runtime->run_round();  // the first custody check, on an empty runtime
    const ids::SessionId session{1};
    if (c.fence) {
      auto fence = std::make_shared<handles::SessionIngressFence>(
          session, ids::SessionTaskLease{1}, ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{1});
      *fence->lock() = *c.fence;
      runtime->books().sessions[session] =
          SessionBooks{fence, handles::QuotaGate::make(), handles::EgressAdmissionFence::empty(),
                       std::make_shared<handles::TerminalCell>(runtime->wake())};
    }
    const ids::ClientOperationId op{"workspace-1"};
    auto reply = runtime->books().replies->mint(
        handles::ReplyExpectation{session, op, static_cast<std::uint8_t>(command::ReplyClass::SubscriptionOrCapture)});
    ASSERT_TRUE(reply.has_value());
    auto receipt = runtime->books().receipts->register_receipt(handles::ReceiptExpectation{false, session});
    ASSERT_TRUE(receipt.has_value());
    auto ends = runtime->ingress();
    ASSERT_TRUE(ends.commands
                    .try_send(command::SessionCommandEnvelope{session, ids::Timestamp{1},
                                                              command::SetSubscription{op, {0}}, reply->target})
                    .has_value());
    ASSERT_TRUE(ends.commands
                    .try_send(command::SessionCommandEnvelope{session, ids::Timestamp{1}, command::ClaimControl{},
                                                              receipt->target})
                    .has_value());

    // The round that refuses them reports progress, so the loop runs the
    // next one before it sleeps; that one settles the refusals.
    ASSERT_TRUE(runtime->run_round().progress);
    (void)runtime->run_round();

    EXPECT_FALSE(runtime->halt().has_value());
    EXPECT_TRUE(runtime->intake().refused_commands().empty());
    EXPECT_TRUE(runtime->books().replies->live().empty()) << "the request's reply slot is retired";
    EXPECT_TRUE(runtime->books().receipts->live().empty()) << "the intent's receipt is retired";
    auto answered_reply = reply->receiver.try_recv();
    ASSERT_FALSE(answered_reply.has_value());
    EXPECT_EQ(answered_reply.error(), platform::runtime::oneshot::TryRecvError::closed)
        << "the waiting route hears the request was not committed";
    auto answered_receipt = receipt->receiver.try_recv();
    ASSERT_TRUE(answered_receipt.has_value());
    EXPECT_TRUE(std::holds_alternative<handles::UncommittedAck>(*answered_receipt));
    EXPECT_FALSE(receipt->receiver.try_recv().has_value()) << "answered once";
    EXPECT_FALSE(runtime->run_round().progress) << "nothing left: the loop may sleep";
  }
}

TEST(HostRuntimeTest, AShutdownRequestIsCommittedAloneAndLeavesQueuedItemsToTheDrain) {
  auto runtime = a_runtime();
  auto ends = runtime->ingress();
  ASSERT_TRUE(ends.policy.try_send(maintenance()).has_value());
  (void)runtime->drain_ingress();
  runtime->lifecycle_handle().request_shutdown();
  const auto round = runtime->run_round();
  EXPECT_TRUE(round.halted);
  ASSERT_TRUE(runtime->halt().has_value());
  EXPECT_TRUE(std::holds_alternative<ShutdownHalt>(*runtime->halt()));
  EXPECT_EQ(runtime->intake().lifecycle().size(), 1U);  // not served: the exit drain takes it
  EXPECT_TRUE(runtime->books().gates->is_closed());
  EXPECT_TRUE(runtime->run_round().halted);
}

// A trusted item that cannot be reserved for: an exhausted lifecycle reserve
// halts with its own cause; result cells that do not add up park the turn as
// a capacity defect and record no halt. Either way the item is not taken.
TEST(HostRuntimeTest, ATrustedItemWithoutItsReservationHaltsOrParksAndStaysQueued) {
  enum class Broken : std::uint8_t { LifecycleSlots, ResultCells };
  struct Case {
    const char* name;
    Broken broken;
    std::optional<RuntimeHalt> halt;
    std::optional<ServicingPhaseTag> turn;
  };
  const Case cases[] = {
      {"lifecycle reserve exhausted", Broken::LifecycleSlots, RuntimeHalt{LifecycleReserveExhausted{}}, std::nullopt},
      {"result cells inconsistent", Broken::ResultCells, std::nullopt, ServicingPhaseTag::ReserveRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = a_runtime();
    (void)runtime->run_round();  // the first custody check passes before custody breaks
    auto& budget = runtime->budget();
    if (c.broken == Broken::LifecycleSlots) {
      for (std::size_t slot = 0; slot < model::resources::EffectBudget::kLifecycleSlots; ++slot) {
        budget.pool(model::resources::EffectClass::Lifecycle).take(slot);
      }
    } else {
      for (std::size_t cell = 0; cell < model::resources::EffectBudget::kResultCells; ++cell) budget.cells().take(cell);
    }
    // A fact under the authority in force needs one lifecycle registration.
    ASSERT_EQ(runtime->books().input_facts->report(command::InputQuarantineCause::WorkerFailed),
              handles::ReportOutcome::Stored);

    EXPECT_TRUE(runtime->run_round().halted);

    EXPECT_TRUE(runtime->books().gates->is_closed());
    EXPECT_EQ(runtime->halt(), c.halt);
    EXPECT_EQ(runtime->engine().turn() ? std::optional(runtime->engine().turn()->tag()) : std::nullopt, c.turn);
    if (c.turn) EXPECT_EQ(runtime->engine().turn()->position, ServicingPosition::InputAuthorityFact);
    EXPECT_TRUE(runtime->books().input_facts->peek_report().has_value());  // not taken: it waits for the drain
  }
}

// An item taken in with its answer slot and still queued when the custody
// sweep runs belongs to the runtime: the sweep finds every slot owned and
// the host keeps serving.
TEST(HostRuntimeTest, AnItemTakenInAndStillQueuedKeepsTheSweepClean) {
  auto runtime = a_runtime();
  auto ends = runtime->ingress();
  // Four items a round; the 64th commit leaves one with a receipt queued.
  for (int round = 0; round < 16; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ends.policy.try_send(maintenance()).has_value());
    if (round == 15) {
      auto receipt = runtime->books().receipts->register_receipt(handles::ReceiptExpectation{false, std::nullopt});
      ASSERT_TRUE(receipt.has_value());
      ASSERT_TRUE(ends.policy.try_send(PolicyIntent{command::PrimaryMaintenance{}, receipt->target}).has_value());
    }
    ASSERT_FALSE(runtime->run_round().halted) << "round " << round;
  }
  ASSERT_EQ(runtime->settler().disposed_commits(), 64U);
  ASSERT_EQ(runtime->intake().lifecycle().size(), 1U);
  const auto publications = runtime->settler().custody_publications();

  EXPECT_FALSE(runtime->run_round().halted);  // its first step publishes custody and sweeps

  EXPECT_GT(runtime->settler().custody_publications(), publications);
  EXPECT_EQ(runtime->settler().recorded_violations(), std::vector<invariants::Violation>{});
  EXPECT_FALSE(runtime->halt().has_value());
  const auto& custody = runtime->settler().last_custody();
  ASSERT_TRUE(custody.has_value());
  ASSERT_TRUE(custody->deliveries.has_value());
  EXPECT_FALSE(custody->deliveries->empty());  // the queued item's receipt, taken in
}

// Producers that hold a channel's sender, past the gates, still find the door shut.
TEST(HostRuntimeTest, AHaltClosesTheIngressChannels) {
  auto runtime = a_runtime();
  auto ends = runtime->ingress();
  ASSERT_TRUE(ends.policy.try_send(maintenance()).has_value());  // open before the halt
  runtime->engine().record_halt(ShutdownHalt{});

  EXPECT_FALSE(ends.policy.try_send(maintenance()).has_value());
  EXPECT_FALSE(ends.commands
                   .try_send(command::SessionCommandEnvelope{ids::SessionId{1}, ids::Timestamp{1},
                                                             command::ClaimControl{}, ids::ReceiptTarget{1}})
                   .has_value());
  auto [reply, answer] = platform::runtime::oneshot::channel<handles::ProvisionalAdmission>();
  EXPECT_FALSE(
      ends.admissions
          .try_send(handles::AdmissionRequest{command::VerifiedAdmission{}, std::nullopt, {}, std::move(reply)})
          .has_value());
}

}  // namespace
}  // namespace tavric_host_control::runtime
