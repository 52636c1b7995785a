// The journal's JSON forms, written member by member in the records' order.
#include <string>
#include <type_traits>

#include "host-control/journal/record.h"

namespace tavric_host_control::journal {

namespace {

using strict_json::write::Writer;

template <typename T>
void record_optional(Writer& out, const std::optional<T>& value) {
  if (!value) {
    out.null();
  } else {
    write_json(out, *value);
  }
}

void record_activity(Writer& out, const std::optional<model::stream::ChainActivity>& activity) {
  if (!activity) {
    out.null();
  } else {
    out.raw(activity->to_json());
  }
}

void record_owner(Writer& out, const std::optional<effect::DeadlineOwner>& owner) {
  if (!owner) {
    out.null();
  } else {
    out.raw(effect::to_json(*owner));
  }
}

std::string_view requested_kind_name(RequestedSource::Kind kind) {
  switch (kind) {
    case RequestedSource::Kind::Display: return "Display";
    case RequestedSource::Kind::Window: return "Window";
    case RequestedSource::Kind::Unrecognized: break;
  }
  return "Unrecognized";
}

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

void record_completion_outcome(Writer& out, const std::optional<CompletionOutcome>& outcome) {
  if (!outcome) {
    out.null();
  } else if (outcome->kind == CompletionOutcome::Kind::EgressFailed) {
    out.string("EgressFailed");
  } else {
    out.begin_object().key(completion_outcome_name(outcome->kind)).string(outcome->name).end_object();
  }
}

void record_requested(Writer& out, const std::optional<RequestedSource>& source) {
  if (!source) {
    out.null();
    return;
  }
  out.begin_object();
  out.key("kind").string(requested_kind_name(source->kind));
  out.key("id").number(source->id);
  out.end_object();
}

void record_source(Writer& out, const std::optional<model::stream::SourceSel>& source) {
  if (!source) {
    out.null();
  } else {
    write_json(out, *source);
  }
}

}  // namespace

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

void write_json(Writer& out, const CompletionSummary& s) {
  out.begin_object();
  out.key("kind").string(s.kind);
  out.key("effect").value(s.effect);
  out.key("sid").value(s.sid);
  out.key("session").value(s.session);
  out.key("task").value(s.task);
  out.key("generation").value(s.generation);
  out.key("from_generation").value(s.from_generation);
  out.key("lease").value(s.lease);
  out.key("applied").begin_array();
  for (const auto& lane : s.applied) {
    out.begin_array().value(lane.sid).value(lane.generation).value(lane.lane_epoch).end_array();
  }
  out.end_array();
  out.key("operation").value(s.operation);
  out.key("subscription").value(s.subscription);
  out.key("deadline").value(s.deadline);
  out.key("deadline_owner");
  record_owner(out, s.deadline_owner);
  out.key("authority_epoch").value(s.authority_epoch);
  out.key("route_revision").value(s.route_revision);
  out.key("source");
  record_source(out, s.source);
  out.key("provenance").value(s.provenance);
  out.key("quality_revision").value(s.quality_revision);
  out.key("episode").value(s.episode);
  out.key("activity");
  record_activity(out, s.activity);
  out.key("stop_epoch").value(s.stop_epoch);
  out.key("secure_epoch").value(s.secure_epoch);
  out.key("outcome");
  record_completion_outcome(out, s.outcome);
  out.end_object();
}

void write_json(Writer& out, const CommandSummary& s) {
  switch (s.family) {
    case CommandFamily::Session:
      out.begin_object().key("Session").begin_object();
      out.key("session").value(s.session);
      out.key("kind").string(s.kind);
      out.key("op");
      if (s.op) {
        out.string(*s.op);
      } else {
        out.null();
      }
      out.key("sid").value(s.sid);
      out.key("source");
      record_requested(out, s.requested);
      out.key("outcome");
      record_optional(out, s.outcome);
      out.end_object().end_object();
      return;
    case CommandFamily::Lifecycle:
      out.begin_object().key("Lifecycle").begin_object();
      out.key("kind").string(s.kind);
      out.key("session").value(s.session);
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
      out.key("source").value(s.source);
      out.key("sequence").value(s.sequence);
      out.key("activity");
      record_activity(out, s.activity);
      out.end_object().end_object();
      return;
  }
}

void write_json(Writer& out, const DispatchSummary& s) {
  out.begin_object();
  out.key("kind").string(name_of(s.kind));
  out.key("session").value(s.session);
  out.key("task").value(s.task);
  out.key("authorization_revision").value(s.authorization_revision);
  out.end_object();
}

void write_json(Writer& out, const EffectSummary& s) {
  out.begin_object();
  out.key("effect").value(s.effect);
  out.key("family").string(s.family);
  out.key("dispatch");
  write_json(out, s.dispatch);
  out.key("slot").string(s.slot == model::resources::EffectClass::Optional ? "Optional" : "Lifecycle");
  out.key("sid").value(s.sid);
  out.key("session").value(s.session);
  out.key("deadline").value(s.deadline);
  out.key("generation").value(s.generation);
  out.key("lease").value(s.lease);
  out.key("operation").value(s.operation);
  out.key("route_revision").value(s.route_revision);
  out.key("authority_epoch").value(s.authority_epoch);
  out.key("subscription").value(s.subscription);
  out.key("source");
  record_source(out, s.source);
  out.key("stop_epoch").value(s.stop_epoch);
  out.key("secure_epoch").value(s.secure_epoch);
  out.key("from_generation").value(s.from_generation);
  out.key("task").value(s.task);
  out.key("deadline_owner");
  record_owner(out, s.deadline_owner);
  out.key("due_at").value(s.due_at);
  out.key("quality_revision").value(s.quality_revision);
  out.end_object();
}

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
  out.key("replies").begin_array();
  for (const auto& [target, kind] : s.replies) {
    out.begin_array().value(target);
    write_json(out, kind);
    out.end_array();
  }
  out.end_array();
  out.key("receipts").begin_array();
  for (const auto& [target, kind] : s.receipts) {
    out.begin_array().value(target);
    write_json(out, kind);
    out.end_array();
  }
  out.end_array();
  out.key("catalog_deliveries").begin_array();
  for (const auto& [target, session] : s.catalog_deliveries) out.begin_array().value(target).value(session).end_array();
  out.end_array();
  out.key("disposition");
  if (s.fatal) {
    out.begin_object().key("Fatal");
    write_json(out, *s.fatal);
    out.end_object();
  } else {
    out.string(s.shutdown_requested ? "ShutdownRequested" : "Continue");
  }
  out.end_object();
}

void write_json(Writer& out, const PolicyEpochs& policy) {
  out.begin_object();
  out.key("stop").value(policy.stop);
  out.key("secure").value(policy.secure);
  out.key("authority").value(policy.authority);
  out.key("input_route").value(policy.input_route);
  out.end_object();
}

void write_json(Writer& out, const TurnCounts& c) {
  out.begin_object();
  out.key("sessions").number(c.sessions);
  out.key("streams").number(c.streams);
  out.key("optional_free").number(c.optional_free);
  out.key("lifecycle_free").number(c.lifecycle_free);
  out.key("result_cells_free").number(c.result_cells_free);
  out.key("result_cells_ready").number(c.result_cells_ready);
  out.key("session_slots_free").number(c.session_slots_free);
  out.key("secondary_permits_free").number(c.secondary_permits_free);
  out.key("deferred_session_commands").number(c.deferred_session_commands);
  out.key("single_flight").number(c.single_flight);
  out.key("owned_tasks").number(c.owned_tasks);
  out.end_object();
}

void write_json(Writer& out, const DecisionRecord& r) {
  out.begin_object();
  out.key("sequence").number(r.sequence);
  out.key("at").value(r.at);
  out.key("disposition");
  write_json(out, r.disposition);
  out.key("command");
  write_json(out, r.command);
  out.key("outcome");
  write_json(out, r.outcome);
  out.key("effects").begin_array();
  for (const auto& effect : r.effects) write_json(out, effect);
  out.end_array();
  out.key("settlements").begin_array();
  for (const auto& settlement : r.settlements) {
    out.begin_object();
    out.key("effect").value(settlement.effect);
    out.key("disposition").string(settlement.kind);
    out.end_object();
  }
  out.end_array();
  out.key("workspace_before").value(r.workspace_before);
  out.key("workspace_after").value(r.workspace_after);
  out.key("policy");
  write_json(out, r.policy);
  out.key("queue_delay");
  write_json(out, r.queue_delay);
  out.key("reduce");
  write_json(out, r.reduce);
  out.key("counts");
  write_json(out, r.counts);
  out.end_object();
}

std::string to_json(const DecisionRecord& record) {
  Writer out;
  write_json(out, record);
  return std::move(out).take();
}

}  // namespace tavric_host_control::journal
