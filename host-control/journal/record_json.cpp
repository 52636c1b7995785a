// The journal's JSON forms. Plain records are written from their field
// tables (internal/record_fields.h); the tagged forms are written here:
// dispositions, measured durations, replies and receipts, and commands,
// whose one summary record shows each family's members in that family's
// own order.
#include <string>
#include <type_traits>

#include "host-control/journal/internal/json_fields.h"
#include "host-control/journal/internal/record_fields.h"
#include "host-control/journal/record.h"

namespace tavric_host_control::journal {

namespace {

using internal::write_fields;
using internal::write_value;
using strict_json::write::Writer;

std::string_view completion_outcome_name(CompletionOutcome::Kind kind) {
  switch (kind) {
    case CompletionOutcome::Kind::Retarget: return "Retarget";
    case CompletionOutcome::Kind::Retirement: return "Retirement";
    case CompletionOutcome::Kind::Failed: return "Failed";
    case CompletionOutcome::Kind::StartFailed: return "StartFailed";
    case CompletionOutcome::Kind::EgressFailed: break;
  }
  return "EgressFailed";
}

}  // namespace

void write_json(Writer& out, const effect::DeadlineOwner& owner) { out.raw(effect::to_json(owner)); }

void write_json(Writer& out, const model::stream::ChainActivity& activity) { out.raw(activity.to_json()); }

void write_json(Writer& out, model::resources::EffectClass effect_class) {
  out.string(effect_class == model::resources::EffectClass::Optional ? "Optional" : "Lifecycle");
}

void write_json(Writer& out, const AppliedLaneSummary& lane) {
  out.begin_array().value(lane.sid).value(lane.generation).value(lane.lane_epoch).end_array();
}

void write_json(Writer& out, const CompletionOutcome& outcome) {
  if (outcome.kind == CompletionOutcome::Kind::EgressFailed) {
    out.string("EgressFailed");
  } else {
    out.begin_object().key(completion_outcome_name(outcome.kind)).string(outcome.name).end_object();
  }
}

void write_json(Writer& out, const model::stream::SourceSel& source) {
  out.begin_object();
  out.key("kind").string(source.kind == model::stream::SourceSel::Kind::Display ? "Display" : "Window");
  out.key("id").number(source.id);
  out.end_object();
}

void write_json(Writer& out, const command::CommandOutcomeTarget& target) {
  if (const auto* reply = std::get_if<ids::ReplyTarget>(&target)) {
    out.begin_object().key("Reply").value(*reply).end_object();
  } else {
    out.begin_object().key("Receipt").value(std::get<ids::ReceiptTarget>(target)).end_object();
  }
}

void write_json(Writer& out, const RecordedViolation& violation) {
  out.begin_object();
  out.key("invariant").number(violation.invariant);
  out.key("check").string(violation.check);
  out.key("detail").string(violation.detail);
  out.end_object();
}

void write_json(Writer& out, const JournalDisposition& disposition) {
  std::visit(
      [&out, &disposition](const auto& d) {
        if constexpr (requires { d.violation; }) {
          out.begin_object().key(name_of(disposition));
          write_json(out, d.violation);
          out.end_object();
        } else {
          out.string(name_of(disposition));
        }
      },
      disposition);
}

void write_json(Writer& out, const Measured& measured) {
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, measured::Micros>) {
          out.begin_object().key("Micros").number(m.value).end_object();
        } else if constexpr (std::is_same_v<M, measured::NoIngressStamp>) {
          out.string("NoIngressStamp");
        } else if constexpr (std::is_same_v<M, measured::ClockWentBackwards>) {
          out.string("ClockWentBackwards");
        } else {
          out.string("ClockPoisoned");
        }
      },
      measured);
}

void write_json(Writer& out, const CompletionSummary& s) { write_fields(out, s); }

void write_json(Writer& out, const CommandSummary& s) {
  switch (s.family) {
    case CommandFamily::Session:
      out.begin_object().key("Session").begin_object();
      out.key("session");
      write_value(out, s.session);
      out.key("kind").string(s.kind);
      out.key("op");
      write_value(out, s.op);
      out.key("sid");
      write_value(out, s.sid);
      out.key("source");
      write_value(out, s.requested);
      out.key("outcome");
      write_value(out, s.outcome);
      out.end_object().end_object();
      return;
    case CommandFamily::Lifecycle:
      out.begin_object().key("Lifecycle").begin_object();
      out.key("kind").string(s.kind);
      out.key("session");
      write_value(out, s.session);
      out.key("outcome");
      if (s.outcome) {
        write_json(out, *s.outcome);
      } else {
        out.string("None");
      }
      out.end_object().end_object();
      return;
    case CommandFamily::Completion:
      out.begin_object().key("Completion");
      if (s.completion) {
        write_json(out, *s.completion);
      } else {
        CompletionSummary bare;
        bare.kind = s.kind;
        bare.effect = s.effect.value_or(ids::EffectId{});
        write_json(out, bare);
      }
      out.end_object();
      return;
    case CommandFamily::Notification:
      out.begin_object().key("Notification").begin_object();
      out.key("kind").string(s.kind);
      out.key("source");
      write_value(out, s.source);
      out.key("sequence");
      write_value(out, s.sequence);
      out.key("activity");
      write_value(out, s.activity);
      out.end_object().end_object();
      return;
  }
}

void write_json(Writer& out, const DispatchSummary& s) { write_fields(out, s); }

void write_json(Writer& out, const EffectSummary& s) { write_fields(out, s); }

void write_json(Writer& out, const ReplyKind& kind) {
  const auto ack = [&out, &kind](std::string_view name) {
    out.begin_object().key(name).begin_object();
    out.key("ok").boolean(kind.ok);
    out.key("reason");
    if (kind.reason) {
      out.string(outcome::name_of(*kind.reason));
    } else {
      out.null();
    }
    out.end_object().end_object();
  };
  switch (kind.kind) {
    case ReplyKind::Kind::WorkspaceAck: ack("WorkspaceAck"); return;
    case ReplyKind::Kind::StreamAck: ack("StreamAck"); return;
    case ReplyKind::Kind::AdmissionAccepted: out.string("AdmissionAccepted"); return;
    case ReplyKind::Kind::AdmissionRefused:
      out.begin_object().key("AdmissionRefused").begin_object();
      out.key("refusal").string(outcome::name_of(kind.refusal));
      out.end_object().end_object();
      return;
    case ReplyKind::Kind::StopFinished:
      out.begin_object().key("StopFinished").begin_object();
      out.key("operation").value(kind.operation);
      out.key("stopped").number(kind.stopped);
      out.key("remaining").number(kind.remaining);
      out.end_object().end_object();
      return;
  }
}

void write_json(Writer& out, const ReceiptKind& kind) {
  switch (kind.kind) {
    case ReceiptKind::Kind::Committed: out.string("Committed"); return;
    case ReceiptKind::Kind::Completed: out.string("Completed"); return;
    case ReceiptKind::Kind::Refused:
      out.begin_object().key("Refused").string(
          outcome::name_of(kind.refusal.value_or(outcome::Refusal::NotAuthorized)));
      out.end_object();
      return;
  }
}

void write_json(Writer& out, const outcome::FatalReason& reason) {
  out.begin_object().key(reason.kind == outcome::FatalReason::Kind::InvariantViolation ? "InvariantViolation"
                                                                                       : "IdentitySpaceExhausted");
  out.string(reason.text).end_object();
}

void write_json(Writer& out, const OutcomeSummary& s) {
  out.begin_object();
  internal::write_members<0, internal::field_index<OutcomeSummary>("fatal")>(out, s);
  out.key("disposition");
  internal::write_disposition(out, s.fatal, s.shutdown_requested);
  out.end_object();
}

void write_json(Writer& out, const PolicyEpochs& policy) { write_fields(out, policy); }

void write_json(Writer& out, const TurnCounts& counts) { write_fields(out, counts); }

void write_json(Writer& out, const DecisionRecord& record) { write_fields(out, record); }

std::string to_json(const DecisionRecord& record) {
  Writer out;
  write_json(out, record);
  return std::move(out).take();
}

}  // namespace tavric_host_control::journal
