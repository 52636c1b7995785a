// Which of a session's egress lanes may exist but take no new units.
//
// The committed secure-desktop and visibility policy decides it: a session
// the host no longer knows or whose viewer reports it hidden has every lane
// withheld; while the secure desktop shows, every stream but the primary is
// withheld; otherwise a stream is withheld when the viewer reported that
// very generation of it hidden (a swapped row is a new generation the viewer
// has not hidden yet). A withheld lane keeps its forwarder and its place in
// the reconcile's target, so showing it again resumes it without a new lane.
//
//   auto withheld = host::egress_withheld(state, session, {{StreamId{0}, Generation{3}}});
#pragma once

#include <utility>
#include <vector>

#include "host-control/ids/ids.h"
#include "host-control/model/host/host.h"

namespace tavric_host_control::model::host {

// The streams of `lanes` the policy withholds from `session`'s egress, in
// ascending stream order, each once.
std::vector<ids::StreamId> egress_withheld(const HostState& state, ids::SessionId session,
                                           const std::vector<std::pair<ids::StreamId, ids::Generation>>& lanes);

}  // namespace tavric_host_control::model::host
