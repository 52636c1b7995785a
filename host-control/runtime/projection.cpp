/*
 * Decides admission in one pass over the candidates against a host state it only reads; refused
 * streams stay listed in the snapshot.
 */
#include "host-control/runtime/projection.h"

#include <utility>

namespace tavric_host_control::projection {

EgressAdmissionSnapshot EgressAdmissionSnapshot::for_session(const model::host::HostState& state,
                                                             ids::SessionId session,
                                                             std::map<ids::StreamId, ids::EgressLaneEpoch> candidates) {
  // The parameter is moved from here, so the loop must read the snapshot's own copy.
  EgressAdmissionSnapshot snapshot{std::move(candidates), {}};
  const auto record = state.sessions.find(session);
  const bool ungated = record == state.sessions.end() || !record->second.wire_multistream_latched;
  for (const auto& [sid, epoch] : snapshot.candidates) {
    bool admitted = ungated || (state.secure_desktop_active && sid != ids::kPrimaryStream);
    if (!admitted) {
      // A missing session counts as ungated, so record is dereferenced only when it was found.
      const auto lane = record->second.lanes.find(sid);
      admitted = lane != record->second.lanes.end() && lane->second.lane_epoch == epoch;
    }
    if (admitted) snapshot.admitted.insert(sid);
  }
  return snapshot;
}

}  // namespace tavric_host_control::projection
