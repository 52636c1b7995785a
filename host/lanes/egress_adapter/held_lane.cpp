#include "host/lanes/egress_adapter/held_lane.h"

#include <utility>

namespace tavric_host::egress_adapter {

HeldLane::HeldLane(tavric_host_control::ports::dispatch::EgressLaneBinding binding)
    : slot_(std::make_shared<Slot>()), generation_(binding.generation), sid_(binding.sid), epoch_(binding.lane_epoch) {
  slot_->sink = std::move(binding.sink);
}

void HeldLane::end(const LaneEndReason& reason) const {
  std::lock_guard lock(slot_->mutex);
  auto sink = std::exchange(slot_->sink, nullptr);
  if (sink) (void)sink->lane_terminated(reason);
}

}  // namespace tavric_host::egress_adapter
