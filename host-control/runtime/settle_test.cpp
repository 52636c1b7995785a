// Disposal and settlement of committed decisions: what is absorbed, in
// which order the outputs leave the actor, and how a turn that may not
// release is journaled, suppressed and halts the runtime.
#include "host-control/runtime/settle.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/mpsc.h"

#include "host-control/actor/testing/fake_domains.h"
#include "host-control/fault/testing.h"
#include "host-control/handles/testing/scripted_clock.h"
#include "host-control/invariants/checks/checks.h"
#include "host-control/runtime/diagnostics.h"
#include "host-control/supervisor/testing/recording_ports.h"

namespace tavric_host_control::runtime {
namespace {

using actor::Arm;
using actor::ArmKind;
using ids::ReceiptTarget;
using ids::ReplyTarget;
using ids::SessionId;
namespace oneshot = platform::runtime::oneshot;

// Every output the release hands on, as one log line each, in call order.
struct RecordingOutlets final : ReleaseOutlets {
  // A target missing from the map yields none, so erasing one is enough to make the release
  // preflight meet a receipt without a registration.
  std::optional<handles::ReceiptExpectation> expectation_of(ReceiptTarget target) override {
    const auto it = expectations.find(target);
    if (it == expectations.end()) return std::nullopt;
    return it->second;
  }
  // The second number is the acknowledgement's summary, which is how a test tells answers apart
  // without comparing payloads: for target 5 a released turn logs "fire 5 19" and a suppressed one
  // "fire 5 23".
  void fire(ReceiptTarget target, handles::CommitAck ack) override {
    log.push_back("fire " + std::to_string(target.value()) + " " + std::to_string(handles::receipt_summary_of(ack)));
  }
  // Logs the variant index, so the line tells which alternative was published and nothing of its
  // contents; the RoleSnapshot below appears as "publish 0".
  void publish(const outcome::Publication& publication) override {
    log.push_back("publish " + std::to_string(publication.index()));
  }
  // The reply's contents are dropped: the tests look at which target was answered and when, not at
  // what it was told.
  void release(ReplyTarget target, outcome::Reply) override {
    log.push_back("reply " + std::to_string(target.value()));
  }
  // Answers from the flag alone, whatever supervisor pointer the settler was given, so a test can
  // hold effects back at the outlet.
  bool dispatches() const override { return supervised; }
  // The sequence is that of the decision that issued the effect. The first decision of a fresh
  // engine has sequence 0, so its effect 11 logs as "dispatch 11 of 0".
  void dispatch(effect::Effect effect, std::uint64_t sequence) override {
    log.push_back("dispatch " + std::to_string(effect.id.value()) + " of " + std::to_string(sequence));
  }
  void retire(ReplyTarget target) override { log.push_back("retire reply " + std::to_string(target.value())); }
  void retire(ReceiptTarget target) override { log.push_back("retire receipt " + std::to_string(target.value())); }
  // Always accepts, so no test here reaches the path of a vanished receiver. The activation is a
  // by-value parameter and its endpoint ends with this call.
  bool deliver(ActivationDelivery activation) override {
    log.push_back("deliver " + std::to_string(activation.session.value()));
    return true;
  }

  // What the preflight compares each staged receipt against. The fixture fills targets 1 to 9; a
  // test replaces or erases entries before it settles.
  std::map<ReceiptTarget, handles::ReceiptExpectation> expectations;
  bool supervised = true;
  std::vector<std::string> log;
};

// The smallest decision with an output to release. Keep the number within 1 to 9, or register an
// expectation for it, because the preflight fails the whole turn on an unknown target.
outcome::Decision receipt_decision(std::uint64_t receipt) {
  outcome::Decision decision;
  decision.receipts.push_back({ReceiptTarget{receipt}, outcome::ReceiptOutcome{}});
  return decision;
}

// The id also fills both numeric fields of the registration, so two effects with different ids
// never share a registration.
effect::Effect an_effect(std::uint64_t id) {
  using model::resources::EffectClass;
  return effect::Effect{ids::EffectId{id}, model::resources::EffectRegistration{EffectClass::Optional, id, id},
                        effect::request::RequestKeyframe{}};
}

// Real engine, settler, supervisor and books around faked domains, ports and outlets. Decisions
// are scripted: commit() queues one and the fake domains hand it back as the reducer's answer.
// Several callbacks capture `this` and the parts hold pointers to members, so a fixture must stay
// where it was constructed.
struct SettleFixture {
  SettleFixture() {
    // Every turn prepares the same way, whatever its command; the tests differ in the decision
    // that comes out, not in how it was reached.
    domains.answer = actor::Prepared{Arm::of(ArmKind::ControlClaim), {}, {0, 0}};
    domains.on_commit = [this](model::host::HostState&, actor::DomainPlan&) {
      // Moved out before the pop destroys the element. The queue must not be empty here, so each
      // turn that reaches its commit needs exactly one decision pushed beforehand.
      auto decision = std::move(decisions.front());
      decisions.pop_front();
      return decision;
    };
    // The books get the same fact cell the engine is given below, and both answer books share one
    // record of unclaimed replies.
    books.input_facts = facts;
    books.receipts = std::make_shared<handles::ReceiptBook>(unclaimed);
    books.replies = std::make_shared<handles::ReplyBook>(unclaimed);
    // The receiver is kept in the fixture although no test reads it: dropping it would end the
    // completion channel while the supervisor still holds the sending side.
    auto [tx, rx] = platform::runtime::mpsc::channel<effect::Completion>(handles::CompletionSink::kCapacity);
    completions.emplace(std::move(rx));
    // Sink and supervisor are built on the books' own gates and input fence, so closing the books
    // is seen by them too.
    supervisor.emplace(ports->bundle(), handles::CompletionSink(books.gates, std::move(tx), wake), books.input_fence);
    // Session-class registrations (false) for session 1. A test that answers with a catalog or for
    // another session has to overwrite its target's entry.
    for (std::uint64_t r = 1; r <= 9; ++r) outlets.expectations[ReceiptTarget{r}] = {false, SessionId{1}};
  }

  // Built on first use and then kept. The last part is the callback that closes the books, which
  // is why a halt in these tests also shows as closed gates and a closed receipt book.
  TurnEngine& engine() {
    if (!engine_) {
      engine_.emplace(
          TurnEngineParts{&state, &budget, &domains, clock, facts, books.gates, {}, [this] { books.close_gates(); }});
    }
    return *engine_;
  }
  // The argument counts on the first call alone; later calls return the settler already built.
  // commit() calls this with the default, so a settler without a supervisor has to be requested
  // before the first commit.
  Settler& settler(bool with_supervisor = true) {
    if (!settler_) {
      settler_.emplace(SettlerParts{&state, &budget, &books, &engine(), with_supervisor ? &*supervisor : nullptr,
                                    &outlets, &ring,
                                    [this](const model::host::HostState& checked, const CustodySnapshot& custody) {
                                      // Counted before the findings are chosen, so the count
                                      // covers clean runs as well. `seeded` and `use_suite` are
                                      // read at each run and may be changed after the settler
                                      // exists.
                                      ++checks_run;
                                      return use_suite ? invariants::run_checks(checked, &custody) : seeded;
                                    }});
    }
    return *settler_;
  }

  // Serves one command whose reducer answers with `decision`.
  std::vector<SessionId> commit(outcome::Decision decision, SessionId session = SessionId{1},
                                std::optional<ActivationDelivery> activation = std::nullopt) {
    // Queued before the turn runs, since the fake domains take the decision from the front of the
    // queue during the commit.
    decisions.push_back(std::move(decision));
    auto& turns = engine();
    // The command and its own receipt target 1 are the same for every call; what the decision
    // answers is independent of them.
    EXPECT_TRUE(turns.reserve(
        command::SessionCommandEnvelope{session, ids::Timestamp{1}, command::ClaimControl{}, ReceiptTarget{1}},
        ServicingPosition::SessionHead, ids::Timestamp{2}));
    // Only possible between the reservation and the commit: before it there is no turn, and the
    // commit's disposal moves the activation into the staged decision.
    turns.turn()->activation = std::move(activation);
    // Runs the turn through to disposal and no further. The outputs stay staged until the test
    // calls settle_turn(), so several commits can share one settlement.
    return turns.commit_reserved(settler(), session);
  }

  // An admitted session with its books; its fence starts Pending.
  std::shared_ptr<handles::SessionIngressFence> admit(SessionId session, std::uint64_t task) {
    // The task number doubles as the authorization incarnation, so admit(SessionId{4}, 40) pairs
    // with an ActivationDelivery for incarnation 40.
    auto fence = std::make_shared<handles::SessionIngressFence>(
        session, ids::SessionTaskLease{task}, ids::AuthorizationIncarnation{task}, ids::AuthorizationRevision{1});
    books.sessions[session] = SessionBooks{fence, handles::QuotaGate::make(), handles::EgressAdmissionFence::empty(),
                                           std::make_shared<handles::TerminalCell>(wake)};
    // Ingress transitions and removals name a task lease rather than a session; without this entry
    // they would not find the session's books.
    books.task_sessions[ids::SessionTaskLease{task}] = session;
    // The host state needs the same session and task as the books, or the two sides of the custody
    // would disagree.
    auto& record = state.sessions[session];
    record.task = ids::SessionTaskLease{task};
    record.permissions.may_enumerate_catalog = true;
    return fence;
  }

  // The newest record, or none while nothing was journaled, so comparing it with an expected
  // disposition also fails on an empty ring.
  std::optional<journal::JournalDisposition> last_disposition() const {
    const auto records = ring.records();
    if (records.empty()) return std::nullopt;
    return records.back()->disposition;
  }

  std::shared_ptr<handles::RuntimeWake> wake = std::make_shared<handles::RuntimeWake>();
  std::shared_ptr<handles::SharedClock> clock = std::make_shared<handles::SharedClock>(
      std::make_shared<handles::testing::ScriptedClock>(std::deque<std::uint64_t>{}), wake);
  std::shared_ptr<handles::InputAuthorityFactCell> facts = std::make_shared<handles::InputAuthorityFactCell>(wake);
  std::shared_ptr<handles::UnclaimedReplies> unclaimed = std::make_shared<handles::UnclaimedReplies>();
  RuntimeBooks books;
  model::host::HostState state{model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}};
  model::resources::EffectBudget budget;
  actor::testing::FakeDomains domains;
  // Consumed first in, first out, one per committed turn.
  std::deque<outcome::Decision> decisions;
  std::shared_ptr<supervisor::testing::RecordingPorts> ports = std::make_shared<supervisor::testing::RecordingPorts>();
  std::optional<platform::runtime::mpsc::Receiver<effect::Completion>> completions;
  std::optional<supervisor::EffectSupervisor> supervisor;
  RecordingOutlets outlets;
  journal::ring::DecisionRing ring;
  std::vector<invariants::Violation> seeded;
  bool use_suite = false;  // the real invariant suite instead of `seeded`
  int checks_run = 0;
  // Engine and settler are declared last and so destroyed first, while the members they point to
  // are still alive. They are optional because they are built on demand.
  std::optional<TurnEngine> engine_;
  std::optional<Settler> settler_;
};

TEST(SettleTest, ReleasesEveryOutputInTheFixedOrder) {
  SettleFixture f;
  // The admission leaves the fence Pending. The first decision opens it during disposal, and that
  // is what lets its activation be delivered by the very next settlement.
  f.admit(SessionId{4}, 40);
  outcome::Decision first = receipt_decision(5);
  first.publications.push_back(outcome::publication::RoleSnapshot{SessionId{4}, true, ids::AuthorityEpoch{1}});
  first.replies.push_back({ReplyTarget{3}, outcome::AdmissionAccepted{SessionId{4}}});
  first.effects.push_back(an_effect(11));
  first.runtime_commits.push_back(outcome::runtime_commit::TransitionSessionIngress{
      ids::SessionTaskLease{40}, outcome::runtime_commit::IngressState::Open});
  outcome::Decision second = receipt_decision(6);
  second.effects.push_back(an_effect(12));
  // The endpoint travels with the activation through staging and release; the test keeps the route
  // so that the receiving side exists for the whole run.
  auto [endpoint, route] = oneshot::channel<handles::ActivatedSession>();

  f.commit(std::move(first), SessionId{4},
           ActivationDelivery{SessionId{4}, ids::AuthorizationIncarnation{40}, std::move(endpoint)});
  f.commit(std::move(second));
  ASSERT_EQ(f.settler().staged().decisions.size(), 2U);
  ASSERT_TRUE(f.settler().settle_turn());

  // Each step covers both decisions before the next begins: both receipts fire before the
  // publication, and effect 12 of the second decision is dispatched before anything of the first
  // is retired. Replies retire before receipts, and the activation comes last.
  const std::vector<std::string> expected = {
      "fire 5 19",        "fire 6 19",      "publish 0",        "reply 3",          "dispatch 11 of 0",
      "dispatch 12 of 1", "retire reply 3", "retire receipt 5", "retire receipt 6", "deliver 4"};
  EXPECT_EQ(f.outlets.log, expected);
  // One record per decision, not one per settled turn.
  EXPECT_EQ(f.ring.size(), 2U);
  EXPECT_EQ(f.last_disposition(), journal::JournalDisposition{journal::disposition::ReleaseAuthorized{}});
  EXPECT_TRUE(f.settler().staged().decisions.empty());
  EXPECT_TRUE(f.settler().pending_activations().empty());
  // Dispatching does not end the wait: both effects stay outstanding because no decision has
  // settled them.
  EXPECT_EQ(f.settler().outstanding_completions(), (std::set<ids::EffectId>{ids::EffectId{11}, ids::EffectId{12}}));
  EXPECT_FALSE(f.settler().settle_turn()) << "nothing is left to settle";
}

// An effect's completion is awaited from the decision that issues it until
// one that settles it; after that the set no longer holds it.
TEST(SettleTest, ASettledEffectIsNoLongerAnOutstandingCompletion) {
  SettleFixture f;
  outcome::Decision issuing = receipt_decision(5);
  issuing.effects.push_back(an_effect(11));
  issuing.effects.push_back(an_effect(12));
  f.commit(std::move(issuing));
  ASSERT_TRUE(f.settler().settle_turn());
  ASSERT_EQ(f.settler().outstanding_completions(), (std::set<ids::EffectId>{ids::EffectId{11}, ids::EffectId{12}}));

  // Settles one effect and issues another in the same decision: from {11, 12}, 11 leaves and 13
  // joins, which gives {12, 13}. Effect 12 shows that an unrelated settlement leaves the others
  // waiting.
  outcome::Decision settling = receipt_decision(6);
  settling.settlements.push_back({ids::EffectId{11}, outcome::settlement::Return{}});
  settling.effects.push_back(an_effect(13));
  f.commit(std::move(settling));
  ASSERT_TRUE(f.settler().settle_turn());
  EXPECT_EQ(f.settler().outstanding_completions(), (std::set<ids::EffectId>{ids::EffectId{12}, ids::EffectId{13}}));
}

TEST(SettleTest, WithoutASupervisorEffectsStayBehindAndTheRestIsReleased) {
  SettleFixture f;
  // With dispatches() false the effect is skipped, but this is no failed release: the receipt
  // still gets its normal acknowledgement (19, not 23) and is retired.
  f.outlets.supervised = false;
  auto decision = receipt_decision(5);
  decision.effects.push_back(an_effect(11));
  f.commit(std::move(decision));
  ASSERT_TRUE(f.settler(false).settle_turn());
  EXPECT_EQ(f.outlets.log, (std::vector<std::string>{"fire 5 19", "retire receipt 5"}));
}

TEST(SettleTest, AReducerFatalTurnHaltsWithItsDisposition) {
  SettleFixture f;
  auto decision = receipt_decision(5);
  // The failure marks the decision itself, so disposal takes the fatal path: it journals and halts
  // at once and keeps the decision as the fatal turn instead of staging it.
  decision.fail(outcome::FatalReason::identity_space_exhausted("EffectId"));

  EXPECT_TRUE(f.commit(std::move(decision)).empty());

  EXPECT_EQ(f.engine().halt(),
            RuntimeHalt{FatalDisposition{outcome::FatalReason::identity_space_exhausted("EffectId")}});
  EXPECT_TRUE(f.books.gates->is_closed());
  EXPECT_EQ(f.last_disposition(), journal::JournalDisposition{journal::disposition::ReducerFatal{}});
  ASSERT_TRUE(f.settler().fatal_turn());
  EXPECT_EQ(f.settler().fatal_turn()->decision.receipts.size(), 1U) << "its answers stay in custody for the drain";
  EXPECT_TRUE(f.settler().staged().decisions.empty());
  // Counted as suppressed although it was never staged and no settlement ran.
  EXPECT_EQ(f.settler().suppressed_decisions(), 1U);
  // The engine has let go of the turn; what remains of it is the settler's fatal turn.
  EXPECT_FALSE(f.engine().turn());
  EXPECT_FALSE(f.settler().settle_turn());
  EXPECT_TRUE(f.outlets.log.empty()) << "nothing left the actor";
}

// The fatal turn keeps its staged answers and the outcome its item was
// owed; the halt's report names each with its "reducer-fatal" reason.
TEST(SettleTest, AReducerFatalTurnOwesItsAnswersAndItsAcceptedOutcome) {
  SettleFixture f;
  auto decision = receipt_decision(5);
  // An empty reply is enough, as the report below is checked for its reasons and not for what was
  // owed.
  decision.replies.push_back({ids::ReplyTarget{8}, outcome::Reply{}});
  decision.catalog_deliveries.push_back({ReceiptTarget{6}, {}, SessionId{1}});
  decision.fail(outcome::FatalReason::identity_space_exhausted("EffectId"));
  (void)f.commit(std::move(decision));
  // Two calls on purpose: the settler fills the accepted outcome when it is still unset, so the
  // second call changes nothing.
  f.settler().note_fatal_accepted(command::CommandOutcomeTarget{ReceiptTarget{1}});
  f.settler().note_fatal_accepted(command::CommandOutcomeTarget{ReceiptTarget{2}});  // the first stands

  ASSERT_TRUE(f.settler().fatal_turn());
  const auto& fatal = *f.settler().fatal_turn();
  // The order is fixed as well: replies, internal receipts, catalog deliveries, then the accepted
  // outcome.
  const auto owed =
      diagnostics::turn_outcome_resolutions(fatal.decision, fatal.accepted, diagnostics::kReducerFatalLabels);
  // Views rather than copies; `owed` stays alive until the comparison below is done.
  std::vector<std::string_view> reasons;
  reasons.reserve(owed.size());
  for (const auto& record : owed) reasons.push_back(record.reason);
  EXPECT_EQ(reasons,
            (std::vector<std::string_view>{
                "a reducer-fatal decision's staged reply", "a reducer-fatal decision's staged internal receipt",
                "a reducer-fatal decision's staged catalog delivery", "the reducer-fatal turn's accepted outcome"}));
}

TEST(SettleTest, AFailedAfterCommitCheckIsJournaledBeforeTheActorStops) {
  SettleFixture f;
  // The fake domains report this as the result of the check after the commit, so the decision
  // itself is an ordinary one.
  f.domains.findings = {{20, "check_20_decision", "egress withheld"}};
  // Caught by hand rather than with EXPECT_THROW because the message is examined too.
  try {
    f.commit(receipt_decision(5));
    ADD_FAILURE() << "the check must stop the actor";
  } catch (const fault::FatalAssertion& fault) {
    // rfind with position 0 matches at the very start or not at all, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(fault.what()).rfind("invariant violation after commit: [Violation { invariant: 20", 0), 0U)
        << fault.what();
    EXPECT_NE(std::string(fault.what()).find("\n cached=None"), std::string::npos) << fault.what();
    EXPECT_NE(std::string(fault.what()).find(" recomputed={"), std::string::npos) << fault.what();
  }
  // The record is already in the ring when the exception arrives, so the journal explains the stop
  // even though disposal did not return.
  EXPECT_EQ(f.last_disposition(),
            journal::JournalDisposition{journal::disposition::StateCheckViolation{f.domains.findings.front()}});
  // The turn is left in the engine under its own phase, unlike the reducer-fatal turn, which is
  // taken out.
  EXPECT_EQ(f.engine().turn()->tag(), ServicingPhaseTag::StateCheckViolation);
}

// Three ways to lose the release, all with the same visible result: one journal record per
// decision, withheld receipts, and no publication, reply or retirement.
TEST(SettleTest, ATurnThatMayNotReleaseIsJournaledAndSuppressed) {
  struct Case {
    const char* name;
    std::function<void(SettleFixture&)> before;
    journal::JournalDisposition expected;
    bool halts;
  };
  const invariants::Violation registration{19, "receipt registration", "a receipt resolved without its registration"};
  // The suppression record has to carry a violation. When the gates were closed without one being
  // recorded, this stand-alone text with invariant 0 is used.
  const invariants::Violation gates_closed{0, "gates closed before this turn's capture",
                                           "no violation was recorded by this turn"};
  // The last column tells whether the runtime halts. Closing the books' gates directly or asking
  // for shutdown records no violation and so sets no halt; a failed preflight records one, and
  // that halts.
  const Case cases[] = {
      {"gates closed, nothing recorded", [](SettleFixture& f) { f.books.close_gates(); },
       journal::disposition::SuppressedByCapture{gates_closed}, false},
      {"shutdown requested", [](SettleFixture& f) { f.settler().request_shutdown(); },
       journal::disposition::SuppressedByShutdown{}, false},
      {"a receipt without registration", [](SettleFixture& f) { f.outlets.expectations.erase(ReceiptTarget{6}); },
       journal::disposition::SuppressedByReleasePreflight{registration}, true},
  };
  for (const auto& c : cases) {
    SettleFixture f;
    f.commit(receipt_decision(5));
    f.commit(receipt_decision(6));
    // Applied after both commits, so the turn is already staged when its release becomes
    // impossible.
    c.before(f);
    ASSERT_TRUE(f.settler().settle_turn()) << c.name;

    EXPECT_EQ(f.last_disposition(), c.expected) << c.name;
    EXPECT_EQ(f.ring.size(), 2U) << c.name << ": the whole staged turn is journaled";
    // In the third case only target 6 lost its registration, yet 5 is withheld as well: the
    // decision to release is taken for the whole staged turn.
    EXPECT_EQ(f.outlets.log, (std::vector<std::string>{"fire 5 23", "fire 6 23"})) << c.name << ": withheld";
    EXPECT_EQ(f.settler().suppressed_decisions(), 2U) << c.name;
    EXPECT_EQ(f.engine().halt().has_value(), c.halts) << c.name;
    EXPECT_FALSE(f.settler().settle_turn()) << c.name << ": a suppressed turn is not settled again";
    // A further call finds the turn marked as suppressed and must not answer the receipts again.
    f.settler().suppress_staged();
    EXPECT_EQ(f.outlets.log.size(), 2U) << c.name << ": each receipt is withheld once";
  }
}

TEST(SettleTest, ReleasePreflightNamesTheFirstBrokenRule) {
  struct Case {
    const char* name;
    // The flag is true for the catalog class; the session is the one allowed to receive the
    // answer.
    handles::ReceiptExpectation expectation;
    bool catalog;  // the decision answers with a catalog
    std::string check;
  };
  // The last case has the right class and fails on the audience alone: the delivery is for session
  // 1, the registration for session 2.
  const Case cases[] = {
      {"a session receipt under the catalog class", {true, SessionId{1}}, false, "receipt class"},
      {"a catalog answer under the session class", {false, SessionId{1}}, true, "receipt class"},
      {"a catalog answer to another session", {true, SessionId{2}}, true, "receipt audience"},
  };
  for (const auto& c : cases) {
    SettleFixture f;
    f.commit(receipt_decision(5));  // a clean decision beside the faulty one
    outcome::Decision faulty;
    if (c.catalog) {
      faulty.catalog_deliveries.push_back({ReceiptTarget{7}, {}, SessionId{1}});
    } else {
      faulty.receipts.push_back({ReceiptTarget{7}, outcome::ReceiptOutcome{}});
    }
    // Replaces the fixture's default entry for target 7. Target 5 keeps its own, so exactly one
    // decision breaks a rule.
    f.outlets.expectations[ReceiptTarget{7}] = c.expectation;
    f.commit(std::move(faulty));
    ASSERT_TRUE(f.settler().settle_turn()) << c.name;
    ASSERT_EQ(f.settler().recorded_violations().size(), 1U) << c.name;
    EXPECT_EQ(f.settler().recorded_violations()[0].check, c.check) << c.name;
    // The halt reason is the same for every recorded violation; which rule broke is found in
    // recorded_violations() and in the journal.
    EXPECT_EQ(f.engine().halt(),
              RuntimeHalt{FatalDisposition{outcome::FatalReason::invariant_violation("cross-custody capture")}})
        << c.name;
    EXPECT_EQ(f.outlets.log, (std::vector<std::string>{"fire 5 23", "fire 7 23"})) << c.name;
  }
}

// Eligibility is judged when the receipt fires, not in the preflight. An ineligible session gets
// the withheld acknowledgement for this one answer, while the turn is still released and nothing
// halts.
TEST(SettleTest, ACatalogAnswerGoesOnlyToAnOpenSessionThatMayEnumerate) {
  struct Case {
    const char* name;
    bool open;
    bool may_enumerate;
    std::string fired;
  };
  for (const auto& c :
       {Case{"open and allowed", true, true, "fire 7 22"}, Case{"still pending", false, true, "fire 7 23"},
        Case{"not allowed", true, false, "fire 7 23"}}) {
    SettleFixture f;
    auto fence = f.admit(SessionId{4}, 40);
    // The temporary guard unlocks at the end of the statement, so the settler can lock the fence
    // later. Without this line the fence stays Pending, as admit() left it.
    if (c.open) *fence->lock() = handles::IngressState::Open;
    f.state.sessions[SessionId{4}].permissions.may_enumerate_catalog = c.may_enumerate;
    // Class and audience match the delivery, so the preflight passes in all three cases and only
    // openness and permission decide.
    f.outlets.expectations[ReceiptTarget{7}] = {true, SessionId{4}};
    outcome::Decision decision;
    decision.catalog_deliveries.push_back({ReceiptTarget{7}, {}, SessionId{4}});
    f.commit(std::move(decision));
    ASSERT_TRUE(f.settler().settle_turn()) << c.name;
    // Only the first line is compared, since a released turn goes on to log the retirement of its
    // receipt.
    EXPECT_EQ(f.outlets.log.front(), c.fired) << c.name;
    EXPECT_FALSE(f.engine().halt()) << c.name;
  }
}

TEST(SettleTest, SessionSlotsGoBackInDirectiveOrderBeforeTheDecisionIsStaged) {
  SettleFixture f;
  const auto a = f.supervisor->take_session_slot();
  const auto b = f.supervisor->take_session_slot();
  outcome::Decision decision;
  // Returned in the opposite order to taking them, with an unrelated directive between, so the
  // pool must accept slots by their identity and the scan must pass over other kinds.
  decision.directives.push_back(effect::directive::ReleaseSessionSlot{{*b}});
  decision.directives.push_back(effect::directive::StopSessionTask{ids::SessionTaskLease{1}});
  decision.directives.push_back(effect::directive::ReleaseSessionSlot{{*a}});
  f.commit(std::move(decision));
  // No settlement has run yet: the slots are free again as soon as the commit returns.
  EXPECT_EQ(f.supervisor->free_session_slots(), supervisor::EffectSupervisor::kSessionSlots);
  ASSERT_EQ(f.settler().staged().decisions.size(), 1U);
  // Of three directives the two slot returns are consumed by disposal; StopSessionTask is what
  // remains.
  EXPECT_EQ(f.settler().staged().decisions[0].decision.directives.size(), 1U) << "the other directives stay";
  EXPECT_EQ(f.settler().disposed_commits(), 1U);
}

TEST(SettleTest, ASlotThatIsNotTakenLeavesTheDecisionUnstaged) {
  SettleFixture f;
  outcome::Decision decision;
  // No slot was taken in this fixture, so the pool has to refuse 9. Even with two such returns the
  // test expects a single recorded violation.
  decision.directives.push_back(effect::directive::ReleaseSessionSlot{{9}});
  decision.directives.push_back(effect::directive::ReleaseSessionSlot{{9}});
  f.commit(std::move(decision));
  EXPECT_TRUE(f.settler().staged().decisions.empty());
  ASSERT_EQ(f.settler().recorded_violations().size(), 1U);
  EXPECT_EQ(f.settler().recorded_violations()[0],
            (invariants::Violation{19, "a session-slot permit outlived its absorb",
                                   "the pool refused a return the record still owns"}));
  EXPECT_TRUE(f.books.gates->is_closed());
  // Disposal breaks off here: the turn stays in the engine in its Absorbing phase, and the commit
  // is neither staged nor counted as disposed.
  ASSERT_TRUE(f.engine().turn());
  EXPECT_EQ(f.engine().turn()->tag(), ServicingPhaseTag::Absorbing);
  EXPECT_EQ(f.settler().disposed_commits(), 0U);
}

TEST(SettleTest, IngressTransitionsOpenAndRevokeSessionFences) {
  SettleFixture f;
  auto served = f.admit(SessionId{4}, 40);
  auto other = f.admit(SessionId{5}, 50);
  auto revoked = f.admit(SessionId{6}, 60);
  *other->lock() = handles::IngressState::Open;
  using outcome::runtime_commit::IngressState;
  using outcome::runtime_commit::TransitionSessionIngress;
  // One transition for each outcome. Task 40 opens the served Pending session; 50 is another
  // session that is already open and counts as an anomaly; 60 is revoked and reported back; 99
  // belongs to no session and adds to neither result.
  outcome::Decision decision;
  decision.runtime_commits = {TransitionSessionIngress{ids::SessionTaskLease{40}, IngressState::Open},
                              TransitionSessionIngress{ids::SessionTaskLease{50}, IngressState::Open},
                              TransitionSessionIngress{ids::SessionTaskLease{60}, IngressState::Revoked},
                              TransitionSessionIngress{ids::SessionTaskLease{99}, IngressState::Revoked}};

  EXPECT_EQ(f.commit(std::move(decision), SessionId{4}), std::vector<SessionId>{SessionId{6}});
  EXPECT_EQ(served->state(), handles::IngressState::Open);
  EXPECT_EQ(revoked->state(), handles::IngressState::Revoked);
  EXPECT_EQ(f.settler().ingress_anomalies(), 1U) << "another session found already open";

  // Session 4 is open since the previous commit. For another session this would be a counted
  // anomaly; for the served one it is an assertion.
  outcome::Decision again;
  again.runtime_commits = {TransitionSessionIngress{ids::SessionTaskLease{40}, IngressState::Open}};
  EXPECT_THROW(f.commit(std::move(again), SessionId{4}), fault::FatalAssertion)
      << "the served session's own fence must still be Pending";
}

TEST(SettleTest, AnEgressAdmissionInstallsItsLanesAndWhatItWithholds) {
  SettleFixture f;
  f.admit(SessionId{4}, 40);
  auto fence = f.books.sessions.at(SessionId{4}).egress;
  // Built before any lane is installed. It looks through the shared fence, so each later admission
  // shows in it without rebuilding.
  const handles::EgressApplyCheck check(fence);
  using outcome::runtime_commit::AdvanceEgressAdmission;
  outcome::Decision decision;
  // Two lanes are installed and stream 2 is also named as withheld, so it is retained but not
  // admitted. Stream 0 is admitted at once.
  decision.runtime_commits = {AdvanceEgressAdmission{SessionId{4},
                                                     {{ids::StreamId{0}, ids::Generation{1}, ids::EgressLaneEpoch{7}},
                                                      {ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{8}}},
                                                     {ids::StreamId{2}}}};
  f.commit(std::move(decision), SessionId{4});
  EXPECT_TRUE(check.admits(ids::StreamId{0}, ids::Generation{1}, ids::EgressLaneEpoch{7}));
  EXPECT_FALSE(check.admits(ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{8}));
  EXPECT_TRUE(check.retains(ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{8})) << "the lane stays";

  outcome::Decision shown;
  // The same generation and epoch for stream 2 with an empty withheld list: the lane is shown, not
  // replaced.
  shown.runtime_commits = {
      AdvanceEgressAdmission{SessionId{4}, {{ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{8}}}, {}}};
  f.commit(std::move(shown), SessionId{4});
  EXPECT_TRUE(check.admits(ids::StreamId{2}, ids::Generation{3}, ids::EgressLaneEpoch{8}));
}

TEST(SettleTest, TwoActivationsForOneIncarnationRecordOneViolationAndKeepTheLater) {
  SettleFixture f;
  f.admit(SessionId{4}, 40);  // stays Pending, so both wait
  auto [first, first_route] = oneshot::channel<handles::ActivatedSession>();
  auto [later, later_route] = oneshot::channel<handles::ActivatedSession>();
  // Nothing opens session 4, so this settlement registers the activation under incarnation 40 and
  // leaves it waiting there.
  f.commit(receipt_decision(5), SessionId{1},
           ActivationDelivery{SessionId{4}, ids::AuthorizationIncarnation{40}, std::move(first)});
  ASSERT_TRUE(f.settler().settle_turn());
  f.commit(receipt_decision(6), SessionId{1},
           ActivationDelivery{SessionId{7}, ids::AuthorizationIncarnation{40}, std::move(later)});
  ASSERT_TRUE(f.settler().settle_turn());
  // The second activation names session 7 but the same incarnation 40, and the incarnation is the
  // key, so the two collide.
  ASSERT_EQ(f.settler().recorded_violations().size(), 1U);
  EXPECT_EQ(f.settler().recorded_violations()[0].check, "one pending activation per session incarnation");
  EXPECT_TRUE(f.books.gates->is_closed());
  // The later one stays; its session has no books, so the delivery step lets it go.
  EXPECT_TRUE(f.settler().pending_activations().empty());
  // Closed rather than empty means the endpoint was destroyed without an answer: the first when
  // the later one replaced it, the later one in the delivery step.
  EXPECT_EQ(first_route.try_recv().error(), platform::runtime::oneshot::TryRecvError::closed);
  EXPECT_EQ(later_route.try_recv().error(), platform::runtime::oneshot::TryRecvError::closed);
}

TEST(SettleTest, TheCustodyChecksRunOnTheFirstAndEvery64thDisposedCommit) {
  SettleFixture f;
  // A check is due when the number of disposed commits is a multiple of 64. That includes 0, which
  // this loop skips by committing before its first settlement.
  for (int turn = 0; turn < 65; ++turn) {
    f.commit(receipt_decision(5));
    f.settler().settle_turn();
  }
  // Publications at 1..65 disposed commits; the check ran at 64 only, since
  // the first publication came after the first commit.
  EXPECT_EQ(f.checks_run, 1);
  EXPECT_EQ(f.settler().custody_publications(), 65U);

  SettleFixture quiet;
  // This is the first call, so the settler really is built without a supervisor. Zero disposed
  // commits would make a check due, and the missing supervisor alone prevents it.
  quiet.settler(false).settle_turn();
  EXPECT_EQ(quiet.checks_run, 0) << "no supervisor, no checks";
  EXPECT_EQ(quiet.settler().custody_publications(), 1U) << "nothing staged: published once";
  // With nothing staged and custody already published once, a further settlement publishes
  // nothing.
  quiet.settler().settle_turn();
  EXPECT_EQ(quiet.settler().custody_publications(), 1U);
}

TEST(SettleTest, AViolationFoundTwiceIsRecordedOnce) {
  SettleFixture f;
  f.seeded = {{17, "check_17_session_custody", "a session without its fence"}};
  f.settler().settle_turn();  // the first publication runs the checks
  f.commit(receipt_decision(5));
  // The same finding reported by hand, after the check already recorded it.
  f.settler().record_violation(f.seeded[0]);
  EXPECT_EQ(f.settler().recorded_violations(), f.seeded);
  ASSERT_TRUE(f.settler().settle_turn());
  // The turn was committed after the violation, and its record carries that violation rather than
  // the text used when none was recorded.
  EXPECT_EQ(f.last_disposition(), journal::JournalDisposition{journal::disposition::SuppressedByCapture{f.seeded[0]}});
}

TEST(SettleTest, TheRuntimeCustodyOfAFreshActorKeepsEveryInvariant) {
  SettleFixture f;
  // Has to be set before the settlement, because the flag is read when the check runs.
  f.use_suite = true;
  f.settler().settle_turn();  // the first publication runs the suite
  EXPECT_EQ(f.checks_run, 1);
  EXPECT_TRUE(f.settler().recorded_violations().empty());
  EXPECT_FALSE(f.engine().halt());
}

TEST(SettleTest, ASeededCustodyViolationHaltsOnce) {
  SettleFixture f;
  f.use_suite = true;
  // A command taken into service whose receipt no position owns.
  auto receipt = f.books.receipts->register_receipt({false, SessionId{1}});
  ASSERT_TRUE(receipt);
  f.books.receipts->note_accepted(receipt->target);

  f.settler().settle_turn();
  // Still zero disposed commits, so this publication runs the suite again; that explains two runs
  // beside one recorded violation.
  f.settler().publish_custody();  // found again: not recorded again

  const invariants::Violation expected{19, "check_19_outcome_custody", "a live registration without its owner"};
  EXPECT_EQ(f.settler().recorded_violations(), std::vector<invariants::Violation>{expected});
  EXPECT_EQ(f.checks_run, 2);
  EXPECT_EQ(f.engine().halt(),
            RuntimeHalt{FatalDisposition{outcome::FatalReason::invariant_violation("cross-custody capture")}});
  EXPECT_TRUE(f.books.gates->is_closed());
  EXPECT_EQ(receipt->receiver.try_recv().value(), handles::CommitAck{handles::UncommittedAck{}})
      << "the closed book answered the waiting session";
}

TEST(SettleTest, TheShutdownCommitIsJournaledAndNothingOfItIsReleased) {
  // Both endings of the shutdown turn: the check after the commit passes, or it fails and stops
  // the actor.
  for (const bool check_fails : {false, true}) {
    SettleFixture f;
    if (check_fails) f.domains.findings = {{20, "check_20_egress_withholding", "egress withholding differs"}};
    // Pushed directly instead of through commit(), which would dispose of the decision in the
    // ordinary way and stage it.
    f.decisions.push_back(receipt_decision(5));
    auto& turns = f.engine();
    ASSERT_TRUE(turns.reserve(
        command::SessionCommandEnvelope{SessionId{1}, ids::Timestamp{1}, command::ClaimControl{}, ReceiptTarget{1}},
        ServicingPosition::ShutdownSelfCommit, ids::Timestamp{2}));
    // The engine's steps run by hand and in order; the && stops at the first that fails, so no
    // step runs on a turn that is not ready for it.
    ASSERT_TRUE(turns.assemble_reducer_call(0, {}) && turns.run_reducer_call() && turns.form_committed());
    ASSERT_FALSE(turns.reclaim_committed());
    if (check_fails) {
      EXPECT_THROW(f.settler().dispose_shutdown_commit(), fault::FatalAssertion);
      EXPECT_EQ(f.last_disposition(),
                journal::JournalDisposition{journal::disposition::StateCheckViolation{f.domains.findings.front()}});
      EXPECT_EQ(turns.turn()->tag(), ServicingPhaseTag::StateCheckViolation);
      // The checks below belong to the clean shutdown; here the turn is still in the engine and
      // its decision was not dropped.
      continue;
    }
    f.settler().dispose_shutdown_commit();
    EXPECT_EQ(f.last_disposition(), journal::JournalDisposition{journal::disposition::Shutdown{}});
    // Dropping the shutdown decision counts as a suppression, although its receipt is not even
    // given the withheld acknowledgement.
    EXPECT_EQ(f.settler().suppressed_decisions(), 1U);
    EXPECT_FALSE(turns.turn());
    EXPECT_TRUE(f.outlets.log.empty());
    EXPECT_FALSE(f.settler().settle_turn());
  }
}

TEST(RuntimeBooksTest, RetiringASessionForgetsItsHandles) {
  SettleFixture f;
  f.admit(SessionId{4}, 40);
  f.admit(SessionId{5}, 50);
  // Looked up by task, and both the session's books and the task's own entry must go; session 5
  // shows that nothing else does.
  f.books.retire_session_books(ids::SessionTaskLease{40}, std::nullopt);
  f.books.retire_session_books(ids::SessionTaskLease{40}, std::nullopt);  // nothing left to retire
  EXPECT_FALSE(f.books.sessions.contains(SessionId{4}));
  EXPECT_FALSE(f.books.task_sessions.contains(ids::SessionTaskLease{40}));
  EXPECT_TRUE(f.books.sessions.contains(SessionId{5}));
}

TEST(RuntimeBooksTest, ClosingTwiceDrainsEachTerminalOfferOnce) {
  SettleFixture f;
  auto fence = f.admit(SessionId{4}, 40);
  auto receipt = f.books.receipts->register_receipt({false, SessionId{4}});
  ASSERT_TRUE(receipt);
  (void)f.books.sessions[SessionId{4}].terminal->offer(model::session::SessionEndCause::transport_ended());
  // Closing collects the terminal offer made above. The second call must neither collect it again
  // nor disturb what the first one drained.
  f.books.close_gates();
  f.books.close_gates();
  EXPECT_EQ(f.books.drained_terminal_offers.size(), 1U);
  EXPECT_TRUE(f.books.gates->is_closed());
  // The fence was still Pending: closing revokes it whether or not it was ever opened.
  EXPECT_EQ(fence->state(), handles::IngressState::Revoked);
  EXPECT_FALSE(f.books.receipts->register_receipt({false, SessionId{4}})) << "the receipt book is closed";
}

TEST(RuntimeBooksTest, ASessionsBooksGoOnlyOnceItsRootIsJoinedAndItsRemovalOrdered) {
  struct Case {
    const char* name;
    bool joined;
    bool removal;
    bool supervisor_ready;
    bool retired;
  };
  // Join and removal must both be known before the supervisor is asked, and the supervisor must
  // agree before the books go. In the third case the task stays in the joined set because nothing
  // was retired.
  const Case cases[] = {
      {"joined, removal not ordered", true, false, true, false},
      {"removal ordered, not joined", false, true, true, false},
      {"both, the supervisor not ready", true, true, false, false},
      {"both", true, true, true, true},
  };
  for (const auto& c : cases) {
    SettleFixture f;
    f.admit(SessionId{4}, 40);
    std::vector<ids::SessionTaskLease> asked;
    // Two levels of optional: an empty outer one says the task cannot be removed yet, an empty
    // inner one that it is removed and had no transport source.
    f.settler().set_remove_joined_session(
        [&](ids::SessionTaskLease task) -> std::optional<std::optional<ids::NotificationSourceId>> {
          asked.push_back(task);
          if (!c.supervisor_ready) return std::nullopt;
          // This converts to a filled outer optional around an empty inner one, so it reads as
          // removed; returning std::nullopt would mean not ready.
          return std::optional<ids::NotificationSourceId>{};
        });
    outcome::Decision joined = receipt_decision(1);
    if (c.joined)
      joined.settlements.push_back({ids::EffectId{3}, outcome::settlement::SessionJoined{ids::SessionTaskLease{40}}});
    // Committed in every case, with or without the settlement, so the cases differ only in
    // content. No settlement of the turn follows: the books are retired during disposal.
    f.commit(std::move(joined));
    outcome::Decision removal = receipt_decision(1);
    if (c.removal) removal.directives.push_back(effect::directive::RemoveJoinedSession{ids::SessionTaskLease{40}});
    f.commit(std::move(removal));
    EXPECT_EQ(!f.books.sessions.contains(SessionId{4}), c.retired) << c.name;
    EXPECT_EQ(asked.empty(), !(c.joined && c.removal)) << c.name << ": the supervisor is asked only when both hold";
    EXPECT_EQ(f.settler().joined_sessions().contains(ids::SessionTaskLease{40}), c.joined && !c.retired) << c.name;
  }
}

TEST(RuntimeBooksTest, TheCompositionsClosersRunInTheirPlacesOnce) {
  SettleFixture f;
  std::vector<std::string> log;
  f.books.close_recovery_owners = [&] {
    // Minting serves as the probe for an open reply book. The recovery owners are closed while it
    // still mints, the ingress receivers once it no longer does.
    log.emplace_back(f.books.replies->mint({}) ? "recovery, books open" : "recovery");
  };
  f.books.close_ingress_receivers = [&] {
    log.emplace_back(f.books.replies->mint({}) ? "receivers, books open" : "receivers, books closed");
  };
  f.books.close_gates();
  EXPECT_EQ(log, (std::vector<std::string>{"recovery, books open", "receivers, books closed"}));
}

TEST(RuntimeBooksTest, AnUnexpectedExitClosesAndSealsEverything) {
  SettleFixture f;
  auto fence = f.admit(SessionId{4}, 40);
  auto receipt = f.books.receipts->register_receipt({false, SessionId{4}});
  ASSERT_TRUE(receipt);
  (void)f.books.sessions[SessionId{4}].terminal->offer(model::session::SessionEndCause::transport_ended());
  int receivers_closed = 0;
  f.books.close_ingress_receivers = [&] { ++receivers_closed; };
  // The repeated entry is deliberate: closing and sealing together leave the list sorted and
  // without duplicates, and add nothing when they meet no new defect.
  std::vector<std::string> defects = {"receipt book", "input apply fence", "receipt book"};  // found by earlier steps

  // Closing comes first and sealing second, sharing one defect list.
  f.books.close_unexpected(defects);
  f.books.seal_unexpected(defects);

  EXPECT_TRUE(f.books.gates->is_closed());
  EXPECT_EQ(fence->state(), handles::IngressState::Revoked);
  EXPECT_EQ(receivers_closed, 1);
  EXPECT_EQ(f.books.drained_terminal_offers.size(), 1U);
  EXPECT_FALSE(f.books.receipts->register_receipt({false, SessionId{4}}));
  EXPECT_TRUE(receipt->receiver.try_recv().has_value()) << "the open receipt is answered, not dropped";
  EXPECT_EQ(defects, (std::vector<std::string>{"input apply fence", "receipt book"})) << "sorted, each once";
}

TEST(SettleTest, TheDumpShowsWhatTheSettlerHolds) {
  SettleFixture f;
  // Session 1 is the one commit() serves by default; its task 10 is what the staged effect's
  // dispatch entry must name.
  f.admit(SessionId{1}, 10);
  outcome::Decision staged = receipt_decision(5);
  staged.effects.push_back(an_effect(11));
  f.commit(std::move(staged));
  f.settler().record_violation({19, "check_19_outcome_custody", "a live registration without its owner"});
  outcome::Decision fatal = receipt_decision(6);
  fatal.fail(outcome::FatalReason::identity_space_exhausted("EffectId"));
  // The fatal turn is journaled during disposal, while the first decision is still only staged.
  // The journal therefore holds sequence 1 alone, hence the range [1,1].
  f.commit(std::move(fatal));

  journal::dump::DiagnosticCapture capture;
  // Stamping the time is left to the caller; the capture fills the settler's own sections.
  capture.as_of.observed = ids::Timestamp{9};
  f.settler().capture_settlement(capture);
  const auto text = journal::dump::to_json(journal::dump::render(capture));

  EXPECT_EQ(text.rfind(R"({"as_of":{"sequence":1,"observed":{"At":9}},"model":"ActorQuiescentOneReadPerCell",)"
                       R"("journal_range":[1,1],"journal_dropped":0,)",
                       0),
            0U)
      << text;
  // Searched for anywhere in the text, so the order of the sections is not tested. The staged
  // fragment stops after the task on purpose, leaving the rest of that entry unchecked.
  for (
      const auto* fragment : {
          R"("violations":[{"invariant":19,"check":"check_19_outcome_custody","detail":"a live registration without its owner"}])",
          R"("disposition":"ReducerFatal")",
          R"("staged":{"suppressed":false,"effects":[{"effect":11,"family":"RequestKeyframe","dispatch":{"kind":"SessionCurrent","session":1,"task":10,)",
          R"("fatal_turn":[{"target":{"Receipt":6},"position":"fatal turn receipt"}])",
      }) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n" << text;
  }
}

}  // namespace
}  // namespace tavric_host_control::runtime
