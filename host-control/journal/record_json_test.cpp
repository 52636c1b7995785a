// The journal's JSON forms: compact, members in record order, absent values
// null, enumerations externally tagged; the summaries keep identifiers and
// never a payload or a credential.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host-control/journal/record.h"

namespace tavric_host_control::journal {
namespace {

// Runs the write_json overload for exactly T, so a variant's arm must be wrapped in its variant
// before it is passed in.
template <typename T>
std::string json_of(const T& value) {
  strict_json::write::Writer out;
  write_json(out, value);
  return std::move(out).take();
}

// Fixes session 9 and reply target 5, which is why the expected texts of session commands contain
// "session":9 and "outcome":{"Reply":5}. The timestamp 3 is not part of a command's summary and
// appears in none of them.
command::SessionCommandEnvelope session_envelope(command::SessionCommand command) {
  return {ids::SessionId{9}, ids::Timestamp{3}, std::move(command), ids::ReplyTarget{5}};
}

TEST(JournalJsonTest, WriterEscapesTextAndReplacesBrokenUtf8) {
  // The name labels a failing row. Inputs are std::string so that they can hold arbitrary bytes.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // JSON would allow 0x7F unescaped, yet this writer escapes it. Broken UTF-8 is replaced byte by
  // byte with U+FFFD: the first two bytes of a three-byte sequence give two replacements, not one,
  // and the three bytes that would encode the surrogate U+D800 give three.
  const Case cases[] = {
      {"plain", "a1", R"("a1")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"controls", std::string("\n\x01\x7f", 3), R"("\n\u0001\u007f")"},
      {"utf-8 kept", "\xC3\xA9", "\"\xC3\xA9\""},
      {"stray continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    strict_json::write::Writer out;
    out.string(c.in);
    EXPECT_EQ(out.text(), c.out) << c.name;
  }
  // Nesting checks that the writer places commas and colons by itself, also after a closed array
  // and around an empty object.
  strict_json::write::Writer nested;
  nested.begin_object().key("a").begin_array().number(1).null().boolean(true).end_array();
  // The writer remembers that the outer object is still open between the two statements, so the
  // comma before "b" appears without being asked for.
  nested.key("b").begin_object().end_object().end_object();
  EXPECT_EQ(nested.text(), R"({"a":[1,null,true],"b":{}})");
}

// An arm with no data must be a plain string and an arm with data an object with the arm's name as
// its one key.
TEST(JournalJsonTest, EnumerationsAreExternallyTagged) {
  EXPECT_EQ(json_of(Measured{measured::Micros{1250}}), R"({"Micros":1250})");
  EXPECT_EQ(json_of(Measured{measured::NoIngressStamp{}}), R"("NoIngressStamp")");
  EXPECT_EQ(json_of(Measured{measured::ClockWentBackwards{}}), R"("ClockWentBackwards")");
  EXPECT_EQ(json_of(JournalDisposition{disposition::ReleaseAuthorized{}}), R"("ReleaseAuthorized")");
  // The violation's members sit directly under the arm's tag, with no further level between them,
  // and the quotes in the detail are escaped.
  EXPECT_EQ(json_of(JournalDisposition{disposition::StateCheckViolation{{3, "check_03", "a \"quoted\" rule"}}}),
            R"({"StateCheckViolation":{"invariant":3,"check":"check_03","detail":"a \"quoted\" rule"}})");
  EXPECT_EQ(json_of(command::CommandOutcomeTarget{ids::ReplyTarget{17}}), R"({"Reply":17})");
  EXPECT_EQ(json_of(ReceiptKind{ReceiptKind::Kind::Refused, outcome::Refusal::RateLimited}),
            R"({"Refused":"RateLimited"})");
  EXPECT_EQ(json_of(ReceiptKind{ReceiptKind::Kind::Committed, std::nullopt}), R"("Committed")");
  // The reply summary reduces the remaining streams to a number, so an empty list gives
  // "remaining":0 rather than [].
  EXPECT_EQ(json_of(ReplyKind::of(outcome::StopFinished{ids::OperationToken{4}, 2, {}})),
            R"({"StopFinished":{"operation":4,"stopped":2,"remaining":0}})");
  // The client's operation id "a" is given but does not appear: a StreamAck keeps just ok and
  // reason.
  EXPECT_EQ(
      json_of(ReplyKind::of(outcome::StreamAck{ids::ClientOperationId{"a"}, false, {}, outcome::WireReason::OverCap})),
      R"({"StreamAck":{"ok":false,"reason":"OverCap"}})");
  // A plain record has no tag around it, and an absent authority is null while its key stays.
  EXPECT_EQ(json_of(PolicyEpochs{ids::StopEpoch{1}, ids::SecureEpoch{2}, std::nullopt, ids::InputRouteRevision{4}}),
            R"({"stop":1,"secure":2,"authority":null,"input_route":4})");
}

// Goes from the real command through CommandSummary::of to the text, so it checks both what the
// summary keeps and how it is written.
TEST(JournalJsonTest, SessionCommandsSummariseByKind) {
  using model::stream::SourceRequest;
  struct Case {
    const char* name;
    command::SessionCommand command;
    std::string json;
  };
  // Source kinds match by exact case: "display" becomes Display, while "Window" becomes
  // Unrecognized but keeps id 7. SetPrimaryCapture shows sid 0, not null, although the command
  // names no stream. SetSubscription leaves out the streams 1 and 2 it asks for. Members a command
  // does not have are written as null, so all rows show the same keys.
  const Case cases[] = {
      {"add stream", command::AddStream{ids::ClientOperationId{"a1"}, SourceRequest{"display", 1}},
       R"({"Session":{"session":9,"kind":"AddStream","op":"a1","sid":null,"source":{"kind":"Display","id":1},"outcome":{"Reply":5}}})"},
      {"capitalised kind is unrecognised",
       command::SwapStream{ids::ClientOperationId{"s"}, ids::StreamId{2}, SourceRequest{"Window", 7}},
       R"({"Session":{"session":9,"kind":"SwapStream","op":"s","sid":2,"source":{"kind":"Unrecognized","id":7},"outcome":{"Reply":5}}})"},
      {"primary capture names sid 0", command::SetPrimaryCapture{ids::ClientOperationId{"p"}, {}},
       R"({"Session":{"session":9,"kind":"SetPrimaryCapture","op":"p","sid":0,"source":null,"outcome":{"Reply":5}}})"},
      {"subscription keeps its op, no sid", command::SetSubscription{ids::ClientOperationId{"u"}, {1, 2}},
       R"({"Session":{"session":9,"kind":"SetSubscription","op":"u","sid":null,"source":null,"outcome":{"Reply":5}}})"},
      {"intent carries nothing", command::ClaimControl{},
       R"({"Session":{"session":9,"kind":"ClaimControl","op":null,"sid":null,"source":null,"outcome":{"Reply":5}}})"},
      {"visibility names its stream", command::StreamVisibilityChanged{ids::StreamId{3}, ids::Generation{1}, false},
       R"({"Session":{"session":9,"kind":"StreamVisibilityChanged","op":null,"sid":3,"source":null,"outcome":{"Reply":5}}})"},
  };
  for (const auto& c : cases) {
    // The command is copied into a fresh envelope for each row, so the rows don't affect each
    // other.
    EXPECT_EQ(json_of(CommandSummary::of(session_envelope(c.command))), c.json) << c.name;
  }
}

// An admission carries a principal and a grant, and neither may reach the journal's text.
TEST(JournalJsonTest, AnAdmissionIsSummarisedWithoutItsCredentials) {
  command::AdmitSession admit;
  admit.session = ids::SessionId{4};
  // Both credentials contain the word "secret", so the single search below covers the two of them.
  admit.admission.principal = command::PrincipalKey{"principal-secret"};
  admit.admission.grant_binding = command::GrantBinding::durable_grant("grant-secret");
  const auto text = json_of(CommandSummary::of(command::LifecycleCommand{admit}, std::nullopt));
  EXPECT_EQ(text, R"({"Lifecycle":{"kind":"AdmitSession","session":4,"outcome":"None"}})");
  // The exact comparison already implies this, but the search states the rule itself: it still
  // guards the credentials if the expected text is changed to admit a new member.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // HostStop belongs to no session, so session is null, and a receipt target replaces the "None"
  // of the case above.
  EXPECT_EQ(json_of(CommandSummary::of(command::LifecycleCommand{command::HostStop{}}, ids::ReceiptTarget{2})),
            R"({"Lifecycle":{"kind":"HostStop","session":null,"outcome":{"Receipt":2}}})");
}

// Completions name their identifiers differently, and the summary maps them to shared members;
// this test pins that mapping for several kinds.
TEST(JournalJsonTest, CompletionsKeepTheirKindsIdentifiers) {
  namespace c = effect::completion;
  // to_generation 3 becomes the summary's generation and rebound_lease 6 its lease.
  c::RetargetFinished retarget;
  retarget.effect = ids::EffectId{8};
  retarget.sid = ids::StreamId{2};
  retarget.disposition = model::stream::RetargetDisposition::AcceptedMayHaveMoved;
  retarget.rebound_lease = ids::ChainLease{6};
  retarget.rebound_source = model::stream::SourceSel::window(11);
  retarget.to_generation = ids::Generation{3};
  const auto summary = CompletionSummary::of(retarget);
  EXPECT_EQ(summary.generation, ids::Generation{3});
  EXPECT_EQ(summary.lease, ids::ChainLease{6});
  // No activity is set on the completion above; the summary of this retarget reports the chain as
  // running by itself.
  EXPECT_EQ(summary.activity, model::stream::ChainActivity::running());
  // Must be an ASSERT: the next line reads through the optional, which would be undefined if it
  // were empty.
  ASSERT_TRUE(summary.outcome);
  EXPECT_EQ(summary.outcome->name, "AcceptedMayHaveMoved");

  // The outcome's name is not the failure kind's own: AutomaticDisplayRemoved is reported as
  // "CaptureFailed".
  c::ChainStartFailed failed;
  failed.reason = model::stream::FailureReason::of(model::stream::FailureReason::Kind::AutomaticDisplayRemoved);
  EXPECT_EQ(CompletionSummary::of(failed).outcome->name, "CaptureFailed");

  // The last member is free text from the failure. It must not reach the journal, so the outcome
  // is the bare string "EgressFailed" and the search below expects to find no trace of the text.
  c::EgressReconcileFailed egress{ids::EffectId{1}, ids::SessionId{2}, ids::SessionTaskLease{3},
                                  ids::SubscriptionGeneration{4}, "socket text"};
  const auto egress_json = json_of(CompletionSummary::of(egress));
  EXPECT_NE(egress_json.find(R"("outcome":"EgressFailed")"), std::string::npos);
  EXPECT_EQ(egress_json.find("socket text"), std::string::npos);

  // A failed effect has few identifiers of its own; the summary takes the rest from the binding.
  // Here the binding moves the chain from generation 1 to 2 under operation 7, and the three
  // checks expect those values.
  c::EffectFailed retarget_failed{
      ids::EffectId{5},
      effect::binding::ChainRetarget{ids::StreamId{2}, ids::ChainLease{6}, ids::Generation{1}, ids::Generation{2},
                                     ids::OperationToken{7}, ids::StopEpoch{0}, ids::SecureEpoch{0}},
      effect::EffectFailureReason::DispatchAuthorityStale};
  const auto failure = CompletionSummary::of(retarget_failed);
  EXPECT_EQ(failure.from_generation, ids::Generation{1});
  EXPECT_EQ(failure.generation, ids::Generation{2});
  EXPECT_EQ(failure.operation, ids::OperationToken{7});

  // A completion that fills few members, so its text shows the full list of keys with null for the
  // rest.
  c::ForwardersReconciled forwarded{ids::EffectId{9},
                                    ids::SessionId{1},
                                    ids::SubscriptionGeneration{2},
                                    {{ids::StreamId{3}, ids::Generation{4}, ids::EgressLaneEpoch{5}}}};
  // The adjacent raw strings join into one line. The lane appears as the row [3,4,5], and a member
  // added to CompletionSummary would have to be added here in its place.
  EXPECT_EQ(json_of(CompletionSummary::of(forwarded)),
            R"({"kind":"ForwardersReconciled","effect":9,"sid":null,"session":1,"task":null,"generation":null,)"
            R"("from_generation":null,"lease":null,"applied":[[3,4,5]],"operation":null,"subscription":2,)"
            R"("deadline":null,"deadline_owner":null,"authority_epoch":null,"route_revision":null,"source":null,)"
            R"("provenance":null,"quality_revision":null,"episode":null,"activity":null,"stop_epoch":null,)"
            R"("secure_epoch":null,"outcome":null})");
}

// A summary combines two inputs, the effect itself and the dispatch it runs under; the cases below
// show which members come from which.
TEST(JournalJsonTest, EffectsSummariseByFamilyUnderTheirDispatch) {
  // Shared by the egress and the recovery effects below.
  const DispatchSummary current{DispatchKind::SessionCurrent, ids::SessionId{3}, ids::SessionTaskLease{4},
                                ids::AuthorizationRevision{5}};
  effect::Effect deadline{
      ids::EffectId{1},
      {model::resources::EffectClass::Lifecycle, 0, 0},
      effect::request::ScheduleDeadline{ids::DeadlineId{6}, ids::Timestamp{700},
                                        effect::owner::RetargetConfirm{ids::StreamId{2}, ids::Generation{1}}}};
  // With an empty dispatch, and a request that names no session, the summary has none either. The
  // due time comes from the request.
  const auto scheduled = EffectSummary::of(deadline, DispatchSummary{});
  EXPECT_EQ(scheduled.family, "ScheduleDeadline");
  EXPECT_EQ(scheduled.due_at, ids::Timestamp{700});
  EXPECT_FALSE(scheduled.session);

  effect::Effect egress{ids::EffectId{2},
                        {},
                        effect::request::ReconcileEgress{ids::SessionId{3}, {}, {}, ids::SubscriptionGeneration{8}}};
  // The task 4 comes from the dispatch, as the request names no task 4, while subscription 8 comes
  // from the request.
  const auto reconciled = EffectSummary::of(egress, current);
  EXPECT_EQ(reconciled.session, ids::SessionId{3});
  EXPECT_EQ(reconciled.task, ids::SessionTaskLease{4});
  EXPECT_EQ(reconciled.subscription, ids::SubscriptionGeneration{8});

  // The request gives just an authority epoch, so "session":3 can come from nothing but the
  // dispatch. The dispatch's task 4 stays inside "dispatch", and the effect's own "task" is null,
  // unlike in the egress case.
  effect::Effect recover{ids::EffectId{3}, {}, effect::request::RecoverInputAuthority{ids::AuthorityEpoch{2}}};
  EXPECT_EQ(json_of(EffectSummary::of(recover, current)),
            R"({"effect":3,"family":"RecoverInputAuthority","dispatch":{"kind":"SessionCurrent","session":3,"task":4,)"
            R"("authorization_revision":5},"slot":"Optional","sid":null,"session":3,"deadline":null,"generation":null,)"
            R"("lease":null,"operation":null,"route_revision":null,"authority_epoch":2,"subscription":null,)"
            R"("source":null,"stop_epoch":null,"secure_epoch":null,"from_generation":null,"task":null,)"
            R"("deadline_owner":null,"due_at":null,"quality_revision":null})");
}

// Builds a whole record by hand to pin the order of its top-level members and of the records
// inside it.
TEST(JournalJsonTest, ARecordListsItsMembersInOrder) {
  // The seed holds what is known before the decision: the command, sequence 7, time 20 and
  // workspace revision 1. Its first member is absent, which is why the text shows
  // "queue_delay":"NoIngressStamp".
  JournalSeed seed{std::nullopt, CommandSummary::of(command::LifecycleCommand{command::HostShutdown{}}, std::nullopt),
                   7, ids::Timestamp{20}, ids::WorkspaceRevision{1}};
  outcome::Decision decision;
  // Rows keep little: the reply becomes [2,"AdmissionAccepted"] without the session it accepted.
  decision.replies.push_back({ids::ReplyTarget{2}, outcome::AdmissionAccepted{ids::SessionId{1}}});
  // The delivery becomes [3,1], its target and session; the member between them is left out.
  decision.catalog_deliveries.push_back({ids::ReceiptTarget{3}, {}, ids::SessionId{1}});
  decision.settlements.push_back({ids::EffectId{4}, outcome::settlement::Return{}});
  // finalize adds what is known after the decision. Revision 2 becomes workspace_after beside the
  // seed's workspace_before of 1, and the 5 microseconds become "reduce".
  const auto record = seed.finalize(decision, disposition::Shutdown{}, measured::Micros{5}, ids::WorkspaceRevision{2},
                                    PolicyEpochs{}, TurnCounts{});
  // Two different members are called disposition: "Shutdown" belongs to the record,
  // "ShutdownRequested" to the outcome inside it. Empty lists are written as [] and counts left at
  // their defaults as 0.
  EXPECT_EQ(
      to_json(record),
      R"({"sequence":7,"at":20,"disposition":"Shutdown",)"
      R"("command":{"Lifecycle":{"kind":"HostShutdown","session":null,"outcome":"None"}},)"
      R"("outcome":{"replies":[[2,"AdmissionAccepted"]],"receipts":[],"catalog_deliveries":[[3,1]],)"
      R"("disposition":"ShutdownRequested"},"effects":[],"settlements":[{"effect":4,"disposition":"Return"}],)"
      R"("workspace_before":1,"workspace_after":2,"policy":{"stop":0,"secure":0,"authority":null,"input_route":null},)"
      R"("queue_delay":"NoIngressStamp","reduce":{"Micros":5},"counts":{"sessions":0,"streams":0,)"
      R"("optional_free":0,"lifecycle_free":0,"result_cells_free":0,"result_cells_ready":0,)"
      R"("session_slots_free":0,"secondary_permits_free":0,"deferred_session_commands":0,"single_flight":0,)"
      R"("owned_tasks":0}})");
}

// Searches for one fragment instead of comparing the whole text, so changes to unrelated members
// don't break this test.
TEST(JournalJsonTest, AFatalDecisionNamesItsReason) {
  outcome::Decision decision;
  // The reason's text ends up directly under its arm, and that arm under "Fatal".
  decision.fail(outcome::FatalReason::invariant_violation("check_05"));
  const auto record =
      JournalSeed{}.finalize(decision, disposition::ReducerFatal{}, measured::ClockPoisoned{}, {}, {}, {});
  EXPECT_NE(to_json(record).find(R"("disposition":{"Fatal":{"InvariantViolation":"check_05"}})"), std::string::npos);
}

// Records that between them take every path of the writer: each family of
// command, every reply and receipt form, effects of several families under
// their dispatch, a violation with quotes and broken UTF-8, and each
// measurement.
std::vector<DecisionRecord> sample_records() {
  using model::stream::SourceSel;
  // The records' order is the order of lines in the data file, so a new record is best appended at
  // the end to leave the earlier lines where they are.
  std::vector<DecisionRecord> records;

  // The one seed here with its first timestamp set (90, before the record's own time of 100); the
  // others pass std::nullopt. The lowercase "window" is a recognised source kind.
  JournalSeed add{ids::Timestamp{90},
                  CommandSummary::of(session_envelope(command::AddStream{ids::ClientOperationId{"op-\xC3\xA9"},
                                                                         model::stream::SourceRequest{"window", 7}})),
                  12, ids::Timestamp{100}, ids::WorkspaceRevision{3}};
  // Fills all the decision's lists, so one record covers rows of replies, receipts and deliveries
  // as well as effects and settlements. Targets run from 5 to 11 without repeats, so a row that
  // ends up in the wrong place is easy to spot.
  outcome::Decision busy;
  busy.replies.push_back(
      {ids::ReplyTarget{5}, outcome::StreamAck{ids::ClientOperationId{"a"}, false, {}, outcome::WireReason::OverCap}});
  busy.replies.push_back({ids::ReplyTarget{6}, outcome::WorkspaceAck{true, {ids::StreamId{1}}, std::nullopt}});
  busy.replies.push_back({ids::ReplyTarget{7}, outcome::StopFinished{ids::OperationToken{4}, 2, {ids::StreamId{3}}}});
  busy.replies.push_back({ids::ReplyTarget{8}, outcome::AdmissionRefused{outcome::Refusal::CapacityExhausted}});
  busy.receipts.push_back({ids::ReceiptTarget{9}, {outcome::ReceiptOutcome::Kind::Committed, std::nullopt}});
  busy.receipts.push_back(
      {ids::ReceiptTarget{10}, {outcome::ReceiptOutcome::Kind::Refused, outcome::Refusal::RateLimited}});
  busy.catalog_deliveries.push_back({ids::ReceiptTarget{11}, {}, ids::SessionId{9}});
  // Members are assigned by name, so the ones not mentioned stay at their defaults.
  effect::request::StartChain start;
  start.owner = ids::SessionId{9};
  start.operation = ids::OperationToken{13};
  start.sid = ids::StreamId{2};
  start.generation = ids::Generation{1};
  start.source = SourceSel::window(7);
  start.stop_epoch = ids::StopEpoch{1};
  start.secure_epoch = ids::SecureEpoch{2};
  busy.effects.push_back({ids::EffectId{20}, {model::resources::EffectClass::Optional, 1, 0}, start});
  // A Lifecycle effect between two others, so the text shows both slot names.
  busy.effects.push_back(
      {ids::EffectId{21},
       {model::resources::EffectClass::Lifecycle, 0, 1},
       effect::request::ScheduleDeadline{ids::DeadlineId{6}, ids::Timestamp{700},
                                         effect::owner::RetargetConfirm{ids::StreamId{2}, ids::Generation{1}}}});
  // The braces left empty give a default class, which is written as "Optional".
  busy.effects.push_back({ids::EffectId{22},
                          {},
                          effect::request::ReconcileQualityPolicy{ids::SessionId{9}, ids::StreamId{2},
                                                                  ids::QualityRevision{4}, ids::AuthorityEpoch{3}}});
  busy.settlements.push_back({ids::EffectId{4}, outcome::settlement::RebindChain{ids::ChainLease{3}}});
  // Three dispatches for the three effects above, in the same order. Only the first has all its
  // members; the second has none and the third lacks the authorization revision, so absent values
  // are covered too.
  const DispatchSummary dispatches[] = {
      {DispatchKind::SessionCurrent, ids::SessionId{9}, ids::SessionTaskLease{2}, ids::AuthorizationRevision{1}},
      {DispatchKind::HostLifecycle, std::nullopt, std::nullopt, std::nullopt},
      {DispatchKind::AdmissionActivation, ids::SessionId{9}, ids::SessionTaskLease{2}, std::nullopt}};
  // Sets three counts and leaves the rest at 0, so both zero and non-zero values appear.
  TurnCounts counts;
  counts.sessions = 1;
  counts.streams = 2;
  counts.owned_tasks = 3;
  // This violation carries quotes, a newline and an invalid byte, so escaping is checked inside a
  // complete record and the record must still fit on one line.
  records.push_back(add.finalize(
      busy, disposition::SuppressedByCapture{{19, "check_19", "a \"held\" \xFF reply\n"}}, measured::Micros{7},
      ids::WorkspaceRevision{4},
      PolicyEpochs{ids::StopEpoch{1}, ids::SecureEpoch{2}, ids::AuthorityEpoch{3}, ids::InputRouteRevision{4}}, counts,
      dispatches));

  // Includes a readiness episode and a display source, where the effect above used a window.
  effect::completion::RetargetFinished retarget;
  retarget.effect = ids::EffectId{8};
  retarget.sid = ids::StreamId{2};
  retarget.disposition = model::stream::RetargetDisposition::AcceptedMayHaveMoved;
  retarget.rebound_lease = ids::ChainLease{6};
  retarget.rebound_source = SourceSel::display(1);
  retarget.to_generation = ids::Generation{3};
  retarget.episode = ids::ReadinessEpisodeId{5};
  outcome::Decision fatal;
  // Uses the identity-space reason; the fatal test above uses the invariant one, so the two arms
  // are both covered in a record.
  fatal.fail(outcome::FatalReason::identity_space_exhausted("EffectId"));
  // The seed is a temporary finalized within the same expression. A fatal decision has no lists to
  // show, so the record pairs it with ClockPoisoned and default epochs and counts.
  records.push_back(JournalSeed{
      std::nullopt, CommandSummary::of(effect::Completion{retarget}), 13, ids::Timestamp{110},
      ids::WorkspaceRevision{
          4}}.finalize(fatal, disposition::ReducerFatal{}, measured::ClockPoisoned{}, {}, {}, {}));

  // A notification takes its own path into the summary, straight from the envelope, and its source
  // 6 and sequence 2 are identifiers of the notification, not of the chain it is bound to.
  notification::BackendNotificationEnvelope paused{
      ids::NotificationSourceId{6}, ids::NotificationSequence{2},
      notification::ChainBinding{ids::StreamId{1}, ids::Generation{1}, ids::ChainLease{2}}, ids::ReadinessEpisodeId{7},
      notification::ChainPausedProducing{ids::SecureEpoch{3}}};
  // An empty decision with an authorised release covers the plainest outcome, together with the
  // measurement for a clock that went backwards.
  records.push_back(JournalSeed{std::nullopt, CommandSummary::of(paused), 14, ids::Timestamp{120}, {}}.finalize(
      {}, disposition::ReleaseAuthorized{}, measured::ClockWentBackwards{}, {}, {}, {}));

  // A measured time of zero is still a measurement: Micros{0} is written under its tag, unlike the
  // arms that say no time could be taken.
  records.push_back(JournalSeed{
      std::nullopt,
      CommandSummary::of(command::LifecycleCommand{command::HostStop{}}, ids::ReceiptTarget{2}),
      15,
      ids::Timestamp{130},
      {}}.finalize({}, disposition::Shutdown{}, measured::Micros{0}, {}, {}, {}));
  return records;
}

// The records' text, byte for byte, one line each, as the journal has always written it.
TEST(JournalJsonTest, SampleRecordsKeepTheirBytes) {
  std::string written;
  // to_json adds no newline, so the loop supplies it and the file holds one record per line.
  for (const auto& record : sample_records()) written += to_json(record) + "\n";
  // Binary mode prevents line-ending changes from upsetting the comparison. A file that can't be
  // opened leaves the expected text empty, which makes the test fail.
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/journal_records.jsonl", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  // Saved on a mismatch only, under a name of its own, so it doesn't overwrite the output of the
  // forms test in the same directory.
  if (written != expected.str()) std::ofstream(::testing::TempDir() + "journal_records.jsonl") << written;
  EXPECT_EQ(written, expected.str()) << "the text written is in " << ::testing::TempDir();
}

}  // namespace
}  // namespace tavric_host_control::journal
