// Whether the primary stream (sid 0) captures at all: the controller adds
// sid 0 to its subscription or takes it out (`SetPrimaryCapture`), and the
// maintenance command stops the primary chain once nobody wants it, or
// starts it when a bootstrap is due.
//
// The primary is only ever stopped for lack of demand after a first
// `SetPrimaryCapture`: until then viewers that never asked for sid 0 are
// not taken to mean they do not want it.
#pragma once

#include "host-control/actor/reservation.h"
#include "host-control/command/command.h"
#include "host-control/model/host/host.h"
#include "host-control/outcome/decision.h"

namespace tavric_host_control::actor::primary_capture {

using model::host::HostState;

// The primary chain runs with nobody wanting it and nothing still moving on its lanes.
bool stop_due(const HostState& state);

outcome::Decision commit_set_capture(HostState& state, const command::SessionCommandEnvelope& envelope,
                                     const command::SetPrimaryCapture& set, ReservedRegistrations& reserved);
outcome::Decision commit_maintenance(HostState& state, ReservedRegistrations& reserved);

}  // namespace tavric_host_control::actor::primary_capture
