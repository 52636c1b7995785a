/*
 * Turns a target bitrate and a reduction ratio into a frame-drop interval, returning the default,
 * off value for input outside the accepted range.
 */
#include "host/policy/native_googcc_root/pushback.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavric_host::native_googcc_root {

Pushback cwnd_pushback(std::uint32_t target_bps, double ratio) noexcept {
  constexpr std::uint32_t kFloor = 400'000;
  if (target_bps <= kFloor || !std::isfinite(ratio) || ratio <= 0.01 || ratio > 1.0) return {};
  const double scaled = ratio * static_cast<double>(target_bps);
  const auto reduced = static_cast<std::uint32_t>(std::min(scaled, double{std::numeric_limits<std::uint32_t>::max()}));
  // The target is already above kFloor here, so the subtraction cannot wrap.
  const std::uint32_t reduction = std::min(reduced, target_bps - kFloor);
  if (reduction == 0) return {};
  // 1,800,000 of 2,000,000 is held to 1,600,000; the quotient 1 becomes 2.
  return Pushback{.on = true, .drop_interval = std::max<std::uint32_t>(target_bps / reduction, 2)};
}

}  // namespace tavric_host::native_googcc_root
