// The dump document's sections as JSON, one file of internal/ for each
// group; `to_json` writes them in the document's order.
#pragma once

#include <optional>
#include <vector>

#include "host-control/journal/dump/dump.h"
#include "host-control/journal/dump/internal/json_support.h"

namespace tavric_host_control::journal::dump::internal {

// halt_json.cpp: the halt (shutdown, or the fatal cause).
void dump_halt(Writer& out, const HaltSummary& halt);

// event_json.cpp: notification bindings and backend events.
enum class BindingForm : std::uint8_t { Retained, Source, Mailbox };
// The three forms differ only in what an egress lane and a session task keep.
void dump_binding(Writer& out, const notification::NotificationBinding& binding, BindingForm form);
void dump_event(Writer& out, const notification::BackendNotification& event);

// servicing_json.cpp: the turn in service (its capability, position, reservations, retained decision and runtime
// commit).
void dump_reserved(Writer& out, const ReservedAdmissionSummary& reserved);
void dump_failure_binding(Writer& out, const effect::EffectFailureBinding& binding);
void dump_servicing(Writer& out, const ServicingCapacityProjection& s);

// release_json.cpp: activation positions, the releasing turn and the unexpected-exit seal.
void dump_activation(Writer& out, const ActivationPositionSummary& a);
void dump_releasing(Writer& out, const ReleasingTurnProjection& r);
void dump_unexpected(Writer& out, const UnexpectedSealProjection& u);

// custody_json.cpp: sessions, streams, effects in custody, mailboxes, owed and held terminals.
void dump_session(Writer& out, const SessionProjection& s);
void dump_stream(Writer& out, const StreamProjection& s);
void dump_effect(Writer& out, const EffectCustody& e, const Measured& age);
void dump_mailbox(Writer& out, const MailboxProjection& m);
void dump_owed(Writer& out, const std::vector<OwedTerminal>& owed);
void dump_held(Writer& out, const HeldTerminalCause& h);

// reservation_json.cpp: reservations, deadlines and fences.
void dump_reservations(Writer& out, const ReservationProjection& r);
void dump_deadline(Writer& out, const DeadlineProjection& d);
void dump_fences(Writer& out, const FenceProjection& f);

// target_json.cpp: reply and receipt targets and their delivery phases.
void dump_targets(Writer& out, const TargetProjection& t);

// lane_json.cpp: lanes, deferred work and blockers.
void dump_lanes(Writer& out, const LaneProjection& l);
void dump_deferred(Writer& out, const DeferredProjection& d);
void dump_blocker(Writer& out, const Blocker& b);

}  // namespace tavric_host_control::journal::dump::internal
