#include "host/viewer_feedback/link_tick/steady_delivery.h"

#include <algorithm>

#include "host/viewer_feedback/link_tick/tick_common.h"

namespace tavric_host::link_tick {

bool steady_delivery(std::span<const std::pair<std::uint64_t, std::uint64_t>> rate_seconds,
                     std::span<const std::uint64_t> lane_inputs_us, std::uint64_t latest_activity_us,
                     std::uint64_t now_us) noexcept {
  if (rate_seconds.size() < 3) return false;
  for (const auto& [offered, delivered] : rate_seconds.last(3)) {
    if (offered == 0 || delivered == 0 || sat_mul(delivered, 100) < sat_mul(offered, 90)) return false;
  }
  const bool lane_input = std::ranges::any_of(lane_inputs_us, [now_us](std::uint64_t at) {
    return at != 0 && (at >= now_us || now_us - at <= kLaneInputFreshUs);
  });
  if (!lane_input) return false;
  return latest_activity_us != 0 && latest_activity_us <= now_us && now_us - latest_activity_us <= kActivityFreshUs;
}

}  // namespace tavric_host::link_tick
