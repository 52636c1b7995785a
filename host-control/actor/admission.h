// Admission of viewer sessions: inserting the record of an admitted session
// and activating it at once, or, while nobody controls input, making it the
// desired controller and activating it only when its input grant reports
// applied. Duplicate and defective admissions are answered and released.
#pragma once

#include <optional>

#include "host-control/actor/arm.h"
#include "host-control/actor/envelope.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::admission {

using model::host::HostState;

// The session an InputRoutesApplied completes the grant of, if any.
std::optional<ids::SessionId> grant_target(const HostState& state, const effect::completion::InputRoutesApplied& done);

Prepared prepare_admit(const HostState& state, const LifecycleEnvelope& item);
Prepared prepare_grant_applied(const HostState& state, const effect::completion::InputRoutesApplied& done);

outcome::Decision commit_admit(HostState& state, const LifecycleEnvelope& item, ReservedRegistrations& reserved,
                               ids::Timestamp now);
outcome::Decision commit_defective(const LifecycleEnvelope& item);
outcome::Decision commit_grant_applied(HostState& state, const effect::completion::InputRoutesApplied& done,
                                       ReservedRegistrations& reserved, ids::Timestamp now);

void begin_vacant_grant(HostState& state, ids::SessionId session, ReservedRegistrations& reserved, ids::Timestamp now,
                        outcome::Decision& decision);
void activate(HostState& state, ids::SessionId session, ReservedRegistrations& reserved, outcome::Decision& decision);

}  // namespace tavric_host_control::actor::admission
