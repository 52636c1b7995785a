// The dump document's JSON forms that no `describe` table gives: the
// tagged values (a kind and the members of its arm, written {"Arm":{...}}
// or "Arm", each arm from a form naming its members), and the forms of
// values from outside the journal. Each plain record is written from its
// table in dump_fields.h.
//
// The tagged forms are `write_json` overloads beside their types, so the
// table writer finds them for any member of that type; the writers of
// foreign values are named in the tables that use them.
#pragma once

#include <optional>
#include <vector>

#include "host-control/journal/dump/dump.h"
#include "host-control/journal/dump/internal/json_support.h"

namespace tavric_host_control::journal::delivery {

void write_json(strict_json::write::Writer& out, const ReceiptReleaseSummary& summary);
void write_json(strict_json::write::Writer& out, const WireDeliveryPhase& phase);
void write_json(strict_json::write::Writer& out, const ReceiptDeliveryPhase& phase);

}  // namespace tavric_host_control::journal::delivery

namespace tavric_host_control::journal::dump {

// halt_json.cpp: the halt (shutdown, or the fatal cause).
void write_json(strict_json::write::Writer& out, const HaltSummary& halt);

// servicing_json.cpp: the turn in service.
void write_json(strict_json::write::Writer& out, const ServicingCapability& capability);
void write_json(strict_json::write::Writer& out, const ServicingPosition& position);
// An origin writes its displaced notification where a position writes its source.
void write_json(strict_json::write::Writer& out, const ReserveOrigin& origin);
void write_json(strict_json::write::Writer& out, const CapacityDefectSummary& defect);
void write_json(strict_json::write::Writer& out, const FormationExpect& expect);
// Its lists and counts from the table, then the disposition its last two members make.
void write_json(strict_json::write::Writer& out, const RetainedDecisionProjection& decision);

// release_json.cpp: an activation's position.
void write_json(strict_json::write::Writer& out, const ActivationPosition& position);

// custody_json.cpp: armed episodes and owed terminals.
void write_json(strict_json::write::Writer& out, const ArmedEpisode& armed);
void write_json(strict_json::write::Writer& out, const OwedTerminal& owed);

// reservation_json.cpp: deadlines (their owner's label beside its identity) and fences.
void write_json(strict_json::write::Writer& out, const DeadlineProjection& deadline);
void write_json(strict_json::write::Writer& out, const InputRecoveryProjection& recovery);
// As the array [session, sid, generation, epoch, flag].
void write_json(strict_json::write::Writer& out, const EgressFenceEntry& entry);

// target_json.cpp: an unclaimed outcome, a wire reply's or a receipt's.
void write_json(strict_json::write::Writer& out, const UnclaimedEntry& entry);

// lane_json.cpp: single flights and blockers.
void write_json(strict_json::write::Writer& out, const SingleFlight& flight);
void write_json(strict_json::write::Writer& out, const Blocker& blocker);

}  // namespace tavric_host_control::journal::dump

namespace tavric_host_control::journal::dump::internal {

// event_json.cpp: notification bindings and backend events. A retained
// binding is written from its table alone; the three forms differ only in
// what an egress lane and a session task keep.
enum class BindingForm : std::uint8_t { Retained, Source, Mailbox };
void dump_binding(Writer& out, const notification::NotificationBinding& binding, BindingForm form);
void dump_source_binding(Writer& out, const notification::NotificationBinding& binding);
void dump_mailbox_binding(Writer& out, const std::optional<notification::NotificationBinding>& binding);
void dump_event(Writer& out, const notification::BackendNotification& event);
// A mailbox's chain as [sid, generation, lease].
void dump_bound(Writer& out, const std::optional<notification::ChainBinding>& bound);

// servicing_json.cpp: settlements and directives.
void dump_settlement(Writer& out, const outcome::SettlementDisposition& disposition);
void dump_directives(Writer& out, const std::vector<effect::SupervisorDirective>& directives);
void dump_refused_request(Writer& out, const std::optional<effect::EffectSlotRequest>& request);

// custody_json.cpp: an effect's slot class in lower case, and held terminal causes.
void dump_custody_slot(Writer& out, const std::optional<model::resources::EffectClass>& slot);
void dump_end_reason(Writer& out, const model::session::AuthorizationEndReason& reason);
void dump_held_cause(Writer& out, const std::variant<AuthorizationRevoked, model::session::SessionEndCause>& cause);

// dump_json.cpp: the capture's clock reading.
void dump_observed(Writer& out, const std::optional<ids::Timestamp>& observed);

// target_json.cpp: queued targets, and the unclaimed accounting defect.
void dump_targets_list(Writer& out, const std::vector<OutcomeTargetKind>& targets);
void dump_accounting_defect(Writer& out, const bool& total_exhausted);

}  // namespace tavric_host_control::journal::dump::internal
