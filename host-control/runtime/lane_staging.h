// The lane bindings an egress reconcile hands its port. A reconcile names
// every lane of its target, the ones the session's transport already carries
// as well as the ones this decision minted; the port binds a sink for each
// binding it is given and refuses one it already retains, so only the minted
// lanes go to it.
#pragma once

#include <map>
#include <vector>

#include "host-control/effect/effect.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host_control::runtime {

// The reconcile's lanes less those `applied` (the session's applied lanes)
// holds with the same generation and epoch, in the reconcile's order.
std::vector<ports::dispatch::EgressLaneBinding> minted_lanes(
    const effect::request::ReconcileEgress& reconcile,
    const std::map<ids::StreamId, model::session::LaneBinding>& applied);

}  // namespace tavric_host_control::runtime
