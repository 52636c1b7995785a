// Congestion-window pushback on the native source: when the controller asks
// for a smaller congestion window, the source drops one frame in every
// `drop_interval` rather than waiting for the encoder to catch up.
//
//   auto p = cwnd_pushback(2'000'000, 0.5);   // {.on = true, .drop_interval = 2}
#pragma once

#include <cstdint>

namespace tavric_host::native_googcc_root {

struct Pushback {
  bool on = false;
  std::uint32_t drop_interval = 0;
  bool operator==(const Pushback&) const = default;
};

// On when the target is above the 400,000 floor and 0.01 < ratio ≤ 1: the
// reduction is ratio × target, never below the floor, and the interval
// target / reduction, at least 2. A ratio that is not finite is off.
Pushback cwnd_pushback(std::uint32_t target_bps, double cwnd_reduce_ratio) noexcept;

}  // namespace tavric_host::native_googcc_root
