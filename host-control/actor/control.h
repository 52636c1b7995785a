// Who controls the host's input. The control reducer commits viewers'
// claims, their page and stream visibility, their capability latch, and an
// elapsed control-transfer deadline; it also sizes every session command
// before the pipeline commits it.
//
// Control moves in two steps: a session becomes the desired controller and
// is granted input routes (a ReconcileInputRoutes effect) under a 3 s
// transfer deadline; the move completes when the grant reports applied and
// is abandoned when the deadline elapses first.
#pragma once

#include <optional>

#include "host-control/actor/arm.h"
#include "host-control/actor/reservation.h"
#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::control {

using model::host::HostState;

// The one Live visible session, when exactly one exists (other than `excluded`).
std::optional<ids::SessionId> sole_visible(const HostState& state);
std::optional<ids::SessionId> elect_sole_visible(const HostState& state, ids::SessionId excluded);

// Picks a session command's arm and its effect slots.
Prepared prepare_session(const HostState& state, const command::SessionCommandEnvelope& envelope);

// Commits one of the four control command arms.
outcome::Decision commit_command(HostState& state, ArmKind arm, const command::SessionCommandEnvelope& envelope,
                                 ReservedRegistrations& reserved, ids::Timestamp now);

// Lifecycle slots a vacant promotion takes: its grant and its deadline, and
// the quarantine's recovery when the new epoch re-arms one.
std::uint32_t vacant_promotion_slots(const HostState& state);
bool admit_vacant_promotion(const HostState& state, ids::Timestamp now, outcome::Decision& decision);
void begin_vacant_promotion(HostState& state, ids::SessionId session, ReservedRegistrations& reserved,
                            ids::Timestamp now, outcome::Decision& decision);
void retarget_grant(HostState& state, ids::SessionId session, ReservedRegistrations& reserved, ids::Timestamp now,
                    outcome::Decision& decision);

struct NewDeadline {
  ids::DeadlineId deadline;
  ids::EffectId effect;
  ids::Timestamp due;
};
void renew_transfer_deadline(HostState& state, NewDeadline next, ReservedRegistrations& reserved,
                             outcome::Decision& decision);
// A transfer's timer answers to its operation and epoch: a site that moves
// the transfer to a new epoch, or keeps a stage going after its timer fired,
// arms a fresh one under the current owner (the caller checked for a
// DeadlineId, an EffectId, the due time and a lifecycle slot).
// `cancel_previous`: the previous timer is still running.
void rearm_transfer_deadline(HostState& state, bool cancel_previous, ReservedRegistrations& reserved,
                             ids::Timestamp now, outcome::Decision& decision);

Prepared prepare_transfer_timeout(const HostState& state, const effect::completion::DeadlineElapsed& done);
void commit_transfer_timeout(HostState& state, const effect::completion::DeadlineElapsed& done,
                             const std::optional<ids::SessionId>& activating, ReservedRegistrations& reserved,
                             ids::Timestamp now, outcome::Decision& decision);

// Writes a control command's outcome: a receipt, or a wire reply.
void settle_receipt(const command::CommandOutcomeTarget& target, std::optional<outcome::Refusal> refusal,
                    outcome::Decision& decision);
outcome::WireReason wire_reason_of(outcome::Refusal refusal) noexcept;

}  // namespace tavric_host_control::actor::control
