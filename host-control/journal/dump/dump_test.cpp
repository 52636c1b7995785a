// The diagnostics dump: the document's key order and fixed values, the
// journal range and custody ages `render` derives, the halt's forms, and a
// document that outlives its capture.
#include "host-control/journal/dump/dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavric_host_control::journal::dump {
namespace {

// The keys of the outermost object, in order.
std::vector<std::string> top_level_keys(const std::string& text) {
  // One pass over the text, tracking nesting depth and whether the next string can be a key. A
  // string is kept only at depth 1 with a key expected, so {"a":[1,{"b":2}],"c":3} yields a and c:
  // b is met at depth 3 and dropped.
  std::vector<std::string> keys;
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::string word;
      // The text must be well formed, because only a closing quote ends this loop. It leaves i on
      // that quote, and the outer loop's increment then steps past it. Braces and commas inside a
      // string are consumed here and so never change the depth.
      for (++i; text[i] != '"'; ++i) {
        // Skipping the backslash takes the next character as it stands, so an escaped quote does
        // not end the string early.
        if (text[i] == '\\') ++i;
        word.push_back(text[i]);
      }
      // The flag is cleared after every string, key or not. In "halt":"Shutdown" the second string
      // therefore finds no key expected and is passed over as a value.
      if (depth == 1 && expect_key) keys.push_back(word);
      expect_key = false;
    } else if (c == '{' || c == '[') {
      ++depth;
      // Only an object opens with a key; the strings directly inside an array are elements.
      expect_key = c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      // A comma at depth 1 separates two members of the outermost object, so a key follows. Deeper
      // commas need no such care, as nothing below depth 1 is collected.
      expect_key = depth == 1;
    }
  }
  return keys;
}

// The records differ only in their sequence, which is all the range and ring tests look at. The
// other arguments are the same for each call.
DecisionRecord record_at(std::uint64_t sequence) {
  JournalSeed seed;
  seed.sequence = sequence;
  return seed.finalize({}, disposition::ReleaseAuthorized{}, measured::Micros{1}, {}, {}, {});
}

// Two entries in one capture need different effect numbers to be told apart; a test with a single
// entry can leave the default.
EffectCustody custody_from(std::uint64_t started, std::uint64_t effect = 1) {
  EffectCustody custody;
  custody.effect = ids::EffectId{effect};
  custody.kind = "StopChain";
  custody.binding = effect::binding::ChainStop{ids::StreamId{1}, ids::ChainLease{2}};
  custody.state = "Dispatched";
  custody.slot = model::resources::EffectClass::Lifecycle;
  // This is the instant an effect's age is counted from, so tests choose it against the capture's
  // as_of.observed.
  custody.custody_started_at = ids::Timestamp{started};
  return custody;
}

// One entry in every section, so that every writer runs.
DiagnosticCapture busy_capture() {
  DiagnosticCapture capture;
  // The sequence matches the last record below, and the reading of 2000 lies after the custody
  // start of 1000 used at the end, so the effect's age comes out as 1000 microseconds.
  capture.as_of = {41, ids::Timestamp{2000}};
  capture.records = {record_at(40), record_at(41)};
  auto& s = capture.sections;
  s.halt = HaltSummary::fatal(HaltCause::Disposition);
  // The Disposition cause carries its reason in the written form, so the reason is filled in after
  // the halt is made.
  s.halt->reason = outcome::FatalReason::invariant_violation("check_19_outcome_custody");

  ServicingCapacityProjection servicing;
  servicing.phase = ServicingPhaseTag::Committed;
  servicing.capability = {
      ServicingCapability::Kind::Admission, {ids::SessionId{3}, ids::SessionTaskLease{4}, ids::ReceiptTarget{5}}, true};
  // The empty braces stand for fields that a ClaimedReadiness position does not write; its text is
  // just the source, 6, and the episode, 7.
  servicing.position = {
      PositionKind::ClaimedReadiness, {}, {}, ids::NotificationSourceId{6}, ids::ReadinessEpisodeId{7}};
  servicing.call = ReducerCallTag::Returned;
  servicing.slot_return = SlotReturnDefectSummary{2, SlotReturnTag::AlreadyReturned, true};
  servicing.retained_classification =
      RetainedClassification{"session command", {1, 0}, {{ids::SessionId{3}, ids::StreamId{1}}}};
  // A DuplicateSlot defect is written with its class and slot alone, Optional and 9. The zeros
  // around them belong to other kinds and do not reach its text.
  servicing.defect = CapacityDefectSummary{CapacityDefectSummary::Kind::DuplicateSlot, 0, 0, 0,
                                           model::resources::EffectClass::Optional,    9, 0};
  servicing.envelope = CommandSummary::of(command::SessionCommandEnvelope{
      ids::SessionId{3}, ids::Timestamp{1}, command::ListCatalog{}, ids::ReceiptTarget{8}});
  servicing.refused_request = effect::EffectSlotRequest{1, 2};
  // The displaced notification holds a chain failure with a free text beside its kind. The dump is
  // expected to write the kind, EncoderFailed, and to leave the text out, which
  // ABusyCaptureWritesEverySectionsShape checks.
  servicing.origin = ReserveOrigin{
      PositionKind::Activity,
      {},
      {},
      DisplacedNotificationSummary{ids::NotificationSourceId{6}, ids::NotificationSequence{2}, std::nullopt,
                                   notification::ChainBinding{ids::StreamId{1}, ids::Generation{1}, ids::ChainLease{2}},
                                   notification::ChainTerminated{model::stream::FailureReason::of(
                                       model::stream::FailureReason::Kind::EncoderFailed, "vt text")}}};
  servicing.sequence = 41;
  servicing.reduce = measured::Micros{12};
  servicing.retained = {{model::resources::EffectClass::Lifecycle, 1, 2}};
  servicing.owners = {{ids::ReceiptTarget{8}, true}, {std::nullopt, false}};
  servicing.formation = ServicingFormationSummary{
      ids::ReplyTarget{9}, true, {false, false, ids::SessionId{3}, "op-7", ReplyClass::Stream}};
  servicing.state_check =
      std::vector<RecordedViolation>{{19, "check_19_outcome_custody", "a live registration without its owner"}};
  // The decision is filled in completely before it is assigned to servicing, and servicing before
  // it is assigned to the sections, so a new field has to be set above those assignments.
  RetainedDecisionProjection decision;
  decision.replies = {
      {ids::ReplyTarget{9}, ReplyKind::of(outcome::AdmissionRefused{outcome::Refusal::CapacityExhausted})}};
  decision.internal_receipts = {{ids::ReceiptTarget{8}, ReceiptKind{ReceiptKind::Kind::Completed, std::nullopt}}};
  decision.effects = {{ids::EffectId{5}, effect::binding::Recover{ids::AuthorityEpoch{2}}, {}}};
  decision.settlements = {{ids::EffectId{4}, outcome::settlement::RebindChain{ids::ChainLease{3}}}};
  // The name in the dump differs from the type's: a ReleaseChain directive is written under the
  // key NoteChainTerminal.
  decision.directives = {effect::directive::ReleaseChain{ids::ChainLease{3}}};
  decision.runtime_commits = {retained::TransitionSessionIngress{ids::SessionTaskLease{4}, IngressFenceTag::Revoked},
                              retained::AdvanceInputAdmission{{ids::InputRouteRevision{1},
                                                               ids::AuthorityEpoch{2},
                                                               std::nullopt,
                                                               {{ids::StreamId{0}, ids::Generation{1}}}}}};
  servicing.decision = decision;
  s.servicing_capacity = servicing;

  s.activations = {{{ActivationPosition::Kind::Servicing, ServicingPhaseTag::Reducing},
                    {ids::SessionId{3}, ids::SessionTaskLease{4}, ids::ReceiptTarget{5}},
                    true,
                    false}};
  s.releasing = ReleasingTurnProjection{
      ReleasePhaseTag::Dispatching, {{ids::EffectId{5}, 1900, PreparationClassTag::Chain, 1}}, 1, 2, 3, 4};
  // The section is optional and starts out empty, so it must be given a value before the arrow on
  // the next line may reach into it.
  s.unexpected = UnexpectedSealProjection{};
  s.unexpected->poisoned_doors = {"session commands"};
  s.violations = {{19, "check_19_outcome_custody", "a live registration without its owner"}};
  s.counts.sessions = 1;
  s.sessions = {{ids::SessionId{3}, 4, SessionPhaseTag::Live, true,
                 PendingSubscriptionProjection{ids::SubscriptionGeneration{2}, ids::DeadlineId{3}, std::nullopt},
                 std::nullopt, false, IngressFenceTag::Open}};
  s.streams = {{ids::StreamId{0}, ids::Generation{1}, std::nullopt, "Active", model::stream::SourceSel::display(1),
                std::nullopt}};
  // The sources section writes this binding in short, with session and sid only. The mailbox below
  // holds the same binding, and its text also has the generation and the epoch.
  s.sources = {
      {ids::NotificationSourceId{6}, notification::EgressLaneBinding{ids::SessionId{3}, ids::StreamId{1},
                                                                     ids::Generation{1}, ids::EgressLaneEpoch{2}}}};
  MailboxProjection mailbox;
  mailbox.source = ids::NotificationSourceId{6};
  mailbox.binding =
      notification::EgressLaneBinding{ids::SessionId{3}, ids::StreamId{1}, ids::Generation{1}, ids::EgressLaneEpoch{2}};
  // A Keyframe qualifier takes the capture source generation with it, written as its provenance:
  // {"Keyframe":{"provenance":3}}.
  mailbox.armed =
      ArmedEpisode{ids::ReadinessEpisodeId{7}, ArmedEpisode::Qualify::Keyframe, ids::CaptureSourceGeneration{3}};
  mailbox.readiness_claim = ClaimProjection{ids::ReadinessEpisodeId{7}, false, true};
  s.mailboxes = {mailbox};
  s.owed_terminals.owed = {{ids::NotificationSourceId{6}, std::nullopt, OwedTerminal::Kind::Other, "ChainTerminated"}};
  s.refused_trusted = {{"HostStop", ids::ReceiptTarget{2}, PreAcceptRefusal::LocalPolicyQueueFull}};
  // Two entries, because a cause has two shapes: an ordinary session end, written as
  // {"Ended":"Logout"}, and a revoked authorization with its own reason.
  s.held_terminal_causes = {
      {ids::SessionId{3}, model::session::SessionEndCause::logout()},
      {ids::SessionId{4},
       AuthorizationRevoked{ids::AuthorizationIncarnation{1}, ids::AuthorizationRevision{2},
                            ids::AuthorizationRevision{3}, model::session::AuthorizationEndReason::GrantRevoked}}};
  s.trusted_ingress_defects = {{ids::SessionId{3}, "SessionEnded", std::nullopt}};
  s.result_cells.expected = {ids::ReadinessEpisodeId{7}};
  s.staged.suppressed = true;
  s.chains = {{ids::ChainLease{2}, ids::NotificationSourceId{6}, false, true, TaskReadyMark::Joined}};
  s.reservations.session_slots_by_task = {
      {ids::SessionTaskLease{4}, ids::SessionId{3}, SessionTaskTag::Active, std::nullopt, TaskReadyMark::Died}};
  // The owner shows up twice in the text, once as the plain word subscription and once as
  // owner_identity with its session, 3, and generation, 2.
  s.deadlines = {{ids::DeadlineId{3}, effect::owner::Subscription{ids::SessionId{3}, ids::SubscriptionGeneration{2}},
                  ids::EffectId{5}, true, false, std::nullopt}};
  // With these values the fence is written as a Quarantined object with epoch, cause and recovery
  // effect. A default capture writes the bare string Healthy instead.
  s.fences.input_recovery = {true, ids::AuthorityEpoch{2}, command::InputQuarantineCause::NeutralizationFailed,
                             ids::EffectId{6}};
  // An egress fence is written as an array without keys, [3,1,1,2,true], so the order of these
  // values is part of the format.
  s.fences.egress = {{ids::SessionId{3}, ids::StreamId{1}, ids::Generation{1}, ids::EgressLaneEpoch{2}, true}};
  // The delivery phase carries a reply kind made from an accepted admission. Its text names only
  // the outcome, AdmissionAccepted, beside receiver_accepted.
  RegisteredReply reply{ids::ReplyTarget{9},
                        "op-7",
                        ids::SessionId{3},
                        ReplyClass::Stream,
                        OutcomeOrigin::CallerSupplied,
                        delivery::WireDeliveryPhase{delivery::DeliveryPhase::ReleasedAwaitingRetirement,
                                                    ReplyKind::of(outcome::AdmissionAccepted{ids::SessionId{3}}), true},
                        true};
  s.targets.replies = {reply};
  // An empty place in the queue is written as the string None and not skipped, so the positions of
  // the others still show: ["None",{"Reply":10}].
  s.targets.queued = {std::nullopt, ids::ReplyTarget{10}};
  s.targets.unclaimed.entries = {
      UnclaimedEntry{false,
                     8,
                     std::nullopt,
                     {},
                     true,
                     ids::SessionId{3},
                     {delivery::ReceiptReleaseSummary::Kind::IntentRefused, outcome::Refusal::RateLimited},
                     true}};
  s.lanes.applied = {{ids::SessionId{3}, ids::StreamId{1}, ids::Generation{1}}};
  s.deferred.single_flight = {{SingleFlight::Kind::PendingCatalog, {}, ids::OperationToken{4}, ids::EffectId{5}}};
  // One blocker of each form. The first is written as Finalization, with a null sid because none
  // is given; the second as Stop, with its pending rows and a waiter count of 2.
  s.blockers = {{false, ids::SessionId{3}, "root not joined", std::nullopt, {}, 0},
                {true, {}, {}, std::nullopt, {ids::StreamId{1}}, 2}};
  capture.effects = {custody_from(1000)};
  return capture;
}

bool contains(const std::string& text, const std::string& fragment) { return text.find(fragment) != std::string::npos; }

TEST(DumpDocumentTest, KeysComeInTheDocumentsOrder) {
  // A full list compared for equality, so an added, missing or moved key fails the test. A new
  // section must be entered here at its place in the document.
  const std::vector<std::string> expected = {"as_of",
                                             "model",
                                             "journal_range",
                                             "journal_dropped",
                                             "journal_out_of_order",
                                             "journal_capacity",
                                             "transitions",
                                             "halt",
                                             "servicing_capacity",
                                             "activations",
                                             "releasing",
                                             "unexpected",
                                             "violations",
                                             "counts",
                                             "sessions",
                                             "streams",
                                             "effects",
                                             "sources",
                                             "mailboxes",
                                             "owed_terminals",
                                             "refused_trusted",
                                             "held_terminal_causes",
                                             "trusted_ingress_defects",
                                             "result_cells",
                                             "staged",
                                             "chains",
                                             "reservations",
                                             "deadlines",
                                             "fences",
                                             "targets",
                                             "lanes",
                                             "deferred",
                                             "blockers"};
  // Both captures must give the same keys, since a section with nothing in it is written as null
  // or as an empty value and is never left out.
  for (const auto* name : {"empty", "busy"}) {
    // The name is turned into a std::string so that == compares the characters and not two
    // pointers.
    const auto capture = std::string(name) == "busy" ? busy_capture() : DiagnosticCapture{};
    EXPECT_EQ(top_level_keys(to_json(render(capture))), expected) << name;
  }
}

TEST(DumpDocumentTest, AnEmptyCaptureHasNullsEmptyListsAndObjects) {
  DiagnosticCapture capture;
  // The reading has to be set, or observed would be written as ClockPoisoned. The sequence is left
  // unset and so comes out as null.
  capture.as_of.observed = ids::Timestamp{5};
  const auto text = to_json(render(capture));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix; a mismatch gives npos.
  EXPECT_EQ(text.rfind(R"({"as_of":{"sequence":null,"observed":{"At":5}},"model":"ActorQuiescentOneReadPerCell",)"
                       R"("journal_range":null,"journal_dropped":0,"journal_out_of_order":0,"journal_capacity":4096,)"
                       R"("transitions":[],"halt":null,"servicing_capacity":null,"activations":[],"releasing":null,)"
                       R"("unexpected":null,"violations":[],"counts":{)",
                       0),
            0U);
  // The later sections are checked by fragments that may stand anywhere in the text; their order
  // is left to the key test above.
  for (const auto* fragment :
       {R"("owed_terminals":{"owed":[],"transferred_at_halt":[]})", R"("result_cells":{"parked":[],"expected":[]})",
        R"("staged":{"suppressed":false,"effects":[]})", R"("fences":{"input_recovery":"Healthy",)",
        R"("targets":{"replies":[],)", R"("lanes":{"applied":[],"provisional":[],"inflight_reconciles":[]})",
        R"("deferred":{"session_commands":0,)", R"("reservations":{"optional_by_effect":[],)",
        R"("unclaimed":{"retained":0,"total":0,"dropped":0,"accounting_defect":null,"entries":[]})",
        R"("blockers":[]})"}) {
    EXPECT_TRUE(contains(text, fragment)) << fragment;
  }
}

TEST(DumpDocumentTest, TheJournalRangeSpansTheRingsRecords) {
  ring::DecisionRing ring;
  // From 17 to 4112, both included, is 4112 - 17 + 1 = 4096 records, exactly the ring's capacity.
  // The ring is full, yet nothing has been dropped; one more record in order would no longer fit
  // beside them.
  for (std::uint64_t sequence = 17; sequence <= 4112; ++sequence) ring.append(record_at(sequence));
  ring.append(record_at(3));  // refused: out of order
  DiagnosticCapture capture;
  copy_journal(ring, capture);
  const auto document = render(capture);
  // An ASSERT and not an EXPECT: the test must stop here if there is no range, because the next
  // line dereferences it.
  ASSERT_TRUE(document.journal_range);
  // Both ends are included, and the refused record 3 does not pull the lower end down. It shows
  // only in the out-of-order count of 1.
  EXPECT_EQ(*document.journal_range, std::make_pair(std::uint64_t{17}, std::uint64_t{4112}));
  EXPECT_EQ(document.transitions.size(), 4096U);
  const auto text = to_json(document);
  EXPECT_TRUE(contains(
      text, R"("journal_range":[17,4112],"journal_dropped":0,"journal_out_of_order":1,"journal_capacity":4096,)"));
}

TEST(DumpDocumentTest, AnEffectsAgeIsMeasuredAtTheCapture) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> observed;
    std::string age;
  };
  // The custody starts at 1000 throughout. A reading of 1250 gives an age of 250 and one of 1000
  // gives 0, which is still a valid age. A reading of 900 lies before the start, so a mark is
  // written in place of a number.
  const Case cases[] = {
      {"later", 1250, R"({"Micros":250})"},
      {"same instant", 1000, R"({"Micros":0})"},
      {"clock behind the custody start", 900, R"("ClockWentBackwards")"},
      {"poisoned clock", std::nullopt, R"("ClockPoisoned")"},
  };
  for (const auto& c : cases) {
    DiagnosticCapture capture;
    // Leaving the reading unset is how a capture says that its clock was poisoned.
    if (c.observed) capture.as_of.observed = ids::Timestamp{*c.observed};
    capture.effects = {custody_from(1000, 1), custody_from(1000, 2)};
    const auto text = to_json(render(capture));
    // Each effect is written as a pair, the custody object and then its age. The fragment runs
    // from the custody's last field across the brace to the pair's closing bracket, which ties the
    // age to the custody it belongs to.
    EXPECT_TRUE(contains(text, R"("custody_started_at":1000},)" + c.age + "]")) << c.name;
    // The key is part of the fragment because an age can read ClockPoisoned as well; only the
    // capture's own reading is meant here.
    EXPECT_EQ(c.observed.has_value(), !contains(text, R"("observed":"ClockPoisoned")")) << c.name;
  }
}

TEST(DumpDocumentTest, HaltsSerialiseByCause) {
  struct Case {
    const char* name;
    HaltSummary halt;
    std::string json;
  };
  // Each cause has its own detail fields: a clock regression uses last and observed, a disposition
  // its reason, an exhausted identity its name. They are set on the summary after it is made.
  auto regression = HaltSummary::fatal(HaltCause::ClockRegression);
  regression.last = 5;
  regression.observed = 3;
  auto disposition = HaltSummary::fatal(HaltCause::Disposition);
  disposition.reason = outcome::FatalReason::invariant_violation("text");
  auto identity = HaltSummary::fatal(HaltCause::RuntimeIdentityExhausted);
  identity.identity = "EffectId";
  // A halt with no detail is a bare string under Fatal, as the reserve case shows, while one with
  // detail is an object keyed by the cause. Shutdown stands alone, outside Fatal.
  const Case cases[] = {
      {"shutdown", HaltSummary::shutdown_halt(), R"("Shutdown")"},
      {"clock regression", regression, R"({"Fatal":{"ClockRegression":{"last":5,"observed":3}}})"},
      {"reserve", HaltSummary::fatal(HaltCause::LifecycleReserveExhausted), R"({"Fatal":"LifecycleReserveExhausted"})"},
      {"disposition", disposition, R"({"Fatal":{"Disposition":{"InvariantViolation":"text"}}})"},
      {"identity", identity, R"({"Fatal":{"RuntimeIdentityExhausted":"EffectId"}})"},
  };
  for (const auto& c : cases) {
    DiagnosticCapture capture;
    capture.sections.halt = c.halt;
    // The comma after the value makes the fragment cover the whole of it, so anything extra
    // written at its end would fail the test.
    EXPECT_TRUE(contains(to_json(render(capture)), R"("halt":)" + c.json + ",")) << c.name;
  }
}

TEST(DumpDocumentTest, ABusyCaptureWritesEverySectionsShape) {
  const auto text = to_json(render(busy_capture()));
  // The episode is null because the capture gives none, and the event ends right after its kind,
  // leaving no room for the failure text.
  static constexpr const char* kOrigin =
      R"("origin":{"Activity":{"notification":{"source":6,"sequence":2,"episode":null,"binding":{"Chain":{"sid":1,)"
      R"("generation":1,"lease":2}},"event":{"ChainTerminated":{"kind":"EncoderFailed"}}}}})";
  for (
      const auto* fragment : {
          R"("journal_range":[40,41])",
          R"("position":{"ClaimedReadiness":{"source":6,"episode":7}})",
          R"("capability":{"Admission":{"reserved":{"session":3,"task":4,"reply":5},"endpoint_open":true}})",
          R"("defect":{"Reclaim":{"DuplicateSlot":{"class":"Optional","slot":9}}})",
          kOrigin,
          R"("directives":[{"NoteChainTerminal":{"lease":3}}])",
          R"({"TransitionSessionIngress":{"task":4,"to":"Revoked"}})",
          R"("settlements":[{"effect":4,"disposition":{"RebindChain":{"to":3}}}])",
          R"("position":{"Servicing":"Reducing"})",
          R"("sources":[{"source":6,"binding":{"EgressLane":{"session":3,"sid":1}}}])",
          R"("binding":{"EgressLane":{"session":3,"sid":1,"generation":1,"epoch":2}})",
          R"("qualify":{"Keyframe":{"provenance":3}})",
          R"({"session":3,"cause":{"Ended":"Logout"}})",
          R"("reason":"GrantRevoked")",
          R"("owner":"subscription","owner_identity":{"Subscription":{"session":3,"generation":2}})",
          R"("input_recovery":{"Quarantined":{"authority_epoch":2,"cause":"NeutralizationFailed","recovery":6}})",
          R"("egress":[[3,1,1,2,true]])",
          R"("phase":{"ReleasedAwaitingRetirement":{"summary":"AdmissionAccepted","receiver_accepted":true}})",
          R"("queued":["None",{"Reply":10}])",
          R"({"Receipt":{"target":8,"catalog":true,"session":3,"summary":{"IntentRefused":"RateLimited"},"position":"DecidedDrain"}})",
          R"("slot":"lifecycle")",
          R"("blockers":[{"Finalization":{"session":3,"blocker":"root not joined","sid":null}},{"Stop":{"pending_rows":[1],"waiters":2}}]})",
      }) {
    EXPECT_TRUE(contains(text, fragment)) << fragment;
  }
  // The backend's failure text is a payload, not a summary.
  EXPECT_FALSE(contains(text, "vt text"));
}

TEST(DumpDocumentTest, TheDocumentOutlivesItsCapture) {
  // Declared outside the block so that it is still alive once the capture has been destroyed.
  DumpDocument document;
  {
    // The capture lives on the heap and is freed at the end of the block. A document that merely
    // pointed into it would be left with dangling references when it is written below.
    auto capture = std::make_unique<DiagnosticCapture>(busy_capture());
    capture->sections.targets.replies.front().op = std::string(64, 'q');  // beyond any small-string buffer
    document = render(*capture);
  }
  EXPECT_TRUE(contains(to_json(document), R"("op":")" + std::string(64, 'q') + "\""));
}

// Writes a busy document where TEST_TMPDIR points, for a check by an outside parser.
TEST(DumpDocumentTest, WritesASampleForOutsideParsers) {
  const auto text = to_json(render(busy_capture()));
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(::testing::TempDir() + "host_control_dump_sample.json") << text;
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
}

// A busy document's text, byte for byte, as the dump has always written it.
TEST(DumpDocumentTest, ABusyDocumentKeepsItsBytes) {
  // Any change to busy_capture or to the written form changes these bytes, and busy_dump.json must
  // then be updated with it. The text ends at its closing brace, so the file may not have a
  // newline after it.
  const auto text = to_json(render(busy_capture()));
  // Binary mode keeps the platform from translating line ends, which would spoil a byte
  // comparison. If the file cannot be opened, the expected text stays empty and the comparison
  // fails.
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/busy_dump.json", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  // The actual text is saved only on a mismatch, so that it can be compared with the stored file.
  if (text != expected.str()) std::ofstream(::testing::TempDir() + "busy_dump.json") << text;
  EXPECT_EQ(text, expected.str()) << "the text written is in " << ::testing::TempDir();
}

}  // namespace
}  // namespace tavric_host_control::journal::dump
