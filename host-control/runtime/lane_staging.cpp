#include "host-control/runtime/lane_staging.h"

namespace tavric_host_control::runtime {

std::vector<ports::dispatch::EgressLaneBinding> minted_lanes(
    const effect::request::ReconcileEgress& reconcile,
    const std::map<ids::StreamId, model::session::LaneBinding>& applied) {
  std::vector<ports::dispatch::EgressLaneBinding> out;
  out.reserve(reconcile.lanes.size());
  for (const auto& lane : reconcile.lanes) {
    const auto held = applied.find(lane.sid);
    if (held != applied.end() && held->second == model::session::LaneBinding{lane.lane_epoch, lane.generation}) {
      continue;
    }
    out.push_back({lane.sid, lane.generation, lane.lane_epoch, nullptr});
  }
  return out;
}

}  // namespace tavric_host_control::runtime
