// The journal's tagged forms, byte for byte: every arm of every command
// family, disposition, measurement, reply, receipt and fatal reason, each
// with its members both present and absent, so that a change to how they are
// written cannot move a byte unseen.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host-control/journal/record.h"

namespace tavric_host_control::journal {
namespace {

using strict_json::write::Writer;

// Pairs an arm's label with a closure that writes one value, so values of unrelated types can
// stand in one list and be written by one loop.
struct Form {
  std::string arm;
  std::function<void(Writer&)> write;
};

// T is deduced from the argument, and T picks the write_json overload. A variant's arm must
// therefore be wrapped by the caller, as in Measured{measured::Micros{...}}; passed bare, it would
// ask for an overload for the arm's own type.
template <typename T>
Form form(std::string arm, T value) {
  // The closure owns its value, so a form stays valid after the temporary it was built from is
  // gone. std::function needs a copyable closure, so T must be copyable too.
  return {std::move(arm), [value = std::move(value)](Writer& out) { write_json(out, value); }};
}

// Builds the same AddStream command with its optional members set or left absent, so the two lines
// in the data file differ just by those members.
CommandSummary session_command(bool full) {
  CommandSummary s;
  s.family = CommandFamily::Session;
  s.kind = "AddStream";
  if (full) {
    s.session = ids::SessionId{9};
    // The two-byte UTF-8 letter must pass through unchanged while the quote after it must be
    // escaped, which checks both rules inside a command's member.
    s.op = "op-\xC3\xA9\"";
    s.sid = ids::StreamId{2};
    s.requested = RequestedSource{RequestedSource::Kind::Window, 7};
    s.outcome = ids::ReplyTarget{5};
  }
  return s;
}

// Outcome and session are passed straight through, so a caller can give a reply target, a receipt
// target or none. The last is written as the string "None", not as null.
CommandSummary lifecycle_command(std::optional<command::CommandOutcomeTarget> outcome,
                                 std::optional<ids::SessionId> session) {
  CommandSummary s;
  s.family = CommandFamily::Lifecycle;
  s.kind = "AdmitSession";
  s.session = session;
  s.outcome = outcome;
  return s;
}

// The completion and the effect are set independently. Passing no completion sends the writer to
// its short form, which takes the kind and, if present, the effect from the command itself.
CommandSummary completion_command(std::optional<CompletionSummary> completion, std::optional<ids::EffectId> effect) {
  CommandSummary s;
  s.family = CommandFamily::Completion;
  s.kind = "ChainStarted";
  s.effect = effect;
  s.completion = std::move(completion);
  return s;
}

// The bare form keeps the family and kind but leaves source, sequence and activity absent.
CommandSummary notification_command(bool full) {
  CommandSummary s;
  s.family = CommandFamily::Notification;
  s.kind = "ChainPauseStateChanged";
  if (full) {
    s.source = ids::NotificationSourceId{6};
    s.sequence = ids::NotificationSequence{2};
    s.activity = model::stream::ChainActivity::paused(model::stream::BackendPauseReason::NotVisible);
  }
  return s;
}

// A completion with every member set, and one outcome of each kind.
CompletionSummary full_completion(CompletionOutcome outcome) {
  // Neighbouring identifiers get different numbers, for example session 3, task 4, generation 5
  // and from_generation 4, so a table entry pointing at the member next to it would change the
  // text. The kind stays the same whatever outcome is passed, so forms built here differ by their
  // outcome.
  CompletionSummary c;
  c.kind = "RetargetFinished";
  c.effect = ids::EffectId{8};
  c.sid = ids::StreamId{2};
  c.session = ids::SessionId{3};
  c.task = ids::SessionTaskLease{4};
  c.generation = ids::Generation{5};
  c.from_generation = ids::Generation{4};
  c.lease = ids::ChainLease{6};
  // Two lanes rather than one, so the separator between rows is covered as well as the rows
  // themselves.
  c.applied = {{ids::StreamId{1}, ids::Generation{2}, ids::EgressLaneEpoch{3}},
               {ids::StreamId{4}, ids::Generation{5}, ids::EgressLaneEpoch{6}}};
  c.operation = ids::OperationToken{7};
  c.subscription = ids::SubscriptionGeneration{8};
  c.deadline = ids::DeadlineId{9};
  c.deadline_owner = effect::owner::RetargetConfirm{ids::StreamId{2}, ids::Generation{5}};
  c.authority_epoch = ids::AuthorityEpoch{10};
  c.route_revision = ids::InputRouteRevision{11};
  c.source = model::stream::SourceSel::window(12);
  c.provenance = ids::CaptureSourceGeneration{13};
  c.quality_revision = ids::QualityRevision{14};
  c.episode = ids::ReadinessEpisodeId{15};
  c.activity = model::stream::ChainActivity::running();
  c.stop_epoch = ids::StopEpoch{16};
  c.secure_epoch = ids::SecureEpoch{17};
  c.outcome = outcome;
  return c;
}

// Leaves the other members at their defaults, which is enough for a kind such as AdmissionAccepted
// that writes none of them.
ReplyKind reply(ReplyKind::Kind kind) {
  ReplyKind r;
  r.kind = kind;
  return r;
}

// Both ack kinds share these two members, so the kind alone decides the tag the text is written
// under.
ReplyKind ack(ReplyKind::Kind kind, bool ok, std::optional<outcome::WireReason> reason) {
  auto r = reply(kind);
  r.ok = ok;
  r.reason = reason;
  return r;
}

// Puts one row in each of the three lists. The fatal reason and the shutdown flag are separate
// arguments because both feed the outcome's single written disposition; the fatal form sets both,
// which pins how the two combine.
OutcomeSummary outcome_summary(std::optional<outcome::FatalReason> fatal, bool shutdown) {
  OutcomeSummary s;
  s.replies.push_back({ids::ReplyTarget{1}, reply(ReplyKind::Kind::AdmissionAccepted)});
  s.receipts.push_back({ids::ReceiptTarget{2}, {outcome::ReceiptOutcome::Kind::Completed, std::nullopt}});
  s.catalog_deliveries.push_back({ids::ReceiptTarget{3}, ids::SessionId{4}});
  s.fatal = fatal;
  s.shutdown_requested = shutdown;
  return s;
}

std::vector<Form> every_form() {
  using CO = CompletionOutcome;
  // The text holds quotes, a newline and a byte that is never valid in UTF-8, so the forms that
  // share this violation also cover escaping and replacement.
  const RecordedViolation violation{7, "check_07", "a \"held\" \xFF reply\n"};
  // The order here is the order of lines in the data file, so an arm added in the middle needs its
  // line at the same place there. The Micros value is the largest 64-bit unsigned number, 2^64 -
  // 1; passing it through a signed integer or a double would change its digits.
  std::vector<Form> forms = {
      form("Session full", session_command(true)),
      form("Session bare", session_command(false)),
      form("Lifecycle reply", lifecycle_command(ids::ReplyTarget{3}, ids::SessionId{4})),
      form("Lifecycle receipt", lifecycle_command(ids::ReceiptTarget{5}, std::nullopt)),
      form("Lifecycle none", lifecycle_command(std::nullopt, std::nullopt)),
      form("Completion full",
           completion_command(full_completion({CO::Kind::Retarget, "AcceptedMayHaveMoved"}), ids::EffectId{8})),
      form("Completion without summary", completion_command(std::nullopt, ids::EffectId{8})),
      form("Completion without effect", completion_command(std::nullopt, std::nullopt)),
      form("Notification full", notification_command(true)),
      form("Notification bare", notification_command(false)),
      form("CompletionOutcome Retirement", full_completion({CO::Kind::Retirement, "Retired"})),
      form("CompletionOutcome Failed", full_completion({CO::Kind::Failed, "DispatchAuthorityStale"})),
      form("CompletionOutcome StartFailed", full_completion({CO::Kind::StartFailed, "CaptureFailed"})),
      form("CompletionOutcome EgressFailed", full_completion({CO::Kind::EgressFailed, ""})),
      form("ReleaseAuthorized", JournalDisposition{disposition::ReleaseAuthorized{}}),
      form("SuppressedByCapture", JournalDisposition{disposition::SuppressedByCapture{violation}}),
      form("SuppressedByReleasePreflight", JournalDisposition{disposition::SuppressedByReleasePreflight{violation}}),
      form("ReducerFatal", JournalDisposition{disposition::ReducerFatal{}}),
      form("Shutdown", JournalDisposition{disposition::Shutdown{}}),
      form("SuppressedByShutdown", JournalDisposition{disposition::SuppressedByShutdown{}}),
      form("StateCheckViolation", JournalDisposition{disposition::StateCheckViolation{violation}}),
      form("Micros", Measured{measured::Micros{18446744073709551615ULL}}),
      form("NoIngressStamp", Measured{measured::NoIngressStamp{}}),
      form("ClockWentBackwards", Measured{measured::ClockWentBackwards{}}),
      form("ClockPoisoned", Measured{measured::ClockPoisoned{}}),
      form("WorkspaceAck ok", ack(ReplyKind::Kind::WorkspaceAck, true, std::nullopt)),
      form("WorkspaceAck refused", ack(ReplyKind::Kind::WorkspaceAck, false, outcome::WireReason::Busy)),
      form("StreamAck ok", ack(ReplyKind::Kind::StreamAck, true, std::nullopt)),
      form("StreamAck refused", ack(ReplyKind::Kind::StreamAck, false, outcome::WireReason::OverBudget)),
      form("AdmissionAccepted", reply(ReplyKind::Kind::AdmissionAccepted)),
      form("AdmissionRefused", ReplyKind::of(outcome::AdmissionRefused{outcome::Refusal::CapacityExhausted})),
      form("StopFinished", ReplyKind::of(outcome::StopFinished{
                               ids::OperationToken{4}, 2, {ids::StreamId{1}, ids::StreamId{2}, ids::StreamId{3}}})),
      form("Committed", ReceiptKind{ReceiptKind::Kind::Committed, std::nullopt}),
      form("Completed", ReceiptKind{ReceiptKind::Kind::Completed, std::nullopt}),
      form("Refused", ReceiptKind{ReceiptKind::Kind::Refused, outcome::Refusal::RateLimited}),
      form("Refused without refusal", ReceiptKind{ReceiptKind::Kind::Refused, std::nullopt}),
      form("InvariantViolation", outcome::FatalReason::invariant_violation("check_05")),
      form("IdentitySpaceExhausted", outcome::FatalReason::identity_space_exhausted("EffectId")),
      form("Reply target", command::CommandOutcomeTarget{ids::ReplyTarget{17}}),
      form("Receipt target", command::CommandOutcomeTarget{ids::ReceiptTarget{18}}),
      form("Display", model::stream::SourceSel::display(1)),
      form("Window", model::stream::SourceSel::window(2)),
      form("Violation", violation),
      form("Outcome continue", outcome_summary(std::nullopt, false)),
      form("Outcome shutdown", outcome_summary(std::nullopt, true)),
      form("Outcome fatal", outcome_summary(outcome::FatalReason::invariant_violation("check_01"), true)),
  };
  // The full session command above already covers a Window source, so this loop adds the two
  // remaining kinds.
  for (const auto kind : {RequestedSource::Kind::Display, RequestedSource::Kind::Unrecognized}) {
    auto s = session_command(true);
    // Replaces the Window source 7 set by session_command with this kind and id 3; the other
    // members stay as they were.
    s.requested = RequestedSource{kind, 3};
    forms.push_back(form(kind == RequestedSource::Kind::Display ? "Session display" : "Session unrecognized", s));
  }
  return forms;
}

// One line per arm: its name and the text written for it.
TEST(JournalFormsTest, EveryArmKeepsItsBytes) {
  std::string written;
  for (const auto& f : every_form()) {
    // A fresh writer for each line keeps the forms independent. A line reads like
    // {"arm":"Committed","form":"Committed"}.
    Writer line;
    line.begin_object().key("arm").string(f.arm).key("form");
    // This fills the value slot opened by key("form"), so a form's writer must produce exactly one
    // JSON value; none or two would break the object around it.
    f.write(line);
    line.end_object();
    // The newline is added outside the JSON. Newlines inside values are escaped by the writer, so
    // a form always takes one line.
    written += std::move(line).take() + "\n";
  }
  // Binary mode keeps line endings as stored, which a byte comparison needs. If the file can't be
  // opened, the expected text stays empty and the comparison fails.
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/journal_forms.jsonl", std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  // On a mismatch the whole new text is saved, so it can be compared with the data file by a diff
  // tool instead of being read from the test's output.
  if (written != expected.str()) std::ofstream(::testing::TempDir() + "journal_forms.jsonl") << written;
  EXPECT_EQ(written, expected.str()) << "the text written is in " << ::testing::TempDir();
}

}  // namespace
}  // namespace tavric_host_control::journal
