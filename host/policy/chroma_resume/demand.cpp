#include "host/policy/chroma_resume/demand.h"

#include <algorithm>
#include <utility>

namespace tavric_host::chroma_resume {

ChromaDemandLease ChromaDemand::register_lane(LaneGate gate) {
  auto mark = std::make_shared<std::atomic<std::uint64_t>>(produced());
  std::lock_guard lock(state_->mu);
  const std::uint64_t id = state_->next_id++;
  state_->lanes.push_back(Lane{std::make_shared<const LaneGate>(std::move(gate)), id, mark});
  return ChromaDemandLease(state_, std::move(mark), id);
}

bool ChromaDemand::admits() const {
  const std::uint64_t produced_now = produced();
  std::vector<Lane> lanes;
  {
    std::lock_guard lock(state_->mu);
    lanes = state_->lanes;
  }
  if (lanes.empty()) return true;
  return std::any_of(lanes.begin(), lanes.end(), [produced_now](const Lane& lane) {
    const std::uint64_t mark = lane.mark->load();
    const std::uint64_t lag = produced_now > mark ? produced_now - mark : 0;
    return lag <= kMaxLaneLag && (*lane.gate)();
  });
}

bool ChromaDemand::has_lanes() const {
  std::lock_guard lock(state_->mu);
  return !state_->lanes.empty();
}

ChromaDemandLease::~ChromaDemandLease() {
  if (!state_) return;  // moved from
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->lanes, [this](const ChromaDemand::Lane& lane) { return lane.id == id_; });
}

}  // namespace tavric_host::chroma_resume
