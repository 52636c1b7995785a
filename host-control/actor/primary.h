// The primary stream (sid 0): when some session wants it, starting its
// chain ("bootstrap"), the native capture start-up it may carry, and the
// workspace list viewers see.
//
// sid 0 exists from boot in PrimaryDetached and its chain starts only while
// demand holds. A bootstrap is attempted once per demand revision, so a
// failed start is retried only after the demand moved on (an admission, a
// selection, a capture switch).
#pragma once

#include <optional>

#include "host-control/actor/arm.h"
#include "host-control/actor/reservation.h"
#include "host-control/effect/effect.h"
#include "host-control/model/host/host.h"
#include "host-control/notification/notification.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::primary {

using model::host::HostState;

bool demand_holds(const HostState& state);
bool sid0_detached(const HostState& state);
bool bootstrap_due(const HostState& state);

struct SoleStartup {
  ids::SessionId session;
  model::session::NativeStartup startup;
};
// The one Live session that demands sid 0 with a native start-up, if exactly one does.
std::optional<SoleStartup> sole_native_startup(const HostState& state);

// Moves the demand revision on; an exhausted counter skips silently.
void raise_demand(HostState& state);

// Starts the primary chain in `slot`; hands the slot back when it did not use it.
std::optional<model::resources::EffectRegistration> begin_bootstrap(
    HostState& state, std::optional<model::resources::EffectRegistration> slot, outcome::Decision& decision);
// Begins a due bootstrap when the reservation still holds an optional slot.
void begin_bootstrap_opportunistic(HostState& state, ReservedRegistrations& reserved, outcome::Decision& decision);

// Settles a primary source selection the primary stream gave up or could
// not take yet: a detached primary takes a selection that is still current
// (made under the host's present stop and secure-desktop epochs) and answers
// it Completed; any other selection is refused ControlTransferPending. With
// `reserved` a bootstrap the selection made due begins at once; without, the
// next primary maintenance begins it.
void settle_selection(HostState& state, std::optional<model::stream::PendingPrimarySelection> selection,
                      ReservedRegistrations* reserved, outcome::Decision& decision);

// The workspace row state viewers see, or none when the row is not listed.
std::optional<std::uint8_t> workspace_state(const HostState& state, const model::stream::StreamRecord& row);
void publish_workspace(HostState& state, outcome::Decision& decision);

// Commits the primary chain's start, its failed start, or its source registration.
outcome::Decision commit(HostState& state, ArmKind arm, const effect::Completion* completion,
                         const notification::BackendNotificationEnvelope* registration,
                         ReservedRegistrations& reserved);

}  // namespace tavric_host_control::actor::primary
