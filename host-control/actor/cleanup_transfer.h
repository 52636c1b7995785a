// The clean-up transfer of input control: when the controller leaves (it
// ends, hides, or another session claims control), its input routes are
// revoked first, then the input it still holds (pressed keys and buttons)
// is neutralised, and only then may another session receive routes. A
// transfer with nobody to receive control ends Vacant.
#pragma once

#include <optional>

#include "host-control/actor/arm.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::lifecycle {

using model::host::HostState;

// Who receives control after the clean-up.
enum class Successor : std::uint8_t { None = 0, Elected = 1, Chosen = 2 };

// The one other Live visible session, when exactly one exists.
std::optional<ids::SessionId> elect_survivor(const HostState& state, ids::SessionId leaving);

// Room for every identifier the transfer start mints; false after making the decision fatal.
bool admit_cleanup_transfer(const HostState& state, ids::SessionId retiring, Successor kind, ids::Timestamp now,
                            outcome::Decision& decision);
void begin_cleanup_transfer(HostState& state, ids::SessionId retiring, Successor kind,
                            std::optional<ids::SessionId> successor, ReservedRegistrations& reserved,
                            ids::Timestamp now, outcome::Decision& decision);
// Ends a transfer with nobody in control.
void complete_vacant(HostState& state, outcome::Decision& decision);
// Lifecycle slots of a transfer coming to rest with nobody in control: the
// promotion of the viewer left alone, when there is one (`rest_vacant`).
std::uint32_t rest_slots(const HostState& state);

void commit_revocation_applied(HostState& state, const effect::completion::InputRoutesApplied& done,
                               ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision);
Prepared prepare_neutralized(const HostState& state, const effect::completion::InputNeutralized& done);
void commit_neutralized(HostState& state, const effect::completion::InputNeutralized& done,
                        ReservedRegistrations& reserved, ids::Timestamp now, outcome::Decision& decision);

}  // namespace tavric_host_control::actor::lifecycle
