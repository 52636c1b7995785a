// The egress admission of one session as a plain snapshot: of the streams a
// caller names (each with the lane epoch it expects), the ones the decision
// model admits to egress now. Pure over the host state.
//
//   auto snap = EgressAdmissionSnapshot::for_session(state, session, {{StreamId{0}, epoch}});
//   snap.admitted.contains(StreamId{0});
//
// Rules, per candidate stream:
//   1. no record of the session, or a session not on the multistream wire
//      (its one lane carries whatever it is given): admitted;
//   2. else while the secure desktop is up: every stream but the primary;
//   3. else (and for the primary under rule 2): when the session's lanes
//      hold the stream at exactly the expected lane epoch.
#pragma once

#include <map>
#include <set>

#include "host-control/model/host/host.h"

namespace tavric_host_control::projection {

struct EgressAdmissionSnapshot {
  std::map<ids::StreamId, ids::EgressLaneEpoch> candidates;
  std::set<ids::StreamId> admitted;

  static EgressAdmissionSnapshot for_session(const model::host::HostState& state, ids::SessionId session,
                                             std::map<ids::StreamId, ids::EgressLaneEpoch> candidates);
  friend bool operator==(const EgressAdmissionSnapshot&, const EgressAdmissionSnapshot&) = default;
};

}  // namespace tavric_host_control::projection
