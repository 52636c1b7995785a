// The dump's JSON form: the turn in service (its capability, position, reservations, retained decision and runtime
// commit).
#include "host-control/journal/dump/internal/json_sections.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tavric_host_control::journal::dump::internal {

namespace {

void dump_capability(Writer& out, const ServicingCapability& capability) {
  using K = ServicingCapability::Kind;
  switch (capability.kind) {
    case K::Ordinary: out.string("Ordinary"); return;
    case K::HarnessAdmission: out.string("HarnessAdmission"); return;
    case K::Shutdown: out.string("Shutdown"); return;
    case K::Admission:
      out.begin_object().key("Admission").begin_object();
      out.key("reserved");
      dump_reserved(out, capability.reserved);
      out.key("endpoint_open").boolean(capability.endpoint_open);
      out.end_object().end_object();
      return;
  }
}

void dump_displaced(Writer& out, const DisplacedNotificationSummary& n) {
  out.begin_object();
  out.key("source").value(n.source);
  out.key("sequence").value(n.sequence);
  out.key("episode").value(n.episode);
  out.key("binding");
  dump_binding(out, n.binding, BindingForm::Retained);
  out.key("event");
  dump_event(out, n.event);
  out.end_object();
}

// A position; an origin writes its displaced notification where a position
// writes its source.
void dump_position(Writer& out, PositionKind kind, ids::SessionId session, ids::EffectId effect,
                   ids::NotificationSourceId source, const std::optional<ids::ReadinessEpisodeId>& episode,
                   const std::optional<DisplacedNotificationSummary>* notification) {
  const auto name = dump_name(kind, kPositions);
  switch (kind) {
    case PositionKind::LocalHead:
    case PositionKind::InputAuthorityFact:
    case PositionKind::ShutdownSelfCommit: out.string(name); return;
    case PositionKind::SessionHead:
    case PositionKind::AdmissionHead:
    case PositionKind::TerminalCell:
      out.begin_object().key(name).begin_object().key("session").value(session).end_object().end_object();
      return;
    case PositionKind::CompletionCell:
      out.begin_object().key(name).begin_object().key("effect").value(effect).end_object().end_object();
      return;
    case PositionKind::ClaimedTerminal:
    case PositionKind::ClaimedReadiness:
    case PositionKind::Activity:
      out.begin_object().key(name).begin_object();
      if (notification != nullptr) {
        out.key("notification");
        dump_maybe(out, *notification, [&out](const auto& n) { dump_displaced(out, n); });
      } else {
        out.key("source").value(source);
        if (kind == PositionKind::ClaimedReadiness) out.key("episode").value(episode);
      }
      out.end_object().end_object();
      return;
  }
}

void dump_registration(Writer& out, const RetainedRegistrationSummary& r) {
  out.begin_object();
  out.key("class").string(dump_class(r.effect_class));
  out.key("slot").number(r.slot);
  out.key("cell").number(r.cell);
  out.end_object();
}

void dump_defect(Writer& out, const CapacityDefectSummary& d) {
  using K = CapacityDefectSummary::Kind;
  if (d.kind == K::ResultCellsInconsistent) {
    out.begin_object().key("Reserve").begin_object().key("ResultCellsInconsistent").begin_object();
    out.key("optional_fresh").number(d.optional_fresh);
    out.key("lifecycle_fresh").number(d.lifecycle_fresh);
    out.key("cells_free").number(d.cells_free);
    out.end_object().end_object().end_object();
    return;
  }
  out.begin_object().key("Reclaim");
  switch (d.kind) {
    case K::MissingOwner: out.string("MissingOwner"); break;
    case K::DuplicateSlot:
    case K::SlotNotHeld:
      out.begin_object().key(d.kind == K::DuplicateSlot ? "DuplicateSlot" : "SlotNotHeld").begin_object();
      out.key("class").string(dump_class(d.effect_class));
      out.key("slot").number(d.slot);
      out.end_object().end_object();
      break;
    case K::DuplicateCell:
    case K::CellNotHeld:
      out.begin_object().key(d.kind == K::DuplicateCell ? "DuplicateCell" : "CellNotHeld").begin_object();
      out.key("cell").number(d.cell);
      out.end_object().end_object();
      break;
    case K::ResultCellsInconsistent: break;
  }
  out.end_object();
}

void dump_settlement(Writer& out, const outcome::SettlementDisposition& disposition) {
  namespace s = outcome::settlement;
  std::visit(
      [&out](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, s::RebindChain>) {
          out.begin_object().key("RebindChain").begin_object().key("to").value(d.to).end_object().end_object();
        } else if constexpr (std::is_same_v<D, s::TransferChain>) {
          out.begin_object().key("TransferChain").begin_object().key("lease").value(d.lease).end_object().end_object();
        } else if constexpr (std::is_same_v<D, s::SessionJoined>) {
          out.begin_object().key("SessionJoined").begin_object().key("task").value(d.task).end_object().end_object();
        } else {
          out.string(journal::name_of(outcome::SettlementDisposition{d}));
        }
      },
      disposition);
}

void dump_directive(Writer& out, const effect::SupervisorDirective& directive) {
  namespace d = effect::directive;
  const auto one = [&out](std::string_view name, std::string_view key, std::uint64_t value) {
    out.begin_object().key(name).begin_object().key(key).number(value).end_object().end_object();
  };
  std::visit(
      [&one](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, d::CancelDeadline>) one("CancelDeadline", "deadline", v.deadline.value());
        if constexpr (std::is_same_v<V, d::ActivateSessionTask>) one("ActivateSessionTask", "task", v.task.value());
        if constexpr (std::is_same_v<V, d::StopSessionTask>) one("StopSessionTask", "task", v.task.value());
        if constexpr (std::is_same_v<V, d::ReleaseSessionSlot>) one("ReleaseSessionSlot", "slot", v.slot.slot);
        if constexpr (std::is_same_v<V, d::RemoveJoinedSession>) one("RemoveJoinedSession", "task", v.task.value());
        if constexpr (std::is_same_v<V, d::ReleaseChain>) one("NoteChainTerminal", "lease", v.lease.value());
      },
      directive);
}

void dump_runtime_commit(Writer& out, const RetainedRuntimeCommitSummary& commit) {
  namespace r = retained;
  std::visit(
      [&out](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, r::SettleAppliedLanes>) {
          out.begin_object().key("SettleAppliedLanes").begin_object();
          out.key("session").value(c.session);
          out.key("effect").value(c.effect);
          out.key("generation").value(c.generation);
          out.key("applied");
          dump_list(out, c.applied, [&out](const auto& lane) { dump_lane(out, lane); });
        } else if constexpr (std::is_same_v<C, r::TransitionSessionIngress>) {
          out.begin_object().key("TransitionSessionIngress").begin_object();
          out.key("task").value(c.task);
          out.key("to").string(dump_name(c.to, kFenceTags));
        } else if constexpr (std::is_same_v<C, r::AdvanceEgressAdmission>) {
          out.begin_object().key("AdvanceEgressAdmission").begin_object();
          out.key("session").value(c.session);
          out.key("snapshot").begin_object();
          out.key("grants");
          dump_list(out, c.snapshot.grants, [&out](const auto& lane) { dump_lane(out, lane); });
          out.key("withheld");
          dump_list(out, c.snapshot.withheld, [&out](ids::StreamId sid) { out.value(sid); });
          out.end_object();
        } else if constexpr (std::is_same_v<C, r::RetireRootLanes>) {
          out.begin_object().key("RetireRootLanes").begin_object();
          out.key("session").value(c.session);
          out.key("task").value(c.task);
        } else {
          out.begin_object().key("AdvanceInputAdmission").begin_object();
          out.key("snapshot").begin_object();
          out.key("revision").value(c.snapshot.revision);
          out.key("authority_epoch").value(c.snapshot.authority_epoch);
          out.key("controller").value(c.snapshot.controller);
          out.key("aimable");
          dump_list(out, c.snapshot.aimable, [&out](const auto& pair) { dump_pair(out, pair); });
          out.end_object();
        }
        out.end_object().end_object();
      },
      commit);
}

void dump_decision(Writer& out, const RetainedDecisionProjection& d) {
  out.begin_object();
  out.key("replies");
  dump_list(out, d.replies, [&out](const auto& reply) {
    out.begin_array().value(reply.first);
    write_json(out, reply.second);
    out.end_array();
  });
  out.key("internal_receipts");
  dump_list(out, d.internal_receipts, [&out](const auto& receipt) {
    out.begin_array().value(receipt.first);
    write_json(out, receipt.second);
    out.end_array();
  });
  out.key("catalog_deliveries");
  dump_list(out, d.catalog_deliveries, [&out](const auto& delivery) {
    out.begin_array().value(delivery.first).value(delivery.second).end_array();
  });
  out.key("effects");
  dump_list(out, d.effects, [&out](const RetainedEffectSummary& e) {
    out.begin_object();
    out.key("effect").value(e.effect);
    out.key("binding");
    dump_failure_binding(out, e.binding);
    out.key("registration");
    dump_registration(out, e.registration);
    out.end_object();
  });
  out.key("settlements");
  dump_list(out, d.settlements, [&out](const RetainedSettlementSummary& s) {
    out.begin_object();
    out.key("effect").value(s.effect);
    out.key("disposition");
    dump_settlement(out, s.disposition);
    out.end_object();
  });
  out.key("directives");
  dump_list(out, d.directives, [&out](const auto& directive) { dump_directive(out, directive); });
  out.key("closed_episodes");
  dump_list(out, d.closed_episodes, [&out](ids::ReadinessEpisodeId episode) { out.value(episode); });
  out.key("runtime_commits");
  dump_list(out, d.runtime_commits, [&out](const auto& commit) { dump_runtime_commit(out, commit); });
  out.key("publications").number(d.publications);
  out.key("diagnostics").number(d.diagnostics);
  out.key("disposition");
  if (d.fatal) {
    out.begin_object().key("Fatal");
    write_json(out, *d.fatal);
    out.end_object();
  } else {
    out.string(d.shutdown_requested ? "ShutdownRequested" : "Continue");
  }
  out.end_object();
}

void dump_expect(Writer& out, const FormationExpect& e) {
  if (e.receipt) {
    out.begin_object().key("Receipt").begin_object();
    out.key("catalog").boolean(e.catalog);
    out.key("session").value(e.session);
  } else {
    out.begin_object().key("Reply").begin_object();
    out.key("op");
    dump_text(out, e.op);
    out.key("session").value(e.session);
    out.key("class").string(dump_name(e.reply_class, kReplyClasses));
  }
  out.end_object().end_object();
}

}  // namespace

void dump_reserved(Writer& out, const ReservedAdmissionSummary& reserved) {
  out.begin_object();
  out.key("session").value(reserved.session);
  out.key("task").value(reserved.task);
  out.key("reply").value(reserved.reply);
  out.end_object();
}

void dump_failure_binding(Writer& out, const effect::EffectFailureBinding& binding) {
  namespace b = effect::binding;
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, b::Catalog>) {
          out.begin_object().key("Catalog").begin_object();
          out.key("operation").value(v.operation);
          out.key("session").value(v.session);
        } else if constexpr (std::is_same_v<V, b::ChainStart>) {
          out.begin_object().key("ChainStart").begin_object();
          out.key("sid").value(v.sid);
          out.key("generation").value(v.generation);
          out.key("operation").value(v.operation);
          out.key("stop_epoch").value(v.stop_epoch);
          out.key("secure_epoch").value(v.secure_epoch);
        } else if constexpr (std::is_same_v<V, b::ChainRetarget>) {
          out.begin_object().key("ChainRetarget").begin_object();
          out.key("sid").value(v.sid);
          out.key("lease").value(v.lease);
          out.key("from_generation").value(v.from_generation);
          out.key("to_generation").value(v.to_generation);
          out.key("operation").value(v.operation);
          out.key("stop_epoch").value(v.stop_epoch);
          out.key("secure_epoch").value(v.secure_epoch);
        } else if constexpr (std::is_same_v<V, b::ChainStop>) {
          out.begin_object().key("ChainStop").begin_object();
          out.key("sid").value(v.sid);
          out.key("lease").value(v.lease);
        } else if constexpr (std::is_same_v<V, b::Egress>) {
          out.begin_object().key("Egress").begin_object();
          out.key("session").value(v.session);
          out.key("task").value(v.task);
          out.key("generation").value(v.generation);
        } else if constexpr (std::is_same_v<V, b::InputRoutes>) {
          out.begin_object().key("InputRoutes").begin_object();
          out.key("revision").value(v.revision);
          out.key("authority_epoch").value(v.authority_epoch);
          out.key("transfer").value(v.transfer);
        } else if constexpr (std::is_same_v<V, b::InputRetire>) {
          out.begin_object().key("InputRetire").begin_object();
          out.key("sid").value(v.sid);
          out.key("generation").value(v.generation);
          out.key("authority_epoch").value(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::Neutralize>) {
          out.begin_object().key("Neutralize").begin_object();
          out.key("session").value(v.session);
          out.key("transfer").value(v.transfer);
          out.key("authority_epoch").value(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::Recover>) {
          out.begin_object().key("Recover").begin_object();
          out.key("authority_epoch").value(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::Quality>) {
          out.begin_object().key("Quality").begin_object();
          out.key("session").value(v.session);
          out.key("revision").value(v.revision);
          out.key("authority_epoch").value(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::SecureEpoch>) {
          out.begin_object().key("SecureEpoch").begin_object();
          out.key("sid").value(v.sid);
          out.key("generation").value(v.generation);
          out.key("lease").value(v.lease);
          out.key("secure_epoch").value(v.secure_epoch);
        } else if constexpr (std::is_same_v<V, b::Keyframe>) {
          out.begin_object().key("Keyframe").begin_object();
          out.key("sid").value(v.sid);
          out.key("generation").value(v.generation);
          out.key("lease").value(v.lease);
          out.key("secure_epoch").value(v.secure_epoch);
          out.key("episode").value(v.episode);
        } else {
          out.begin_object().key("Deadline").begin_object();
          out.key("deadline").value(v.deadline);
          out.key("owner").raw(effect::to_json(v.owner));
        }
        out.end_object().end_object();
      },
      binding);
}

void dump_servicing(Writer& out, const ServicingCapacityProjection& s) {
  out.begin_object();
  out.key("phase").string(name_of(s.phase));
  out.key("capability");
  dump_capability(out, s.capability);
  out.key("position");
  dump_position(out, s.position.kind, s.position.session, s.position.effect, s.position.source, s.position.episode,
                nullptr);
  out.key("call");
  dump_maybe(out, s.call, [&out](ReducerCallTag tag) {
    static constexpr std::array<std::string_view, 3> kCalls = {"Ready", "Returned", "InProgress"};
    out.string(dump_name(tag, kCalls));
  });
  out.key("slot_return");
  dump_maybe(out, s.slot_return, [&out](const SlotReturnDefectSummary& r) {
    static constexpr std::array<std::string_view, 3> kAnswers = {"NotHeld", "AlreadyReturned", "Returned"};
    out.begin_object();
    out.key("slot").number(r.slot);
    out.key("answer").string(dump_name(r.answer, kAnswers));
    out.key("retained").boolean(r.retained);
    out.end_object();
  });
  out.key("retained_classification");
  dump_maybe(out, s.retained_classification, [&out](const RetainedClassification& c) {
    out.begin_object();
    out.key("arm").string(c.arm);
    out.key("slots");
    dump_slots(out, c.slots);
    out.key("egress_growth");
    dump_list(out, c.egress_growth,
              [&out](const auto& g) { out.begin_array().value(g.first).value(g.second).end_array(); });
    out.end_object();
  });
  out.key("claimed").boolean(s.claimed);
  out.key("defect");
  dump_maybe(out, s.defect, [&out](const CapacityDefectSummary& d) { dump_defect(out, d); });
  out.key("retained_optional").number(s.retained_optional);
  out.key("retained_lifecycle").number(s.retained_lifecycle);
  out.key("envelope");
  dump_maybe(out, s.envelope, [&out](const CommandSummary& c) { write_json(out, c); });
  out.key("refused_request");
  dump_maybe(out, s.refused_request, [&out](const effect::EffectSlotRequest& r) { dump_slots(out, r); });
  out.key("origin");
  dump_maybe(out, s.origin, [&out](const ReserveOrigin& o) {
    dump_position(out, o.kind, o.session, o.effect, {}, std::nullopt, &o.notification);
  });
  out.key("sequence");
  dump_maybe(out, s.sequence, [&out](std::uint64_t sequence) { out.number(sequence); });
  out.key("reduce");
  dump_maybe(out, s.reduce, [&out](const Measured& m) { write_json(out, m); });
  out.key("retained");
  dump_list(out, s.retained, [&out](const auto& r) { dump_registration(out, r); });
  out.key("owners");
  dump_list(out, s.owners, [&out](const ServicingOwnerSummary& o) {
    out.begin_object();
    out.key("target");
    dump_target(out, o.target);
    out.key("formed").boolean(o.formed);
    out.end_object();
  });
  out.key("formation");
  dump_maybe(out, s.formation, [&out](const ServicingFormationSummary& f) {
    out.begin_object();
    out.key("target");
    dump_target(out, f.target);
    out.key("servicing_owned").boolean(f.servicing_owned);
    out.key("expect");
    dump_expect(out, f.expect);
    out.end_object();
  });
  out.key("state_check");
  dump_maybe(out, s.state_check, [&out](const auto& violations) {
    dump_list(out, violations, [&out](const RecordedViolation& v) { write_json(out, v); });
  });
  out.key("decision");
  dump_maybe(out, s.decision, [&out](const RetainedDecisionProjection& d) { dump_decision(out, d); });
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
