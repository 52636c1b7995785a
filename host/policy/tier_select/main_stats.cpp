/*
 * Folds the per-second rows of chain 0 into saturating counts and a mean frame rate over the
 * seconds that were held back.
 */
#include "host/policy/tier_select/main_stats.h"

#include <algorithm>
#include <limits>

namespace tavric_host::tier_select {

MainStats main_tick(std::uint64_t start_us, std::uint32_t budget_bps, MainHistory& history) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const auto add = [](std::uint32_t a, std::uint32_t b) { return b > kMax - a ? kMax : a + b; };
  MainStats stats;
  double sum = 0;
  for (const MainSecond& s : history.seconds(0, start_us)) {
    stats.secs = add(stats.secs, 1);
    stats.submitted = add(stats.submitted, s.begun);
    double sample = 0;
    if (s.bound == MainSecond::Bound::RateBound) {
      // Neither figure alone will do: a limit of 12 with 5 frames emitted held only 5.
      sample = std::min(s.fps_limit, static_cast<double>(s.emitted));
    } else if (s.bound == MainSecond::Bound::Shedding) {
      stats.shed_secs = add(stats.shed_secs, 1);
      sample = s.emitted;
    } else {
      // An unbound second is already in secs and submitted, but its rate says nothing about what
      // the limits allow, so it stays out of the mean.
      continue;
    }
    stats.limited_secs = add(stats.limited_secs, 1);
    sum += sample;
  }
  if (stats.limited_secs > 0) stats.fps = sum / stats.limited_secs;
  stats.floor_fps = history.floor_fps(0, budget_bps);
  return stats;
}

}  // namespace tavric_host::tier_select
