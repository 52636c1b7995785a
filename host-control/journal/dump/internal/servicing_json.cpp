// The dump's JSON form: the turn in service's tagged values (capability,
// position, origin, defect, formation expectation, the retained decision's
// disposition) and the settlements and directives it retains; the rest,
// the effect bindings among it, is written from the tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavric_host_control::journal::dump {

namespace {

// A position; an origin writes its displaced notification where a position
// writes its source.
void write_position(internal::Writer& out, PositionKind kind, ids::SessionId session, ids::EffectId effect,
                    ids::NotificationSourceId source, const std::optional<ids::ReadinessEpisodeId>& episode,
                    const std::optional<DisplacedNotificationSummary>* notification) {
  const auto name = internal::dump_name(kind, internal::kPositions);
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
        jf::write_value(out, *notification);
      } else {
        out.key("source").value(source);
        if (kind == PositionKind::ClaimedReadiness) out.key("episode").value(episode);
      }
      out.end_object().end_object();
      return;
  }
}

}  // namespace

void write_json(internal::Writer& out, const ServicingCapability& capability) {
  using K = ServicingCapability::Kind;
  switch (capability.kind) {
    case K::Ordinary: out.string("Ordinary"); return;
    case K::HarnessAdmission: out.string("HarnessAdmission"); return;
    case K::Shutdown: out.string("Shutdown"); return;
    case K::Admission:
      out.begin_object().key("Admission").begin_object();
      out.key("reserved");
      jf::write_value(out, capability.reserved);
      out.key("endpoint_open").boolean(capability.endpoint_open);
      out.end_object().end_object();
      return;
  }
}

void write_json(internal::Writer& out, const ServicingPosition& p) {
  write_position(out, p.kind, p.session, p.effect, p.source, p.episode, nullptr);
}

void write_json(internal::Writer& out, const ReserveOrigin& o) {
  write_position(out, o.kind, o.session, o.effect, {}, std::nullopt, &o.notification);
}

// A reservation defect under "Reserve", a reclaim defect under "Reclaim".
void write_json(internal::Writer& out, const CapacityDefectSummary& d) {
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
      out.key("class");
      jf::write_value(out, d.effect_class);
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

void write_json(internal::Writer& out, const FormationExpect& e) {
  if (e.receipt) {
    out.begin_object().key("Receipt").begin_object();
    out.key("catalog").boolean(e.catalog);
    out.key("session").value(e.session);
  } else {
    out.begin_object().key("Reply").begin_object();
    out.key("op");
    jf::write_value(out, e.op);
    out.key("session").value(e.session);
    out.key("class").string(name_of(e.reply_class));
  }
  out.end_object().end_object();
}

void write_json(internal::Writer& out, const RetainedDecisionProjection& d) {
  out.begin_object();
  jf::write_members<0, jf::field_index<RetainedDecisionProjection>("fatal")>(out, d);
  out.key("disposition");
  jf::write_disposition(out, d.fatal, d.shutdown_requested);
  out.end_object();
}

namespace internal {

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

namespace {

// ReleaseChain shows as NoteChainTerminal.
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

}  // namespace

void dump_directives(Writer& out, const std::vector<effect::SupervisorDirective>& directives) {
  dump_list(out, directives, [&out](const auto& directive) { dump_directive(out, directive); });
}

void dump_refused_request(Writer& out, const std::optional<effect::EffectSlotRequest>& request) {
  dump_maybe(out, request, [&out](const effect::EffectSlotRequest& r) { dump_slots(out, r); });
}

}  // namespace internal

}  // namespace tavric_host_control::journal::dump
