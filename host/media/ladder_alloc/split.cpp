/*
 * Divides a session's budget over its lanes and settles which lane counts as the focus.
 * split_budget turns the shortfall into a level through pressure_level, then derives rate, cap and
 * floor for one lane at a time. On the other side, FocusRequest holds a wish tied to a controller
 * generation, and focus_against reduces it to a lane that exists.
 */
#include "host/media/ladder_alloc/split.h"

#include <algorithm>
#include <memory>

namespace tavric_host::ladder_alloc {

std::uint8_t pressure_level(std::uint32_t budget, std::size_t lanes, std::uint32_t nominal) {
  // Widened to 64 bits, since lanes times nominal can pass the 32-bit range. Two lanes at
  // 3,000,000 need 6,000,000: a budget of 4,500,000 gives 1, 1,500,000 gives 2, and one less gives
  // 3.
  const std::uint64_t need = std::uint64_t{lanes} * nominal;
  if (lanes == 1 || budget >= need) return 0;
  if (budget >= 3 * need / 4) return 1;
  if (budget >= need / 4) return 2;
  return 3;
}

std::vector<Allocation> split_budget(std::uint32_t budget, std::span<const SubSlot> lanes, std::uint32_t focus,
                                     std::uint32_t nominal, bool av1, bool hevc) {
  std::vector<Allocation> out;
  if (lanes.empty()) return out;
  const std::uint8_t level = pressure_level(budget, lanes.size(), nominal);
  const bool has_focus = std::any_of(lanes.begin(), lanes.end(), [focus](const SubSlot& l) { return l.sid == focus; });
  // The focus counts 3 instead of 1, hence the extra 2. This assumes distinct sids; a repeated
  // focus would receive 3 twice while being counted once.
  const std::uint64_t total_weight = has_focus ? lanes.size() + 2 : lanes.size();
  out.reserve(lanes.size());
  for (const SubSlot& lane : lanes) {
    const bool is_focus = has_focus && lane.sid == focus;
    Allocation a;
    a.sid = lane.sid;
    a.epoch = lane.epoch;
    // Division rounds down, so the rates never add up to more than the budget: 1,000 over three
    // equal lanes gives 333 each and leaves 1 unused.
    a.bps = static_cast<std::uint32_t>(std::uint64_t{budget} * (is_focus ? 3 : 1) / total_weight);
    if (is_focus) {
      a.fps_cap = 0;
      a.rung_floor = level == 3 ? 1 : 0;
    } else {
      a.fps_cap = level >= 1 ? 15 : 0;
      a.rung_floor = level >= 2 ? 2 : 0;
    }
    a.av1 = av1;
    a.hevc = hevc;
    out.push_back(a);
  }
  return out;
}

bool FocusRequest::set_requested_focus_owned(std::optional<std::uint32_t> focus, std::uint64_t generation,
                                             const ControllerGen& current) {
  std::lock_guard lock(mutex_);
  // Read inside the lock, so a controller change between a store and a read
  // hides the focus rather than serving a stale one.
  if (generation != current.current()) return false;
  // An empty focus is stored as well, which is how the controller withdraws its request.
  focus_ = focus;
  owner_generation_ = generation;
  return true;
}

std::optional<std::uint32_t> FocusRequest::requested_focus(const ControllerGen& current) const {
  std::lock_guard lock(mutex_);
  // A controller change hides the stored focus without erasing it. The generation source runs
  // under the mutex, so it must not call back into this object.
  if (!focus_ || owner_generation_ != current.current()) return std::nullopt;
  return focus_;
}

std::optional<std::uint32_t> effective_focus(std::optional<std::uint32_t> requested, std::span<const SubSlot> lanes) {
  // Needed before min_element, whose result is dereferenced.
  if (lanes.empty()) return std::nullopt;
  if (requested &&
      std::any_of(lanes.begin(), lanes.end(), [&requested](const SubSlot& l) { return l.sid == *requested; })) {
    return requested;
  }
  return std::min_element(lanes.begin(), lanes.end(), [](const SubSlot& a, const SubSlot& b) { return a.sid < b.sid; })
      ->sid;
}

std::optional<std::uint32_t> focus_against(const FocusRequest& request, std::span<const SubSlot> lanes,
                                           const ControllerGen& current) {
  return effective_focus(request.requested_focus(current), lanes);
}

}  // namespace tavric_host::ladder_alloc
