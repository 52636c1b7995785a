// The journal's JSON forms. Plain records are written from their field
// tables (internal/record_fields.h); a tagged record is written from the
// form of the arm it holds, each arm naming its members in its own order
// (a command's summary shows each family's members in that family's order).
#include <string>
#include <tuple>

#include "host-control/journal/internal/json_fields.h"
#include "host-control/journal/internal/record_fields.h"
#include "host-control/journal/record.h"

namespace tavric_host_control::journal {

namespace {

using internal::unwrapped;
using internal::write_arm;
using internal::write_fields;
using internal::write_form;
using internal::written;
using strict_json::write::Writer;

// Two-way choice: whatever is not Display is written as "Window", so a third kind would need its
// own branch here.
void write_source_kind(Writer& out, const model::stream::SourceSel::Kind& kind) {
  out.string(kind == model::stream::SourceSel::Kind::Display ? "Display" : "Window");
}

// An absent target becomes the string "None" instead of null. The lifecycle arm uses this, giving
// "outcome":"None" or, with a target, "outcome":{"Receipt":2}.
void write_target_or_none(Writer& out, const std::optional<command::CommandOutcomeTarget>& target) {
  if (target) {
    write_json(out, *target);
  } else {
    out.string("None");
  }
}

// A refused receipt always names its refusal.
void write_refusal(Writer& out, const std::optional<outcome::Refusal>& refusal) {
  // When no refusal is set, NotAuthorized stands in for it, so the value is a string in both
  // cases.
  out.string(outcome::name_of(refusal.value_or(outcome::Refusal::NotAuthorized)));
}

// The entries' order is the order of the members in the text. The kind needs its own writer
// because it is an enumeration, while the id is written as it is.
constexpr auto kSourceSel =
    debug::table("SourceSel", written("kind", &model::stream::SourceSel::kind, &write_source_kind),
                 debug::member("id", &model::stream::SourceSel::id));

// Gives {"invariant":3,"check":"check_03","detail":"..."}; the names and their order are part of
// the format.
constexpr auto kViolation = debug::table("Violation", debug::member("invariant", &RecordedViolation::invariant),
                                         debug::member("check", &RecordedViolation::check),
                                         debug::member("detail", &RecordedViolation::detail));

// A summary of a completion, as the completion's own record or, when the
// command carries none, its kind and effect alone.
CompletionSummary completion_of(const CommandSummary& s) {
  // Returns a copy, so the command is never changed. Without a completion, a command that also
  // lacks an effect gets a default EffectId rather than null.
  if (s.completion) return *s.completion;
  CompletionSummary bare;
  bare.kind = s.kind;
  bare.effect = s.effect.value_or(ids::EffectId{});
  return bare;
}

// Takes the whole command rather than one member, because the value depends on completion, kind
// and effect together.
void write_completion_of(Writer& out, const CommandSummary& s) { write_json(out, completion_of(s)); }

// A reply target or a receipt target, as {"Reply":5} or {"Receipt":5}.
constexpr auto kOutcomeTargets = std::tuple(debug::table("Reply", internal::itself<ids::ReplyTarget>("target")),
                                            debug::table("Receipt", internal::itself<ids::ReceiptTarget>("target")));

namespace command_arm {
using S = CommandSummary;
// The text's "source" comes from the member named requested, the source the client asked for. A
// command without one writes "source":null.
constexpr auto kSession = debug::table(
    "Session", debug::member("session", &S::session), debug::member("kind", &S::kind), debug::member("op", &S::op),
    debug::member("sid", &S::sid), debug::member("source", &S::requested), debug::member("outcome", &S::outcome));
// Here kind comes before session, the reverse of the session arm, and the outcome goes through
// write_target_or_none.
constexpr auto kLifecycle =
    debug::table("Lifecycle", debug::member("kind", &S::kind), debug::member("session", &S::session),
                 written("outcome", &S::outcome, &write_target_or_none));
// "source" here is the id of the notification source, not a capture source as in the session arm.
constexpr auto kNotification =
    debug::table("Notification", debug::member("kind", &S::kind), debug::member("source", &S::source),
                 debug::member("sequence", &S::sequence), debug::member("activity", &S::activity));
// The completion's own record, or its kind and effect alone.
constexpr auto kCompletion = debug::table("Completion", unwrapped("completion", &write_completion_of));
}  // namespace command_arm

namespace reply_arm {
using R = ReplyKind;
// The table's name is the tag in the text, so the two acks need a table each although their
// members are the same.
constexpr auto kWorkspaceAck =
    debug::table("WorkspaceAck", debug::member("ok", &R::ok), debug::member("reason", &R::reason));
constexpr auto kStreamAck = debug::table("StreamAck", debug::member("ok", &R::ok), debug::member("reason", &R::reason));
// A table without members is written as a plain string, "AdmissionAccepted", not as an object.
constexpr auto kAdmissionAccepted = debug::table("AdmissionAccepted");
// The refusal stays a named member inside an object here, whereas a refused receipt puts it
// directly under its tag.
constexpr auto kAdmissionRefused = debug::table("AdmissionRefused", debug::member("refusal", &R::refusal));
// Gives, for instance, {"StopFinished":{"operation":4,"stopped":2,"remaining":0}} when no streams
// remain.
constexpr auto kStopFinished =
    debug::table("StopFinished", debug::member("operation", &R::operation), debug::member("stopped", &R::stopped),
                 debug::member("remaining", &R::remaining));
}  // namespace reply_arm

namespace receipt_arm {
using R = ReceiptKind;
constexpr auto kCommitted = debug::table("Committed");
constexpr auto kCompleted = debug::table("Completed");
// unwrapped drops the member's name, so the text is {"Refused":"RateLimited"} with no inner
// object.
constexpr auto kRefused = debug::table("Refused", unwrapped("refusal", &R::refusal, &write_refusal));
}  // namespace receipt_arm

namespace fatal_arm {
using F = outcome::FatalReason;
// Both fatal arms write the same text member, so the tag alone tells a reader whether it names a
// broken check or an exhausted identity space.
constexpr auto kInvariantViolation = debug::table("InvariantViolation", unwrapped("text", &F::text));
constexpr auto kIdentitySpaceExhausted = debug::table("IdentitySpaceExhausted", unwrapped("text", &F::text));
}  // namespace fatal_arm

namespace completion_arm {
using C = CompletionOutcome;
// The outcome's name sits directly under its tag, as in {"Retarget":"AcceptedMayHaveMoved"}.
constexpr auto kRetarget = debug::table("Retarget", unwrapped("name", &C::name));
constexpr auto kRetirement = debug::table("Retirement", unwrapped("name", &C::name));
constexpr auto kFailed = debug::table("Failed", unwrapped("name", &C::name));
constexpr auto kStartFailed = debug::table("StartFailed", unwrapped("name", &C::name));
// Lists no member, so even a name that is set would not be written; the outcome is the plain
// string "EgressFailed".
constexpr auto kEgressFailed = debug::table("EgressFailed");
}  // namespace completion_arm

}  // namespace

// to_json already returns JSON, so it goes in raw; string() would quote and escape it a second
// time. The text must be one complete value, since raw output is placed straight into the
// enclosing record.
void write_json(Writer& out, const effect::DeadlineOwner& owner) { out.raw(effect::to_json(owner)); }

void write_json(Writer& out, const model::stream::ChainActivity& activity) { out.raw(activity.to_json()); }

// Written as the "slot" of an effect. Whatever is not Optional is named "Lifecycle".
void write_json(Writer& out, model::resources::EffectClass effect_class) {
  out.string(effect_class == model::resources::EffectClass::Optional ? "Optional" : "Lifecycle");
}

// A lane is a row without names: stream 3, generation 4 and lane epoch 5 give [3,4,5]. Readers
// have just the position to go by, so the column order is part of the format.
void write_json(Writer& out, const AppliedLaneSummary& lane) {
  internal::check_order<AppliedLaneSummary>();
  internal::write_row(out, describe(debug::Of<AppliedLaneSummary>{}), lane);
}

// Picks the table by kind. A new kind needs both a table and a case; there is no default, so a
// compiler with switch warnings on can point out a missing one.
void write_json(Writer& out, const CompletionOutcome& outcome) {
  using K = CompletionOutcome::Kind;
  switch (outcome.kind) {
    case K::Retarget: write_arm(out, completion_arm::kRetarget, outcome); return;
    case K::Retirement: write_arm(out, completion_arm::kRetirement, outcome); return;
    case K::Failed: write_arm(out, completion_arm::kFailed, outcome); return;
    case K::StartFailed: write_arm(out, completion_arm::kStartFailed, outcome); return;
    case K::EgressFailed: write_arm(out, completion_arm::kEgressFailed, outcome); return;
  }
}

void write_json(Writer& out, const model::stream::SourceSel& source) { write_form(out, kSourceSel, source); }

// Both targets hold a plain number, so the tag is what tells reply 5 from receipt 5.
void write_json(Writer& out, const command::CommandOutcomeTarget& target) {
  internal::write_alternatives(out, target, kOutcomeTargets);
}

void write_json(Writer& out, const RecordedViolation& violation) { write_form(out, kViolation, violation); }

// An arm without data is a plain string, such as "ReleaseAuthorized"; one holding a violation
// becomes an object under the arm's name.
void write_json(Writer& out, const JournalDisposition& disposition) { internal::write_variant(out, disposition); }

void write_json(Writer& out, const Measured& measured) { internal::write_variant(out, measured); }

// An absent member is written as null instead of being left out, so every completion shows the
// same keys in the same order.
void write_json(Writer& out, const CompletionSummary& s) { write_fields(out, s); }

// The family decides which members appear. A member set on the command but not listed in its
// family's table is silently left out, so a new member must be added to the table too.
void write_json(Writer& out, const CommandSummary& s) {
  switch (s.family) {
    case CommandFamily::Session: write_arm(out, command_arm::kSession, s); return;
    case CommandFamily::Lifecycle: write_arm(out, command_arm::kLifecycle, s); return;
    case CommandFamily::Completion: write_arm(out, command_arm::kCompletion, s); return;
    case CommandFamily::Notification: write_arm(out, command_arm::kNotification, s); return;
  }
}

void write_json(Writer& out, const DispatchSummary& s) { write_fields(out, s); }

void write_json(Writer& out, const EffectSummary& s) { write_fields(out, s); }

// ReplyKind holds the members of all its kinds side by side; the table chosen here limits the text
// to those that belong to the current kind.
void write_json(Writer& out, const ReplyKind& kind) {
  using K = ReplyKind::Kind;
  switch (kind.kind) {
    case K::WorkspaceAck: write_arm(out, reply_arm::kWorkspaceAck, kind); return;
    case K::StreamAck: write_arm(out, reply_arm::kStreamAck, kind); return;
    case K::AdmissionAccepted: write_arm(out, reply_arm::kAdmissionAccepted, kind); return;
    case K::AdmissionRefused: write_arm(out, reply_arm::kAdmissionRefused, kind); return;
    case K::StopFinished: write_arm(out, reply_arm::kStopFinished, kind); return;
  }
}

void write_json(Writer& out, const ReceiptKind& kind) {
  using K = ReceiptKind::Kind;
  switch (kind.kind) {
    case K::Committed: write_arm(out, receipt_arm::kCommitted, kind); return;
    case K::Completed: write_arm(out, receipt_arm::kCompleted, kind); return;
    case K::Refused: write_arm(out, receipt_arm::kRefused, kind); return;
  }
}

// Two-way choice: a kind other than InvariantViolation is written as IdentitySpaceExhausted.
void write_json(Writer& out, const outcome::FatalReason& reason) {
  if (reason.kind == outcome::FatalReason::Kind::InvariantViolation) {
    write_arm(out, fatal_arm::kInvariantViolation, reason);
  } else {
    write_arm(out, fatal_arm::kIdentitySpaceExhausted, reason);
  }
}

// The fatal reason and shutdown flag are not written as members of their own; they appear as one
// disposition, such as "ShutdownRequested" or {"Fatal":{...}}, after the lists of rows.
void write_json(Writer& out, const OutcomeSummary& s) {
  internal::check_order<OutcomeSummary>();
  write_form(out, internal::decision_form<OutcomeSummary>(), s);
}

// Default epochs show which members can be absent: stop and secure are written as 0, authority and
// input_route as null.
void write_json(Writer& out, const PolicyEpochs& policy) { write_fields(out, policy); }

void write_json(Writer& out, const TurnCounts& counts) { write_fields(out, counts); }

void write_json(Writer& out, const DecisionRecord& record) { write_fields(out, record); }

// take() moves the text out of the writer, hence the std::move. No newline is added, so a caller
// that wants one record per line appends it.
std::string to_json(const DecisionRecord& record) {
  Writer out;
  write_json(out, record);
  return std::move(out).take();
}

}  // namespace tavric_host_control::journal
