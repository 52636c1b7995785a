// The dump's JSON form: the turn in service's tagged values (capability,
// position, origin, defect, formation expectation, the retained decision's
// disposition) and the settlements and directives it retains, each arm
// from a form naming the members it carries; the rest, the effect bindings
// among it, is written from the tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavric_host_control::journal::dump {

namespace {

namespace capability_arm {
using C = ServicingCapability;
constexpr auto kOrdinary = debug::table("Ordinary");
constexpr auto kHarnessAdmission = debug::table("HarnessAdmission");
constexpr auto kShutdown = debug::table("Shutdown");
// This is the one capability with members; the other three show by name alone, and reserved and
// endpoint_open are left out for them.
constexpr auto kAdmission = debug::table("Admission", debug::member("reserved", &C::reserved),
                                         debug::member("endpoint_open", &C::endpoint_open));
}  // namespace capability_arm

// The arms of a position; an origin keeps its displaced notification where
// a position keeps its source, so the claimed and activity arms are per type.
namespace position_arm {
using P = ServicingPosition;
using O = ReserveOrigin;
// The type is a parameter because a position and an origin each have a session member of their
// own, and the name is one because three kinds share this form.
template <typename T>
constexpr auto kSession(std::string_view name) {
  return debug::table(name, debug::member("session", &T::session));
}
template <typename T>
constexpr auto kEffect(std::string_view name) {
  return debug::table(name, debug::member("effect", &T::effect));
}
constexpr auto kClaimedSource(std::string_view name) { return debug::table(name, debug::member("source", &P::source)); }
// A claimed readiness needs a form apart from kClaimedSource because it carries its episode beside
// the source.
constexpr auto kClaimedReadiness =
    debug::table("ClaimedReadiness", debug::member("source", &P::source), debug::member("episode", &P::episode));
constexpr auto kDisplaced(std::string_view name) {
  return debug::table(name, debug::member("notification", &O::notification));
}
}  // namespace position_arm

// Serves both the position in service and a reserve's origin, whose arms agree except for the
// claimed and activity kinds. A ClaimedReadiness shows source and episode when T is
// ServicingPosition, but just the displaced notification when T is ReserveOrigin.
template <typename T>
void write_position(internal::Writer& out, const T& p) {
  namespace a = position_arm;
  // The name is found by using the kind's numeric value as an index, so PositionKind must keep the
  // order of kPositions: a kind with value 3 shows as "AdmissionHead". Moving an enumerator
  // without its string would mislabel the arm while the switch still chose the members of the
  // right kind.
  const auto name = internal::dump_name(p.kind, internal::kPositions);
  switch (p.kind) {
    case PositionKind::LocalHead:
    case PositionKind::InputAuthorityFact:
    case PositionKind::ShutdownSelfCommit: jf::write_arm(out, debug::table(name), p); return;
    case PositionKind::SessionHead:
    case PositionKind::AdmissionHead:
    case PositionKind::TerminalCell: jf::write_arm(out, a::kSession<T>(name), p); return;
    case PositionKind::CompletionCell: jf::write_arm(out, a::kEffect<T>(name), p); return;
    case PositionKind::ClaimedTerminal:
    case PositionKind::ClaimedReadiness:
    case PositionKind::Activity:
      // This has to be decided at compile time: the forms in the other branches point to members
      // of ServicingPosition and would not compile against a ReserveOrigin, so that whole branch
      // is dropped for an origin.
      if constexpr (std::is_same_v<T, ReserveOrigin>) {
        jf::write_arm(out, a::kDisplaced(name), p);
      } else if (p.kind == PositionKind::ClaimedReadiness) {
        jf::write_arm(out, a::kClaimedReadiness, p);
      } else {
        // ClaimedTerminal and Activity end up here, told apart by the name alone.
        jf::write_arm(out, a::kClaimedSource(name), p);
      }
      return;
  }
}

// A reservation defect under "Reserve", a reclaim defect under "Reclaim",
// each the arm of its own kind.
namespace defect_arm {
using D = CapacityDefectSummary;
constexpr auto kResultCellsInconsistent =
    debug::table("ResultCellsInconsistent", debug::member("optional_fresh", &D::optional_fresh),
                 debug::member("lifecycle_fresh", &D::lifecycle_fresh), debug::member("cells_free", &D::cells_free));
constexpr auto kMissingOwner = debug::table("MissingOwner");
// The JSON key is "class", a reserved word in C++, so the key and the member effect_class differ.
// DuplicateSlot and SlotNotHeld share this shape.
constexpr auto kSlot(std::string_view name) {
  return debug::table(name, debug::member("class", &D::effect_class), debug::member("slot", &D::slot));
}
constexpr auto kCell(std::string_view name) { return debug::table(name, debug::member("cell", &D::cell)); }

// The last case writes nothing, and it is not reached from write_json, which sends
// ResultCellsInconsistent to kReserve instead. A kind added for reclaiming needs its own case
// here, or "Reclaim" would have no arm inside it.
void write_reclaim(internal::Writer& out, const D& d) {
  switch (d.kind) {
    case D::Kind::MissingOwner: jf::write_arm(out, kMissingOwner, d); return;
    case D::Kind::DuplicateSlot: jf::write_arm(out, kSlot("DuplicateSlot"), d); return;
    case D::Kind::SlotNotHeld: jf::write_arm(out, kSlot("SlotNotHeld"), d); return;
    case D::Kind::DuplicateCell: jf::write_arm(out, kCell("DuplicateCell"), d); return;
    case D::Kind::CellNotHeld: jf::write_arm(out, kCell("CellNotHeld"), d); return;
    case D::Kind::ResultCellsInconsistent: return;
  }
}
void write_reserve(internal::Writer& out, const D& d) { jf::write_arm(out, kResultCellsInconsistent, d); }

// The defect is nested two deep: a DuplicateCell shows as "Reclaim" holding "DuplicateCell" with
// its cell, and a ResultCellsInconsistent as "Reserve" holding that name with its three counts.
constexpr auto kReserve = debug::table("Reserve", jf::unwrapped("defect", &write_reserve));
constexpr auto kReclaim = debug::table("Reclaim", jf::unwrapped("defect", &write_reclaim));
}  // namespace defect_arm

namespace expect_arm {
using E = FormationExpect;
constexpr auto kReceipt =
    debug::table("Receipt", debug::member("catalog", &E::catalog), debug::member("session", &E::session));
// Both expectations carry a session; the receipt adds its catalog, and the reply its op and its
// class, read from reply_class.
constexpr auto kReply = debug::table("Reply", debug::member("op", &E::op), debug::member("session", &E::session),
                                     debug::member("class", &E::reply_class));
}  // namespace expect_arm

}  // namespace

void write_json(internal::Writer& out, const ServicingCapability& capability) {
  namespace a = capability_arm;
  using K = ServicingCapability::Kind;
  switch (capability.kind) {
    case K::Ordinary: jf::write_arm(out, a::kOrdinary, capability); return;
    case K::HarnessAdmission: jf::write_arm(out, a::kHarnessAdmission, capability); return;
    case K::Shutdown: jf::write_arm(out, a::kShutdown, capability); return;
    case K::Admission: jf::write_arm(out, a::kAdmission, capability); return;
  }
}

// The template argument is deduced from the parameter, so this overload and the next differ just
// in which claimed and activity arms they get.
void write_json(internal::Writer& out, const ServicingPosition& p) { write_position(out, p); }

void write_json(internal::Writer& out, const ReserveOrigin& o) { write_position(out, o); }

void write_json(internal::Writer& out, const CapacityDefectSummary& d) {
  // The kind alone chooses the outer arm. ResultCellsInconsistent is the one reservation defect,
  // so each other kind, a newly added one included, falls to the reclaim side.
  if (d.kind == CapacityDefectSummary::Kind::ResultCellsInconsistent) {
    jf::write_arm(out, defect_arm::kReserve, d);
  } else {
    jf::write_arm(out, defect_arm::kReclaim, d);
  }
}

void write_json(internal::Writer& out, const FormationExpect& e) {
  if (e.receipt) {
    jf::write_arm(out, expect_arm::kReceipt, e);
  } else {
    jf::write_arm(out, expect_arm::kReply, e);
  }
}

void write_json(internal::Writer& out, const RetainedDecisionProjection& d) {
  jf::check_order<RetainedDecisionProjection>();
  jf::write_form(out, jf::decision_form<RetainedDecisionProjection>(), d);
}

namespace internal {

namespace {

// A permit is reduced to its slot number, so "slot" in a ReleaseSessionSlot holds a plain number
// and not an object.
void write_permit(Writer& out, const model::resources::SessionSlotPermit& permit) { out.number(permit.slot); }

// A settlement's and a directive's forms, in their variants' order.
// ReleaseChain shows as NoteChainTerminal.
namespace st = outcome::settlement;
// Forms are matched to alternatives by position, not by name: RebindChain, third here, must be the
// alternative with index 2. A new alternative in the variant needs its form at the same place in
// this tuple.
constexpr auto kSettlements =
    std::tuple(debug::table("Return"), debug::table("TransferChain", debug::member("lease", &st::TransferChain::lease)),
               debug::table("RebindChain", debug::member("to", &st::RebindChain::to)), debug::table("InputRecovered"),
               debug::table("Recycle"), debug::table("SessionJoined", debug::member("task", &st::SessionJoined::task)));

namespace dr = effect::directive;
// The string is what the dump shows, while the member pointer fixes the type that is read, so the
// fourth form can carry another name and still take its lease from ReleaseChain.
constexpr auto kDirectives =
    std::tuple(debug::table("CancelDeadline", debug::member("deadline", &dr::CancelDeadline::deadline)),
               debug::table("ActivateSessionTask", debug::member("task", &dr::ActivateSessionTask::task)),
               debug::table("StopSessionTask", debug::member("task", &dr::StopSessionTask::task)),
               debug::table("NoteChainTerminal", debug::member("lease", &dr::ReleaseChain::lease)),
               debug::table("ReleaseSessionSlot", jf::written("slot", &dr::ReleaseSessionSlot::slot, &write_permit)),
               debug::table("RemoveJoinedSession", debug::member("task", &dr::RemoveJoinedSession::task)));

}  // namespace

void dump_settlement(Writer& out, const outcome::SettlementDisposition& disposition) {
  jf::write_alternatives(out, disposition, kSettlements);
}

// Directives keep the order of the vector, and an empty vector gives an empty array rather than
// null.
void dump_directives(Writer& out, const std::vector<effect::SupervisorDirective>& directives) {
  dump_list(out, directives, [&out](const effect::SupervisorDirective& directive) {
    jf::write_alternatives(out, directive, kDirectives);
  });
}

// An absent request is written as null; a present one goes through dump_slots, so it shows its
// optional and lifecycle members.
void dump_refused_request(Writer& out, const std::optional<effect::EffectSlotRequest>& request) {
  dump_maybe(out, request, [&out](const effect::EffectSlotRequest& r) { dump_slots(out, r); });
}

}  // namespace internal

}  // namespace tavric_host_control::journal::dump
