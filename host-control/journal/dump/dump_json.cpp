// The dump document's JSON form, member by member in the document's order.
#include <array>
#include <string>
#include <type_traits>

#include "host-control/journal/dump/dump.h"

namespace tavric_host_control::journal::dump {

namespace {

using json::Writer;

template <typename E, std::size_t N>
std::string_view dump_name(E value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

template <typename T, typename F>
void dump_list(Writer& out, const std::vector<T>& values, F write) {
  out.begin_array();
  for (const auto& value : values) write(value);
  out.end_array();
}

template <typename T, typename F>
void dump_maybe(Writer& out, const std::optional<T>& value, F write) {
  if (value) {
    write(*value);
  } else {
    out.null();
  }
}

void dump_text(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void dump_target(Writer& out, const OutcomeTargetKind& target) {
  if (target) {
    write_json(out, *target);
  } else {
    out.string("None");
  }
}

constexpr std::array<std::string_view, 10> kPositions = {
    "SessionHead",    "LocalHead",          "InputAuthorityFact", "AdmissionHead",    "TerminalCell",
    "CompletionCell", "ShutdownSelfCommit", "ClaimedTerminal",    "ClaimedReadiness", "Activity"};
constexpr std::array<std::string_view, 3> kFenceTags = {"Pending", "Open", "Revoked"};
constexpr std::array<std::string_view, 2> kReadyMarks = {"Joined", "Died"};
constexpr std::array<std::string_view, 5> kReplyClasses = {"Stop", "Workspace", "Subscription", "Admission", "Stream"};
constexpr std::array<std::string_view, 2> kOrigins = {"CallerSupplied", "Runtime"};
constexpr std::array<std::string_view, 4> kQuarantineCauses = {"PhysicalResultUnknown", "NeutralizationFailed",
                                                               "RetirementFailed", "WorkerFailed"};

std::string_view dump_class(model::resources::EffectClass effect_class) {
  return effect_class == model::resources::EffectClass::Optional ? "Optional" : "Lifecycle";
}

void dump_ready(Writer& out, const std::optional<TaskReadyMark>& mark) {
  dump_maybe(out, mark, [&out](TaskReadyMark m) { out.string(dump_name(m, kReadyMarks)); });
}

void dump_slots(Writer& out, const effect::EffectSlotRequest& slots) {
  out.begin_object();
  out.key("optional").number(slots.optional);
  out.key("lifecycle").number(slots.lifecycle);
  out.end_object();
}

void dump_lane(Writer& out, const AppliedLaneSummary& lane) {
  out.begin_array().id(lane.sid).id(lane.generation).id(lane.lane_epoch).end_array();
}

void dump_pair(Writer& out, const StreamGeneration& pair) {
  out.begin_array().id(pair.first).id(pair.second).end_array();
}

// ---- halt ------------------------------------------------------------------------------------

void dump_halt(Writer& out, const HaltSummary& halt) {
  if (halt.shutdown) {
    out.string("Shutdown");
    return;
  }
  out.begin_variant("Fatal");
  switch (halt.cause) {
    case HaltCause::Disposition:
      out.begin_variant("Disposition");
      write_json(out, halt.reason);
      out.end_object();
      break;
    case HaltCause::ClockRegression:
      out.begin_variant("ClockRegression").begin_object();
      out.key("last").number(halt.last);
      out.key("observed").number(halt.observed);
      out.end_object().end_object();
      break;
    case HaltCause::LifecycleReserveExhausted: out.string("LifecycleReserveExhausted"); break;
    case HaltCause::RuntimeIdentityExhausted:
      out.begin_variant("RuntimeIdentityExhausted").string(halt.identity).end_object();
      break;
    case HaltCause::TrustedIngressDefect: out.string("TrustedIngressDefect"); break;
    case HaltCause::NotificationTerminalUnplaceable: out.string("NotificationTerminalUnplaceable"); break;
  }
  out.end_object();
}

// ---- bindings and events ---------------------------------------------------------------------

enum class BindingForm : std::uint8_t { Retained, Source, Mailbox };

// The three forms differ only in what an egress lane and a session task keep.
void dump_binding(Writer& out, const notification::NotificationBinding& binding, BindingForm form) {
  std::visit(
      [&out, form](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, notification::ChainBinding>) {
          out.begin_variant("Chain").begin_object();
          out.key("sid").id(b.sid);
          out.key("generation").id(b.generation);
          out.key("lease").id(b.lease);
        } else if constexpr (std::is_same_v<B, notification::TransportBinding>) {
          out.begin_variant("Transport").begin_object();
          out.key("session").id(b.session);
        } else if constexpr (std::is_same_v<B, notification::EgressLaneBinding>) {
          out.begin_variant("EgressLane").begin_object();
          out.key("session").id(b.session);
          out.key("sid").id(b.sid);
          if (form != BindingForm::Source) {
            out.key("generation").id(b.generation);
            out.key(form == BindingForm::Mailbox ? "epoch" : "lane_epoch").id(b.lane_epoch);
          }
        } else {
          out.begin_variant("SessionTask").begin_object();
          out.key("session").id(b.session);
          if (form != BindingForm::Source) out.key("task").id(b.task);
        }
        out.end_object().end_object();
      },
      binding);
}

void dump_event(Writer& out, const notification::BackendNotification& event) {
  namespace n = notification;
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, n::ChainPauseStateChanged>) {
          out.begin_variant("ChainPauseStateChanged").begin_object();
          out.key("activity").raw(e.activity.to_json());
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainKeyframeObserved>) {
          out.begin_variant("ChainKeyframeObserved").begin_object();
          out.key("provenance").id(e.provenance);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainPausedProducing>) {
          out.begin_variant("ChainPausedProducing").begin_object();
          out.key("secure_epoch").id(e.secure_epoch);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::PrimarySourceRegistered>) {
          out.begin_variant("PrimarySourceRegistered").begin_object();
          out.key("actual");
          write_json(out, e.actual);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainTerminated>) {
          using K = model::stream::FailureReason::Kind;
          const auto kind = e.reason.kind == K::AutomaticDisplayRemoved ? K::CaptureFailed : e.reason.kind;
          out.begin_variant("ChainTerminated").begin_object();
          out.key("kind").string(model::stream::name_of(kind));
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::EgressLaneTerminated>) {
          out.begin_variant("EgressLaneTerminated").begin_object();
          out.key("kind").string(model::stream::name_of(e.reason.kind));
          out.end_object().end_object();
        } else {
          out.string(n::kind_name(n::BackendNotification{e}));
        }
      },
      event);
}

// ---- the turn in service ------------------------------------------------------------------------

void dump_reserved(Writer& out, const ReservedAdmissionSummary& reserved) {
  out.begin_object();
  out.key("session").id(reserved.session);
  out.key("task").id(reserved.task);
  out.key("reply").id(reserved.reply);
  out.end_object();
}

void dump_capability(Writer& out, const ServicingCapability& capability) {
  using K = ServicingCapability::Kind;
  switch (capability.kind) {
    case K::Ordinary: out.string("Ordinary"); return;
    case K::HarnessAdmission: out.string("HarnessAdmission"); return;
    case K::Shutdown: out.string("Shutdown"); return;
    case K::Admission:
      out.begin_variant("Admission").begin_object();
      out.key("reserved");
      dump_reserved(out, capability.reserved);
      out.key("endpoint_open").boolean(capability.endpoint_open);
      out.end_object().end_object();
      return;
  }
}

void dump_displaced(Writer& out, const DisplacedNotificationSummary& n) {
  out.begin_object();
  out.key("source").id(n.source);
  out.key("sequence").id(n.sequence);
  out.key("episode").id(n.episode);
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
      out.begin_variant(name).begin_object().key("session").id(session).end_object().end_object();
      return;
    case PositionKind::CompletionCell:
      out.begin_variant(name).begin_object().key("effect").id(effect).end_object().end_object();
      return;
    case PositionKind::ClaimedTerminal:
    case PositionKind::ClaimedReadiness:
    case PositionKind::Activity:
      out.begin_variant(name).begin_object();
      if (notification != nullptr) {
        out.key("notification");
        dump_maybe(out, *notification, [&out](const auto& n) { dump_displaced(out, n); });
      } else {
        out.key("source").id(source);
        if (kind == PositionKind::ClaimedReadiness) out.key("episode").id(episode);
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
    out.begin_variant("Reserve").begin_variant("ResultCellsInconsistent").begin_object();
    out.key("optional_fresh").number(d.optional_fresh);
    out.key("lifecycle_fresh").number(d.lifecycle_fresh);
    out.key("cells_free").number(d.cells_free);
    out.end_object().end_object().end_object();
    return;
  }
  out.begin_variant("Reclaim");
  switch (d.kind) {
    case K::MissingOwner: out.string("MissingOwner"); break;
    case K::DuplicateSlot:
    case K::SlotNotHeld:
      out.begin_variant(d.kind == K::DuplicateSlot ? "DuplicateSlot" : "SlotNotHeld").begin_object();
      out.key("class").string(dump_class(d.effect_class));
      out.key("slot").number(d.slot);
      out.end_object().end_object();
      break;
    case K::DuplicateCell:
    case K::CellNotHeld:
      out.begin_variant(d.kind == K::DuplicateCell ? "DuplicateCell" : "CellNotHeld").begin_object();
      out.key("cell").number(d.cell);
      out.end_object().end_object();
      break;
    case K::ResultCellsInconsistent: break;
  }
  out.end_object();
}

void dump_failure_binding(Writer& out, const effect::EffectFailureBinding& binding) {
  namespace b = effect::binding;
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, b::Catalog>) {
          out.begin_variant("Catalog").begin_object();
          out.key("operation").id(v.operation);
          out.key("session").id(v.session);
        } else if constexpr (std::is_same_v<V, b::ChainStart>) {
          out.begin_variant("ChainStart").begin_object();
          out.key("sid").id(v.sid);
          out.key("generation").id(v.generation);
          out.key("operation").id(v.operation);
          out.key("stop_epoch").id(v.stop_epoch);
          out.key("secure_epoch").id(v.secure_epoch);
        } else if constexpr (std::is_same_v<V, b::ChainRetarget>) {
          out.begin_variant("ChainRetarget").begin_object();
          out.key("sid").id(v.sid);
          out.key("lease").id(v.lease);
          out.key("from_generation").id(v.from_generation);
          out.key("to_generation").id(v.to_generation);
          out.key("operation").id(v.operation);
          out.key("stop_epoch").id(v.stop_epoch);
          out.key("secure_epoch").id(v.secure_epoch);
        } else if constexpr (std::is_same_v<V, b::ChainStop>) {
          out.begin_variant("ChainStop").begin_object();
          out.key("sid").id(v.sid);
          out.key("lease").id(v.lease);
        } else if constexpr (std::is_same_v<V, b::Egress>) {
          out.begin_variant("Egress").begin_object();
          out.key("session").id(v.session);
          out.key("task").id(v.task);
          out.key("generation").id(v.generation);
        } else if constexpr (std::is_same_v<V, b::InputRoutes>) {
          out.begin_variant("InputRoutes").begin_object();
          out.key("revision").id(v.revision);
          out.key("authority_epoch").id(v.authority_epoch);
          out.key("transfer").id(v.transfer);
        } else if constexpr (std::is_same_v<V, b::InputRetire>) {
          out.begin_variant("InputRetire").begin_object();
          out.key("sid").id(v.sid);
          out.key("generation").id(v.generation);
          out.key("authority_epoch").id(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::Neutralize>) {
          out.begin_variant("Neutralize").begin_object();
          out.key("session").id(v.session);
          out.key("transfer").id(v.transfer);
          out.key("authority_epoch").id(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::Recover>) {
          out.begin_variant("Recover").begin_object();
          out.key("authority_epoch").id(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::Quality>) {
          out.begin_variant("Quality").begin_object();
          out.key("session").id(v.session);
          out.key("revision").id(v.revision);
          out.key("authority_epoch").id(v.authority_epoch);
        } else if constexpr (std::is_same_v<V, b::SecureEpoch>) {
          out.begin_variant("SecureEpoch").begin_object();
          out.key("sid").id(v.sid);
          out.key("generation").id(v.generation);
          out.key("lease").id(v.lease);
          out.key("secure_epoch").id(v.secure_epoch);
        } else if constexpr (std::is_same_v<V, b::Keyframe>) {
          out.begin_variant("Keyframe").begin_object();
          out.key("sid").id(v.sid);
          out.key("generation").id(v.generation);
          out.key("lease").id(v.lease);
          out.key("secure_epoch").id(v.secure_epoch);
          out.key("episode").id(v.episode);
        } else {
          out.begin_variant("Deadline").begin_object();
          out.key("deadline").id(v.deadline);
          out.key("owner").raw(effect::to_json(v.owner));
        }
        out.end_object().end_object();
      },
      binding);
}

void dump_settlement(Writer& out, const outcome::SettlementDisposition& disposition) {
  namespace s = outcome::settlement;
  std::visit(
      [&out](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, s::RebindChain>) {
          out.begin_variant("RebindChain").begin_object().key("to").id(d.to).end_object().end_object();
        } else if constexpr (std::is_same_v<D, s::TransferChain>) {
          out.begin_variant("TransferChain").begin_object().key("lease").id(d.lease).end_object().end_object();
        } else if constexpr (std::is_same_v<D, s::SessionJoined>) {
          out.begin_variant("SessionJoined").begin_object().key("task").id(d.task).end_object().end_object();
        } else {
          out.string(journal::name_of(outcome::SettlementDisposition{d}));
        }
      },
      disposition);
}

void dump_directive(Writer& out, const effect::SupervisorDirective& directive) {
  namespace d = effect::directive;
  const auto one = [&out](std::string_view name, std::string_view key, std::uint64_t value) {
    out.begin_variant(name).begin_object().key(key).number(value).end_object().end_object();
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
          out.begin_variant("SettleAppliedLanes").begin_object();
          out.key("session").id(c.session);
          out.key("effect").id(c.effect);
          out.key("generation").id(c.generation);
          out.key("applied");
          dump_list(out, c.applied, [&out](const auto& lane) { dump_lane(out, lane); });
        } else if constexpr (std::is_same_v<C, r::TransitionSessionIngress>) {
          out.begin_variant("TransitionSessionIngress").begin_object();
          out.key("task").id(c.task);
          out.key("to").string(dump_name(c.to, kFenceTags));
        } else if constexpr (std::is_same_v<C, r::AdvanceEgressAdmission>) {
          out.begin_variant("AdvanceEgressAdmission").begin_object();
          out.key("session").id(c.session);
          out.key("snapshot").begin_object();
          out.key("grants");
          dump_list(out, c.snapshot.grants, [&out](const auto& lane) { dump_lane(out, lane); });
          out.key("withheld");
          dump_list(out, c.snapshot.withheld, [&out](ids::StreamId sid) { out.id(sid); });
          out.end_object();
        } else if constexpr (std::is_same_v<C, r::RetireRootLanes>) {
          out.begin_variant("RetireRootLanes").begin_object();
          out.key("session").id(c.session);
          out.key("task").id(c.task);
        } else {
          out.begin_variant("AdvanceInputAdmission").begin_object();
          out.key("snapshot").begin_object();
          out.key("revision").id(c.snapshot.revision);
          out.key("authority_epoch").id(c.snapshot.authority_epoch);
          out.key("controller").id(c.snapshot.controller);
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
    out.begin_array().id(reply.first);
    write_json(out, reply.second);
    out.end_array();
  });
  out.key("internal_receipts");
  dump_list(out, d.internal_receipts, [&out](const auto& receipt) {
    out.begin_array().id(receipt.first);
    write_json(out, receipt.second);
    out.end_array();
  });
  out.key("catalog_deliveries");
  dump_list(out, d.catalog_deliveries,
            [&out](const auto& delivery) { out.begin_array().id(delivery.first).id(delivery.second).end_array(); });
  out.key("effects");
  dump_list(out, d.effects, [&out](const RetainedEffectSummary& e) {
    out.begin_object();
    out.key("effect").id(e.effect);
    out.key("binding");
    dump_failure_binding(out, e.binding);
    out.key("registration");
    dump_registration(out, e.registration);
    out.end_object();
  });
  out.key("settlements");
  dump_list(out, d.settlements, [&out](const RetainedSettlementSummary& s) {
    out.begin_object();
    out.key("effect").id(s.effect);
    out.key("disposition");
    dump_settlement(out, s.disposition);
    out.end_object();
  });
  out.key("directives");
  dump_list(out, d.directives, [&out](const auto& directive) { dump_directive(out, directive); });
  out.key("closed_episodes");
  dump_list(out, d.closed_episodes, [&out](ids::ReadinessEpisodeId episode) { out.id(episode); });
  out.key("runtime_commits");
  dump_list(out, d.runtime_commits, [&out](const auto& commit) { dump_runtime_commit(out, commit); });
  out.key("publications").number(d.publications);
  out.key("diagnostics").number(d.diagnostics);
  out.key("disposition");
  if (d.fatal) {
    out.begin_variant("Fatal");
    write_json(out, *d.fatal);
    out.end_object();
  } else {
    out.string(d.shutdown_requested ? "ShutdownRequested" : "Continue");
  }
  out.end_object();
}

void dump_expect(Writer& out, const FormationExpect& e) {
  if (e.receipt) {
    out.begin_variant("Receipt").begin_object();
    out.key("catalog").boolean(e.catalog);
    out.key("session").id(e.session);
  } else {
    out.begin_variant("Reply").begin_object();
    out.key("op");
    dump_text(out, e.op);
    out.key("session").id(e.session);
    out.key("class").string(dump_name(e.reply_class, kReplyClasses));
  }
  out.end_object().end_object();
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
    dump_list(out, c.egress_growth, [&out](const auto& g) { out.begin_array().id(g.first).id(g.second).end_array(); });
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

// ---- activations, release, seal ------------------------------------------------------------------

void dump_activation(Writer& out, const ActivationPositionSummary& a) {
  static constexpr std::array<std::string_view, 7> kActivationPositions = {
      "Pending", "Runnable", "Servicing", "Staged", "Fatal", "PendingActivation", "Undelivered"};
  out.begin_object();
  out.key("position");
  if (a.position.kind == ActivationPosition::Kind::Servicing) {
    out.begin_variant("Servicing").string(name_of(a.position.phase)).end_object();
  } else {
    out.string(dump_name(a.position.kind, kActivationPositions));
  }
  out.key("reserved");
  dump_reserved(out, a.reserved);
  out.key("endpoint_open").boolean(a.endpoint_open);
  out.key("envelope_retained").boolean(a.envelope_retained);
  out.end_object();
}

void dump_releasing(Writer& out, const ReleasingTurnProjection& r) {
  static constexpr std::array<std::string_view, 4> kReleasePhases = {"Held", "Dispatching", "OutputsReleased",
                                                                     "RetirementPending"};
  static constexpr std::array<std::string_view, 4> kPreparations = {"Exhausted", "NotRequired", "SecureResume",
                                                                    "Chain"};
  out.begin_object();
  out.key("phase").string(dump_name(r.phase, kReleasePhases));
  out.key("pending");
  dump_list(out, r.pending, [&out](const PendingDispatchSummary& p) {
    out.begin_object();
    out.key("effect").id(p.effect);
    out.key("custody_started_at").number(p.custody_started_at);
    out.key("preparation");
    dump_maybe(out, p.preparation, [&out](PreparationClassTag tag) { out.string(dump_name(tag, kPreparations)); });
    out.key("lane_sinks").number(p.lane_sinks);
    out.end_object();
  });
  out.key("retirement_replies").number(r.retirement_replies);
  out.key("retirement_receipts").number(r.retirement_receipts);
  out.key("retirement_deadlines").number(r.retirement_deadlines);
  out.key("retirement_effects").number(r.retirement_effects);
  out.end_object();
}

void dump_unexpected(Writer& out, const UnexpectedSealProjection& u) {
  out.begin_object();
  out.key("raw_admissions").number(u.raw_admissions);
  out.key("session_commands").number(u.session_commands);
  out.key("policy").number(u.policy);
  out.key("observe_dropped").number(u.observe_dropped);
  out.key("sealed_activations").number(u.sealed_activations);
  out.key("signalled_input_recovery_commits").number(u.signalled_input_recovery_commits);
  out.key("signalled_effects").number(u.signalled_effects);
  out.key("signalled_chain_workers").number(u.signalled_chain_workers);
  out.key("signalled_deadlines").number(u.signalled_deadlines);
  out.key("signalled_session_tasks").number(u.signalled_session_tasks);
  out.key("poisoned_doors");
  dump_list(out, u.poisoned_doors, [&out](const std::string& door) { out.string(door); });
  out.end_object();
}

// ---- sessions, streams, effects, sources ------------------------------------------------------------

void dump_session(Writer& out, const SessionProjection& s) {
  static constexpr std::array<std::string_view, 3> kSessionPhases = {"Activating", "Live", "Terminating"};
  out.begin_object();
  out.key("session").id(s.session);
  out.key("effective_max_streams").number(s.effective_max_streams);
  out.key("phase").string(dump_name(s.phase, kSessionPhases));
  out.key("visible").boolean(s.visible);
  out.key("pending_subscription");
  dump_maybe(out, s.pending_subscription, [&out](const PendingSubscriptionProjection& p) {
    out.begin_object();
    out.key("generation").id(p.generation);
    out.key("deadline").id(p.deadline);
    out.key("outcome").id(p.outcome);
    out.end_object();
  });
  out.key("in_flight_reconcile").id(s.in_flight_reconcile);
  out.key("dirty_delivery").boolean(s.dirty_delivery);
  out.key("ingress_fence");
  dump_maybe(out, s.ingress_fence, [&out](IngressFenceTag tag) { out.string(dump_name(tag, kFenceTags)); });
  out.end_object();
}

void dump_stream(Writer& out, const StreamProjection& s) {
  out.begin_object();
  out.key("sid").id(s.sid);
  out.key("generation").id(s.generation);
  out.key("owner").id(s.owner);
  out.key("phase").string(s.phase);
  out.key("source");
  write_json(out, s.source);
  out.key("operation").id(s.operation);
  out.end_object();
}

void dump_effect(Writer& out, const EffectCustody& e, const Measured& age) {
  static constexpr std::array<std::string_view, 4> kCommits = {"Closed", "Pending", "Stale", "Accepted"};
  out.begin_array().begin_object();
  out.key("input_recovery_commit");
  dump_maybe(out, e.input_recovery_commit,
             [&out](InputRecoveryCommitSummary commit) { out.string(dump_name(commit, kCommits)); });
  out.key("effect").id(e.effect);
  out.key("kind").string(e.kind);
  out.key("dispatch");
  write_json(out, e.dispatch);
  out.key("binding");
  dump_failure_binding(out, e.binding);
  out.key("state").string(e.state);
  out.key("slot");
  dump_maybe(out, e.slot, [&out](model::resources::EffectClass effect_class) {
    out.string(effect_class == model::resources::EffectClass::Optional ? "optional" : "lifecycle");
  });
  out.key("result_ready").boolean(e.result_ready);
  out.key("ready");
  dump_ready(out, e.ready);
  out.key("worker_ready");
  dump_ready(out, e.worker_ready);
  out.key("custody_started_at").id(e.custody_started_at);
  out.end_object();
  write_json(out, age);
  out.end_array();
}

void dump_claim(Writer& out, const std::optional<ClaimProjection>& claim) {
  dump_maybe(out, claim, [&out](const ClaimProjection& c) {
    out.begin_object();
    out.key("episode").id(c.episode);
    out.key("cancelled").boolean(c.cancelled);
    out.key("committing").boolean(c.committing);
    out.end_object();
  });
}

void dump_mailbox(Writer& out, const MailboxProjection& m) {
  out.begin_object();
  out.key("source").id(m.source);
  out.key("binding");
  dump_maybe(out, m.binding, [&out](const auto& b) { dump_binding(out, b, BindingForm::Mailbox); });
  out.key("bound");
  dump_maybe(out, m.bound, [&out](const notification::ChainBinding& b) {
    out.begin_array().id(b.sid).id(b.generation).id(b.lease).end_array();
  });
  out.key("last_sequence").id(m.last_sequence);
  out.key("armed");
  dump_maybe(out, m.armed, [&out](const ArmedEpisode& a) {
    out.begin_object();
    out.key("episode").id(a.episode);
    out.key("qualify");
    switch (a.qualify) {
      case ArmedEpisode::Qualify::Keyframe:
        out.begin_variant("Keyframe").begin_object().key("provenance").id(a.provenance).end_object().end_object();
        break;
      case ArmedEpisode::Qualify::Producing: out.string("Producing"); break;
      case ArmedEpisode::Qualify::PrimaryRegistration: out.string("PrimaryRegistration"); break;
    }
    out.end_object();
  });
  out.key("closed").boolean(m.closed);
  out.key("terminated").boolean(m.terminated);
  out.key("terminal_present").boolean(m.terminal_present);
  out.key("activity_present").boolean(m.activity_present);
  out.key("readiness_present").boolean(m.readiness_present);
  out.key("readiness_claim");
  dump_claim(out, m.readiness_claim);
  out.key("terminal_claim");
  dump_claim(out, m.terminal_claim);
  out.key("observer_loss_owed").boolean(m.observer_loss_owed);
  out.end_object();
}

void dump_owed(Writer& out, const std::vector<OwedTerminal>& owed) {
  static constexpr std::array<std::string_view, 4> kOwed = {"SessionTaskExited", "NotificationSourceLost",
                                                            "EgressObserverLost", "TransportObserverLost"};
  dump_list(out, owed, [&out](const OwedTerminal& o) {
    out.begin_object();
    out.key("source").id(o.source);
    out.key("binding");
    dump_maybe(out, o.binding, [&out](const auto& b) { dump_binding(out, b, BindingForm::Mailbox); });
    out.key("event");
    if (o.event == OwedTerminal::Kind::Other) {
      out.begin_variant("Other").string(o.other).end_object();
    } else {
      out.string(dump_name(o.event, kOwed));
    }
    out.end_object();
  });
}

void dump_held(Writer& out, const HeldTerminalCause& h) {
  out.begin_object();
  out.key("session").id(h.session);
  out.key("cause");
  if (const auto* revoked = std::get_if<AuthorizationRevoked>(&h.cause)) {
    out.begin_variant("AuthorizationRevoked").begin_object();
    out.key("incarnation").id(revoked->incarnation);
    out.key("expected_revision").id(revoked->expected_revision);
    out.key("next_revision").id(revoked->next_revision);
    out.key("reason").raw(model::session::to_json(revoked->reason));
    out.end_object().end_object();
  } else {
    out.begin_variant("Ended").raw(std::get<model::session::SessionEndCause>(h.cause).to_json()).end_object();
  }
  out.end_object();
}

// ---- reservations, deadlines, fences ------------------------------------------------------------------

void dump_reservations(Writer& out, const ReservationProjection& r) {
  static constexpr std::array<std::string_view, 4> kTasks = {"Inert", "Active", "Stopping", "Joined"};
  out.begin_object();
  out.key("optional_by_effect");
  dump_list(out, r.optional_by_effect, [&out](ids::EffectId e) { out.id(e); });
  out.key("lifecycle_by_effect");
  dump_list(out, r.lifecycle_by_effect, [&out](ids::EffectId e) { out.id(e); });
  out.key("secondary_by_row");
  dump_list(out, r.secondary_by_row, [&out](ids::StreamId sid) { out.id(sid); });
  out.key("session_slots_by_task");
  dump_list(out, r.session_slots_by_task, [&out](const SessionSlotHolder& h) {
    out.begin_object();
    out.key("task").id(h.task);
    out.key("session").id(h.session);
    out.key("state").string(dump_name(h.state, kTasks));
    out.key("root_ready");
    dump_ready(out, h.root_ready);
    out.key("monitor_ready");
    dump_ready(out, h.monitor_ready);
    out.end_object();
  });
  out.end_object();
}

void dump_deadline(Writer& out, const DeadlineProjection& d) {
  static constexpr std::array<std::string_view, 5> kOwners = {"remove bound", "host stop", "control transfer",
                                                              "subscription", "retarget confirm"};
  out.begin_object();
  out.key("deadline").id(d.deadline);
  out.key("owner").string(kOwners[d.owner_identity.index()]);
  out.key("owner_identity").raw(effect::to_json(d.owner_identity));
  out.key("effect").id(d.effect);
  out.key("stored_in_state").boolean(d.stored_in_state);
  out.key("cancelling").boolean(d.cancelling);
  out.key("ready");
  dump_ready(out, d.ready);
  out.end_object();
}

void dump_fences(Writer& out, const FenceProjection& f) {
  out.begin_object();
  out.key("input_recovery");
  if (f.input_recovery.quarantined) {
    out.begin_variant("Quarantined").begin_object();
    out.key("authority_epoch").id(f.input_recovery.authority_epoch);
    out.key("cause").string(dump_name(f.input_recovery.cause, kQuarantineCauses));
    out.key("recovery").id(f.input_recovery.recovery);
    out.end_object().end_object();
  } else {
    out.string("Healthy");
  }
  out.key("input_revision").id(f.input_revision);
  out.key("input_epoch").id(f.input_epoch);
  out.key("input_controller").id(f.input_controller);
  out.key("input_aimable");
  dump_list(out, f.input_aimable, [&out](const auto& pair) { dump_pair(out, pair); });
  out.key("ingress");
  dump_list(out, f.ingress, [&out](const IngressFence& i) {
    out.begin_object();
    out.key("session").id(i.session);
    out.key("task").id(i.task);
    out.key("authorization_incarnation").id(i.authorization_incarnation);
    out.key("authorization_revision").id(i.authorization_revision);
    out.key("state").string(dump_name(i.state, kFenceTags));
    out.end_object();
  });
  out.key("egress");
  dump_list(out, f.egress, [&out](const EgressFenceEntry& e) {
    out.begin_array().id(e.session).id(e.sid).id(e.generation).id(e.epoch).boolean(e.flag).end_array();
  });
  out.end_object();
}

// ---- targets ----------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> kDeliveryPhases = {
    "Pending", "ReleasedAwaitingRetirement", "DecidedClosedAwaitingRetirement", "ClosedAwaitingRetirement"};

void dump_receipt_release(Writer& out, const delivery::ReceiptReleaseSummary& s) {
  using K = delivery::ReceiptReleaseSummary::Kind;
  static constexpr std::array<std::string_view, 5> kReleases = {"IntentCommitted", "IntentCompleted", "IntentRefused",
                                                                "CatalogDelivered", "Uncommitted"};
  if (s.kind == K::IntentRefused) {
    out.begin_variant("IntentRefused").string(outcome::name_of(s.refusal)).end_object();
  } else {
    out.string(dump_name(s.kind, kReleases));
  }
}

void dump_wire_phase(Writer& out, const delivery::WireDeliveryPhase& p) {
  if (p.phase != delivery::DeliveryPhase::ReleasedAwaitingRetirement) {
    out.string(dump_name(p.phase, kDeliveryPhases));
    return;
  }
  out.begin_variant("ReleasedAwaitingRetirement").begin_object();
  out.key("summary");
  write_json(out, p.summary);
  out.key("receiver_accepted").boolean(p.receiver_accepted);
  out.end_object().end_object();
}

void dump_receipt_phase(Writer& out, const delivery::ReceiptDeliveryPhase& p) {
  if (p.phase != delivery::DeliveryPhase::ReleasedAwaitingRetirement) {
    out.string(dump_name(p.phase, kDeliveryPhases));
    return;
  }
  out.begin_variant("ReleasedAwaitingRetirement").begin_object();
  out.key("summary");
  dump_receipt_release(out, p.summary);
  out.key("receiver_accepted").boolean(p.receiver_accepted);
  out.end_object().end_object();
}

void dump_pairing_members(Writer& out, const ReplyPairingSummary& p) {
  out.key("op");
  dump_text(out, p.op);
  out.key("session").id(p.session);
  out.key("class").string(dump_name(p.reply_class, kReplyClasses));
}

void dump_optional_bool(Writer& out, const std::optional<bool>& value) {
  dump_maybe(out, value, [&out](bool v) { out.boolean(v); });
}

void dump_targets(Writer& out, const TargetProjection& t) {
  out.begin_object();
  out.key("replies");
  dump_list(out, t.replies, [&out](const RegisteredReply& r) {
    out.begin_object();
    out.key("reply").id(r.reply);
    out.key("op");
    dump_text(out, r.op);
    out.key("session").id(r.session);
    out.key("class").string(dump_name(r.reply_class, kReplyClasses));
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("phase");
    dump_maybe(out, r.phase, [&out](const auto& p) { dump_wire_phase(out, p); });
    out.key("accepted");
    dump_optional_bool(out, r.accepted);
    out.end_object();
  });
  out.key("receipts");
  dump_list(out, t.receipts, [&out](const RegisteredReceipt& r) {
    out.begin_object();
    out.key("receipt").id(r.receipt);
    out.key("catalog").boolean(r.catalog);
    out.key("session").id(r.session);
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("phase");
    dump_maybe(out, r.phase, [&out](const auto& p) { dump_receipt_phase(out, p); });
    out.key("accepted");
    dump_optional_bool(out, r.accepted);
    out.end_object();
  });
  out.key("reply_pairings");
  dump_list(out, t.reply_pairings, [&out](const ReplyPairingProjection& p) {
    out.begin_object();
    out.key("reply").id(p.reply);
    dump_pairing_members(out, p.pairing);
    out.end_object();
  });
  const auto expectation = [&out](const ReceiptExpectationProjection& e) {
    out.key("receipt").id(e.receipt);
    out.key("catalog").boolean(e.catalog);
    out.key("session").id(e.session);
  };
  out.key("receipt_expectations");
  dump_list(out, t.receipt_expectations, [&out, &expectation](const ReceiptExpectationProjection& e) {
    out.begin_object();
    expectation(e);
    out.end_object();
  });
  out.key("transport_replies");
  dump_list(out, t.transport_replies, [&out](const TransportReply& r) {
    out.begin_object();
    out.key("reply").id(r.reply);
    dump_pairing_members(out, r.pairing);
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("accepted").boolean(r.accepted);
    out.key("phase");
    dump_wire_phase(out, r.phase);
    out.end_object();
  });
  out.key("transport_receipts");
  dump_list(out, t.transport_receipts, [&out, &expectation](const TransportReceipt& r) {
    out.begin_object();
    expectation(r.expectation);
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("accepted").boolean(r.accepted);
    out.key("phase");
    dump_receipt_phase(out, r.phase);
    out.end_object();
  });
  out.key("queued");
  dump_list(out, t.queued, [&out](const OutcomeTargetKind& target) { dump_target(out, target); });
  out.key("transferred_at_halt");
  dump_list(out, t.transferred_at_halt, [&out](const TransferredAtHalt& h) {
    out.begin_object();
    out.key("target");
    dump_target(out, h.target);
    out.key("position").string(h.position);
    out.key("op");
    dump_text(out, h.op);
    out.key("session").id(h.session);
    out.end_object();
  });
  out.key("fatal_turn");
  dump_list(out, t.fatal_turn, [&out](const FatalTurnTarget& f) {
    out.begin_object();
    out.key("target");
    dump_target(out, f.target);
    out.key("position").string(f.position);
    out.end_object();
  });
  out.key("unclaimed").begin_object();
  out.key("retained").number(t.unclaimed.retained);
  out.key("total").number(t.unclaimed.total);
  out.key("dropped").number(t.unclaimed.dropped);
  out.key("accounting_defect");
  if (t.unclaimed.total_exhausted) {
    out.string("TotalExhausted");
  } else {
    out.null();
  }
  out.key("entries");
  dump_list(out, t.unclaimed.entries, [&out](const UnclaimedEntry& e) {
    if (e.wire) {
      out.begin_variant("Wire").begin_object();
      out.key("target").number(e.target);
      out.key("pairing");
      dump_maybe(out, e.pairing, [&out](const ReplyPairingSummary& p) {
        out.begin_object();
        dump_pairing_members(out, p);
        out.end_object();
      });
      out.key("summary");
      write_json(out, e.summary);
      out.key("position").string("NormalRelease");
    } else {
      out.begin_variant("Receipt").begin_object();
      out.key("target").number(e.target);
      out.key("catalog").boolean(e.catalog);
      out.key("session").id(e.session);
      out.key("summary");
      dump_receipt_release(out, e.receipt_summary);
      out.key("position").string(e.decided_drain ? "DecidedDrain" : "NormalRelease");
    }
    out.end_object().end_object();
  });
  out.end_object();
  out.end_object();
}

// ---- lanes, deferred, blockers ----------------------------------------------------------------------------

void dump_lanes(Writer& out, const LaneProjection& l) {
  const auto triple = [&out](const auto& t) {
    out.begin_array().id(std::get<0>(t)).id(std::get<1>(t)).id(std::get<2>(t)).end_array();
  };
  out.begin_object();
  out.key("applied");
  dump_list(out, l.applied, triple);
  out.key("provisional");
  dump_list(out, l.provisional, triple);
  out.key("inflight_reconciles");
  dump_list(out, l.inflight_reconciles,
            [&out](const auto& p) { out.begin_array().id(p.first).id(p.second).end_array(); });
  out.end_object();
}

void dump_deferred(Writer& out, const DeferredProjection& d) {
  out.begin_object();
  out.key("session_commands").number(d.session_commands);
  out.key("refused_session_commands").number(d.refused_session_commands);
  out.key("admissions").number(d.admissions);
  out.key("local_policy").number(d.local_policy);
  out.key("input_authority_fact");
  dump_maybe(out, d.input_authority_fact,
             [&out](command::InputQuarantineCause cause) { out.string(dump_name(cause, kQuarantineCauses)); });
  out.key("completions_parked").number(d.completions_parked);
  out.key("single_flight");
  dump_list(out, d.single_flight, [&out](const SingleFlight& s) {
    switch (s.kind) {
      case SingleFlight::Kind::DirtyDelivery:
        out.begin_variant("DirtyDelivery").begin_object().key("session").id(s.session);
        break;
      case SingleFlight::Kind::PendingSubscription:
        out.begin_variant("PendingSubscription").begin_object().key("session").id(s.session);
        break;
      case SingleFlight::Kind::PendingCatalog:
        out.begin_variant("PendingCatalog").begin_object();
        out.key("operation").id(s.operation);
        out.key("effect").id(s.effect);
        break;
    }
    out.end_object().end_object();
  });
  out.end_object();
}

void dump_blocker(Writer& out, const Blocker& b) {
  if (b.stop) {
    out.begin_variant("Stop").begin_object();
    out.key("pending_rows");
    dump_list(out, b.pending_rows, [&out](ids::StreamId sid) { out.id(sid); });
    out.key("waiters").number(b.waiters);
  } else {
    out.begin_variant("Finalization").begin_object();
    out.key("session").id(b.session);
    out.key("blocker").string(b.blocker);
    out.key("sid").id(b.sid);
  }
  out.end_object().end_object();
}

}  // namespace

std::string to_json(const DumpDocument& d) {
  Writer out;
  const auto& s = d.sections;
  out.begin_object();
  out.key("as_of").begin_object();
  out.key("sequence");
  dump_maybe(out, d.as_of.sequence, [&out](std::uint64_t sequence) { out.number(sequence); });
  out.key("observed");
  if (d.as_of.observed) {
    out.begin_variant("At").id(*d.as_of.observed).end_object();
  } else {
    out.string("ClockPoisoned");
  }
  out.end_object();
  out.key("model").string(kCaptureModel);
  out.key("journal_range");
  dump_maybe(out, d.journal_range,
             [&out](const auto& range) { out.begin_array().number(range.first).number(range.second).end_array(); });
  out.key("journal_dropped").number(d.journal_dropped);
  out.key("journal_out_of_order").number(d.journal_out_of_order);
  out.key("journal_capacity").number(d.journal_capacity);
  out.key("transitions");
  dump_list(out, d.transitions, [&out](const DecisionRecord& record) { write_json(out, record); });
  out.key("halt");
  dump_maybe(out, s.halt, [&out](const HaltSummary& halt) { dump_halt(out, halt); });
  out.key("servicing_capacity");
  dump_maybe(out, s.servicing_capacity, [&out](const auto& servicing) { dump_servicing(out, servicing); });
  out.key("activations");
  dump_list(out, s.activations, [&out](const auto& activation) { dump_activation(out, activation); });
  out.key("releasing");
  dump_maybe(out, s.releasing, [&out](const auto& releasing) { dump_releasing(out, releasing); });
  out.key("unexpected");
  dump_maybe(out, s.unexpected, [&out](const auto& unexpected) { dump_unexpected(out, unexpected); });
  out.key("violations");
  dump_list(out, s.violations, [&out](const RecordedViolation& v) { write_json(out, v); });
  out.key("counts");
  write_json(out, s.counts);
  out.key("sessions");
  dump_list(out, s.sessions, [&out](const auto& session) { dump_session(out, session); });
  out.key("streams");
  dump_list(out, s.streams, [&out](const auto& stream) { dump_stream(out, stream); });
  out.key("effects");
  dump_list(out, d.effects, [&out](const auto& effect) { dump_effect(out, effect.first, effect.second); });
  out.key("sources");
  dump_list(out, s.sources, [&out](const SourceCustody& c) {
    out.begin_object();
    out.key("source").id(c.source);
    out.key("binding");
    dump_binding(out, c.binding, BindingForm::Source);
    out.end_object();
  });
  out.key("mailboxes");
  dump_list(out, s.mailboxes, [&out](const auto& mailbox) { dump_mailbox(out, mailbox); });
  out.key("owed_terminals").begin_object();
  out.key("owed");
  dump_owed(out, s.owed_terminals.owed);
  out.key("transferred_at_halt");
  dump_owed(out, s.owed_terminals.transferred_at_halt);
  out.end_object();
  out.key("refused_trusted");
  dump_list(out, s.refused_trusted, [&out](const RefusedTrustedCustody& r) {
    out.begin_object();
    out.key("command").string(r.command);
    out.key("outcome");
    dump_target(out, r.outcome);
    out.key("cause").string(r.cause == PreAcceptRefusal::GatesClosed ? "GatesClosed" : "LocalPolicyQueueFull");
    out.end_object();
  });
  out.key("held_terminal_causes");
  dump_list(out, s.held_terminal_causes, [&out](const auto& held) { dump_held(out, held); });
  out.key("trusted_ingress_defects");
  dump_list(out, s.trusted_ingress_defects, [&out](const TrustedIngressDefect& t) {
    out.begin_object();
    out.key("session").id(t.session);
    out.key("command").string(t.command);
    out.key("outcome");
    dump_target(out, t.outcome);
    out.end_object();
  });
  out.key("result_cells").begin_object();
  out.key("parked");
  dump_list(out, s.result_cells.parked, [&out](const CompletionSummary& c) { write_json(out, c); });
  out.key("expected");
  dump_list(out, s.result_cells.expected, [&out](ids::ReadinessEpisodeId episode) { out.id(episode); });
  out.end_object();
  out.key("staged").begin_object();
  out.key("suppressed").boolean(s.staged.suppressed);
  out.key("effects");
  dump_list(out, s.staged.effects, [&out](const EffectSummary& e) { write_json(out, e); });
  out.end_object();
  out.key("chains");
  dump_list(out, s.chains, [&out](const ChainCustody& c) {
    out.begin_object();
    out.key("lease").id(c.lease);
    out.key("source").id(c.source);
    out.key("actor_finished").boolean(c.actor_finished);
    out.key("worker_joined").boolean(c.worker_joined);
    out.key("worker_ready");
    dump_ready(out, c.worker_ready);
    out.end_object();
  });
  out.key("reservations");
  dump_reservations(out, s.reservations);
  out.key("deadlines");
  dump_list(out, s.deadlines, [&out](const auto& deadline) { dump_deadline(out, deadline); });
  out.key("fences");
  dump_fences(out, s.fences);
  out.key("targets");
  dump_targets(out, s.targets);
  out.key("lanes");
  dump_lanes(out, s.lanes);
  out.key("deferred");
  dump_deferred(out, s.deferred);
  out.key("blockers");
  dump_list(out, s.blockers, [&out](const auto& blocker) { dump_blocker(out, blocker); });
  out.end_object();
  return std::move(out).take();
}

}  // namespace tavric_host_control::journal::dump
