// A lane the session holds for the actor: reported ended exactly once, with
// the first reason it is ended with, however many times `end` is called.
//
//   HeldLane lane(binding);
//   lane.end(SourceClosed);   // the actor hears of it
//   lane.end(SourceClosed);   // nothing more
#pragma once

#include <memory>
#include <mutex>

#include "host-control/handles/sinks.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host::egress_adapter {

using LaneEndReason = tavric_host_control::model::stream::EgressLaneEndReason;

class HeldLane {
 public:
  explicit HeldLane(tavric_host_control::ports::dispatch::EgressLaneBinding binding);

  tavric_host_control::ids::StreamId sid() const noexcept { return sid_; }
  tavric_host_control::ids::Generation generation() const noexcept { return generation_; }
  tavric_host_control::ids::EgressLaneEpoch epoch() const noexcept { return epoch_; }
  // Reports the lane's end to the actor the first time only.
  void end(const LaneEndReason& reason) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<tavric_host_control::handles::EgressLaneNotificationSink> sink;
  };
  std::shared_ptr<Slot> slot_;
  tavric_host_control::ids::Generation generation_;
  tavric_host_control::ids::StreamId sid_;
  tavric_host_control::ids::EgressLaneEpoch epoch_;
};

}  // namespace tavric_host::egress_adapter
