// The turn engine: one item from its reservation to a committed decision,
// the runtime's own identifiers, and how a reducer call is timed.
#include "host-control/runtime/turn.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "host-control/actor/testing/fake_domains.h"
#include "host-control/handles/testing/scripted_clock.h"

namespace tavric_host_control::runtime {
namespace {

using actor::Arm;
using actor::ArmKind;
using ids::SessionId;
using ids::StreamId;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const ids::Timestamp kAt{5'000};

// Stands in for disposal. It moves the committed phase out of the turn so a test can inspect it,
// and answers with session 42, which no command here uses. std::get throws if the turn is in
// another phase, so a call before the commit would fail the test.
struct RecordingDisposer final : Disposer {
  std::vector<phase::Committed> disposed;
  std::vector<std::optional<SessionId>> served;
  std::vector<SessionId> dispose_committed(ServicingTurn& turn, std::optional<SessionId> session) override {
    disposed.push_back(std::move(std::get<phase::Committed>(turn.phase)));
    served.push_back(session);
    turn.phase = phase::Settling{};
    return {SessionId{42}};
  }
};

// Owns what the engine works on. The engine gets plain pointers to state, budget and domains, and
// its growth callback captures this, so the fixture must outlive the engine and stay where it is.
// The default readings 100 and 130 give a reduce time of 30.
struct TurnFixture {
  explicit TurnFixture(std::deque<std::uint64_t> readings = {100, 130}) {
    clock_port = std::make_shared<handles::testing::ScriptedClock>(std::move(readings));
    clock = std::make_shared<handles::SharedClock>(clock_port, wake);
    // The default item asks for zero slots, so a test that is not about capacity does not depend
    // on the budget.
    domains.answer = actor::Prepared{Arm::of(ArmKind::ControlClaim), {}, {0, 0}};
    // The decision carries one receipt for target 7, the target that claim puts in its envelope,
    // so a test can follow it from command to decision.
    domains.on_commit = [](model::host::HostState&, actor::DomainPlan&) {
      outcome::Decision decision;
      decision.receipts.push_back({ids::ReceiptTarget{7}, outcome::ReceiptOutcome{}});
      return decision;
    };
  }

  TurnEngine make() {
    return TurnEngine(TurnEngineParts{&state,
                                      &budget,
                                      &domains,
                                      clock,
                                      input_facts,
                                      gates,
                                      [this](const model::host::HostState&) { return growth; },
                                      {}});
  }

  static actor::Envelope claim(SessionId session) {
    return command::SessionCommandEnvelope{session, kAt, command::ClaimControl{}, ids::ReceiptTarget{7}};
  }

  // Must stay declared ahead of input_facts, whose initialiser passes it on: members are
  // initialised in declaration order, and a later wake would be handed over before it was built.
  std::shared_ptr<handles::RuntimeWake> wake = std::make_shared<handles::RuntimeWake>();
  std::shared_ptr<handles::testing::ScriptedClock> clock_port;
  std::shared_ptr<handles::SharedClock> clock;
  std::shared_ptr<handles::InputAuthorityFactCell> input_facts =
      std::make_shared<handles::InputAuthorityFactCell>(wake);
  std::shared_ptr<handles::IngressGates> gates = handles::IngressGates::open();
  model::host::HostState state{model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}};
  model::resources::EffectBudget budget;
  actor::testing::FakeDomains domains;
  actor::EgressGrowth growth;
  RecordingDisposer disposer;
};

TEST(TurnEngineTest, OneItemFromReservationToACommittedDecision) {
  TurnFixture f;
  f.state.control.authority_epoch = ids::AuthorityEpoch{3};
  auto engine = f.make();
  ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
  EXPECT_EQ(engine.turn()->tag(), ServicingPhaseTag::Reserved);

  const auto revoked = engine.commit_reserved(f.disposer, SessionId{1});

  EXPECT_EQ(revoked, std::vector<SessionId>{SessionId{42}});  // what disposal answered
  ASSERT_EQ(f.disposer.disposed.size(), 1U);
  const phase::Committed& committed = f.disposer.disposed[0];
  // Sequences start at 0. last_sequence is optional, so 0 means one was given out, while an engine
  // that has given out none answers nullopt.
  EXPECT_EQ(committed.sequence, 0U);
  EXPECT_EQ(engine.last_sequence(), 0U);
  EXPECT_EQ(committed.reduce_time, Measured{Micros{30}});
  ASSERT_EQ(committed.decision.receipts.size(), 1U);
  EXPECT_EQ(committed.decision.receipts[0].first, ids::ReceiptTarget{7});
  EXPECT_EQ(f.disposer.served[0], SessionId{1});
  EXPECT_EQ(f.domains.calls.front(), "prepare_session");
  EXPECT_TRUE(f.input_facts->owns_recovery_epoch(ids::AuthorityEpoch{3}));
  EXPECT_EQ(f.budget.cells().free_count(), model::resources::EffectBudget::kResultCells);
  EXPECT_FALSE(f.gates->is_closed());
  EXPECT_FALSE(engine.halt());

  engine.turn().reset();  // disposal ended the turn
  ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
  engine.commit_reserved(f.disposer, SessionId{1});
  EXPECT_EQ(f.disposer.disposed.at(1).sequence, 1U);  // sequences advance per turn
}

// The epoch counter starts at 10. The growth keys come first: stream 2 gets 10 and stream 3 gets
// 11. The item's own key is stream 2 again and gets 12, which replaces 10. Epoch 10 is spent and
// appears nowhere, so a repeated key costs an epoch and the map keeps the higher one.
TEST(TurnEngineTest, ARepeatedEgressKeySpendsTwoEpochsAndKeepsTheLater) {
  TurnFixture f;
  f.growth = {{SessionId{1}, StreamId{2}}, {SessionId{1}, StreamId{3}}};
  f.domains.answer.egress_growth = {{SessionId{1}, StreamId{2}}};  // the item's own key repeats a growth key
  auto engine = f.make();
  engine.set_counters(0, 10);
  ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
  engine.commit_reserved(f.disposer, SessionId{1});
  ASSERT_EQ(f.disposer.disposed.size(), 1U);
  const LaneEpochs expected = {{{SessionId{1}, StreamId{2}}, ids::EgressLaneEpoch{12}},
                               {{SessionId{1}, StreamId{3}}, ids::EgressLaneEpoch{11}}};
  EXPECT_EQ(f.disposer.disposed[0].epochs, expected);
}

// A counter must cover what the turn needs and still have a next value. Sequence kMax would itself
// fit, but nothing follows it. Four keys from kMax - 3 would take kMax - 3 up to kMax and likewise
// leave no next value. Both cases halt before anything is minted, so no sequence is used up and
// disposal is not reached.
TEST(TurnEngineTest, RunningOutOfRuntimeIdentifiersHaltsBeforeMinting) {
  struct Case {
    const char* name;
    std::uint64_t next_sequence;
    std::uint64_t next_epoch;
    std::size_t keys;
    std::string_view counter;
  };
  const std::vector<Case> cases = {
      {"sequence at its maximum, no epochs needed", kMax, 0, 0, "ActorSequence"},
      {"epochs 3 short, 4 keys", 0, kMax - 3, 4, "EgressLaneEpoch"},
  };
  for (const auto& c : cases) {
    TurnFixture f;
    for (std::uint32_t i = 0; i < c.keys; ++i) f.growth.push_back({SessionId{1}, StreamId{i}});
    auto engine = f.make();
    engine.set_counters(c.next_sequence, c.next_epoch);
    ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
    EXPECT_TRUE(engine.commit_reserved(f.disposer, SessionId{1}).empty()) << c.name;
    EXPECT_EQ(engine.halt(), RuntimeHalt{RuntimeIdentityExhausted{c.counter}}) << c.name;
    EXPECT_TRUE(f.gates->is_closed()) << c.name;
    EXPECT_EQ(engine.turn()->tag(), ServicingPhaseTag::HaltPending) << c.name;  // the item is kept for the halt
    EXPECT_TRUE(f.disposer.disposed.empty()) << c.name;
    EXPECT_EQ(engine.last_sequence(), std::nullopt) << c.name;
  }
}

// The reduce time is the difference between a clock reading before the reducer call and one after
// it, or the reason there is none. 100 then 160 gives 60; 100 then 90 gives no duration. In all
// three cases the turn still commits, so a bad clock costs the measurement and not the decision.
TEST(TurnEngineTest, ReduceTimeSaysWhatTheClockCouldTell) {
  struct Case {
    const char* name;
    std::deque<std::uint64_t> readings;
    bool poison_first;
    Measured expected;
  };
  const std::vector<Case> cases = {
      {"forward", {100, 160}, false, Micros{60}},
      {"earlier after the call", {100, 90}, false, ClockWentBackwards{}},
      {"start unreadable", {100, 50}, true, ClockPoisoned{}},
  };
  for (const auto& c : cases) {
    TurnFixture f(c.readings);
    if (c.poison_first) {
      // Uses up both readings before the engine exists. The clock is then poisoned, so the
      // engine's own reading at the start of the call fails.
      ASSERT_TRUE(f.clock->sample());
      ASSERT_FALSE(f.clock->sample());  // 50 after 100: poisoned
    }
    auto engine = f.make();
    ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
    engine.commit_reserved(f.disposer, SessionId{1});
    ASSERT_EQ(f.disposer.disposed.size(), 1U) << c.name;
    EXPECT_EQ(f.disposer.disposed[0].reduce_time, c.expected) << c.name;
  }
}

// The mismatch shows at the commit, not at the reservation: reserve succeeds with the wrong arm,
// and commit_reserved then finds that it does not fit the command. The item stays in the turn
// under a phase of its own and disposal is not called.
TEST(TurnEngineTest, AMismatchedMaterialisationKeepsTheItemAndClosesTheGates) {
  TurnFixture f;
  f.domains.answer =
      actor::Prepared{Arm::of(ArmKind::HostPolicyStop), {}, {0, 0}};  // a lifecycle arm for a session command
  auto engine = f.make();
  ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
  EXPECT_TRUE(engine.commit_reserved(f.disposer, SessionId{1}).empty());
  EXPECT_EQ(engine.turn()->tag(), ServicingPhaseTag::MaterializationDefect);
  EXPECT_TRUE(f.gates->is_closed());
  EXPECT_TRUE(f.disposer.disposed.empty());
}

// An ordinary shortage is an answer to the caller and nothing more: no turn is parked, and the
// pool is as full as before, so the reservation kept no part of what it asked for.
TEST(TurnEngineTest, AReservationShortageLeavesNoTurn) {
  TurnFixture f;
  f.domains.answer = actor::Prepared{Arm::of(ArmKind::ControlClaim), {}, {257, 0}};
  auto engine = f.make();
  auto refused = engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(engine.turn());
  EXPECT_EQ(f.budget.pool(model::resources::EffectClass::Optional).free_count(),
            model::resources::EffectBudget::kOptionalSlots);
}

// The budget with every result cell taken but the slots free: custody no
// longer adds up, so a reservation is refused as a capacity defect.
void break_cells(model::resources::EffectBudget& budget) {
  for (std::size_t cell = 0; cell < model::resources::EffectBudget::kResultCells; ++cell) budget.cells().take(cell);
}

// Unlike the plain shortage above, this refusal parks a turn. The slots are there but no result
// cell is left, so the budget contradicts itself; the engine closes the gates and keeps a record
// of the defect.
TEST(TurnEngineTest, ResultCellsThatDoNotAddUpParkAReserveRefusedTurn) {
  TurnFixture f;
  f.domains.answer = actor::Prepared{Arm::of(ArmKind::ControlClaim), {}, {1, 0}};
  break_cells(f.budget);
  auto engine = f.make();
  auto refused = engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt);

  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<actor::shortage::ResultCellsInconsistent>(refused.error()));
  ASSERT_TRUE(engine.turn());
  EXPECT_EQ(engine.turn()->tag(), ServicingPhaseTag::ReserveRefused);
  EXPECT_EQ(engine.turn()->position, ServicingPosition::SessionHead);
  ASSERT_TRUE(engine.turn()->capacity_defect);
  EXPECT_EQ(std::get<actor::shortage::ResultCellsInconsistent>(*engine.turn()->capacity_defect),
            (actor::shortage::ResultCellsInconsistent{1, 0, 0}));
  const auto& parked = std::get<phase::ReserveRefused>(engine.turn()->phase);
  EXPECT_EQ(parked.item.kind, "ClaimControl");
  EXPECT_EQ(parked.item.session, SessionId{1});
  EXPECT_EQ(parked.refused, (effect::EffectSlotRequest{1, 0}));
  EXPECT_TRUE(f.gates->is_closed());
  EXPECT_FALSE(engine.halt());  // a defect, not a halt cause
  EXPECT_EQ(f.budget.pool(model::resources::EffectClass::Optional).free_count(),
            model::resources::EffectBudget::kOptionalSlots);  // nothing taken
}

// A defect can also be sealed directly, here for an admission. With no turn held, it becomes a
// parked turn that owns the admission's endpoint. With a turn held there is nowhere to park it:
// the held turn is left as it was, and the endpoint is dropped, which the waiting admission hears
// as closed.
TEST(TurnEngineTest, SealingACapacityDefectKeepsOrClosesTheAdmissionsEndpoint) {
  struct Case {
    const char* name;
    bool turn_held;
    bool endpoint_closed;  // what the waiting admission sees right after the seal
  };
  const Case cases[] = {
      {"no turn: the parked turn keeps the endpoint for the drain", false, false},
      {"a turn held: the defect's parts are dropped", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnFixture f;
    auto engine = f.make();
    if (c.turn_held) ASSERT_TRUE(engine.reserve(TurnFixture::claim(SessionId{1}), ServicingPosition::SessionHead, kAt));
    // The sender goes into the defect and the receiver stays with the test. No session is sent, so
    // what the receiver hears tells whether the sender still exists.
    auto [sender, receiver] = platform::runtime::oneshot::channel<handles::ActivatedSession>();
    engine.seal_capacity_defect(actor::shortage::ResultCellsInconsistent{0, 1, 0},
                                journal::CommandSummary::of(command::LifecycleCommand{command::HostShutdown{}}, {}),
                                {0, 1}, ServicingPosition::AdmissionHead,
                                ActivationDelivery{SessionId{2}, ids::AuthorizationIncarnation{1}, std::move(sender)});

    EXPECT_TRUE(f.gates->is_closed());
    EXPECT_FALSE(engine.halt());
    const auto heard = receiver.try_recv();
    ASSERT_FALSE(heard);
    // try_recv fails in both cases, so the test compares the reason: closed when the sender is
    // gone, another error while it is still held.
    EXPECT_EQ(heard.error() == platform::runtime::oneshot::TryRecvError::closed, c.endpoint_closed);
    ASSERT_TRUE(engine.turn());
    if (c.turn_held) {
      EXPECT_EQ(engine.turn()->tag(), ServicingPhaseTag::Reserved);  // the held turn is not the defect's
      EXPECT_FALSE(engine.turn()->capacity_defect);
    } else {
      EXPECT_EQ(engine.turn()->tag(), ServicingPhaseTag::ReserveRefused);
      EXPECT_EQ(engine.turn()->position, ServicingPosition::AdmissionHead);
      engine.turn().reset();  // the drain drops the turn: now the admission hears
      EXPECT_EQ(receiver.try_recv().error(), platform::runtime::oneshot::TryRecvError::closed);
    }
  }
}

// The exit record and the halt's log line name the cause with what it
// carries: a halt that names no cause leaves the operator nothing to go on.
TEST(RuntimeHaltText, NamesTheCauseAndWhatItCarries) {
  struct Case {
    RuntimeHalt halt;
    const char* text;
  };
  // A fatal disposition without a cause prints its reason alone; one built with
  // TrustedIngressDefect prints the cause first and then the reason. Texts carried by a halt
  // appear in quotes, and the two clock values are labelled, here last 9 and observed 4.
  const Case cases[] = {
      {ShutdownHalt{}, "ShutdownHalt"},
      {RuntimeIdentityExhausted{"ActorSequence"}, "RuntimeIdentityExhausted(\"ActorSequence\")"},
      {handles::ClockRegression{ids::Timestamp{9}, ids::Timestamp{4}}, "ClockRegression(last=9, observed=4)"},
      {FatalDisposition{outcome::FatalReason::invariant_violation("cross-custody capture")},
       "FatalDisposition(InvariantViolation(\"cross-custody capture\"))"},
      {FatalDisposition{outcome::FatalReason::identity_space_exhausted("EffectId")},
       "FatalDisposition(IdentitySpaceExhausted(\"EffectId\"))"},
      {FatalDisposition{outcome::FatalReason::invariant_violation("trusted ingress defect: a second session end"),
                        FatalDisposition::Cause::TrustedIngressDefect},
       "FatalDisposition(TrustedIngressDefect, InvariantViolation(\"trusted ingress defect: a second session end\"))"},
      {LifecycleReserveExhausted{}, "LifecycleReserveExhausted"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    out << c.halt;
    EXPECT_EQ(out.str(), c.text);
  }
}

}  // namespace
}  // namespace tavric_host_control::runtime
