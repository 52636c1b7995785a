// Rates a viewer session's media start hands to the zero-copy capture.
#pragma once

#include <cstdint>
#include <limits>

namespace tavric_host::source {

// Megabit settings become bits per second, saturating at the largest u32.
constexpr std::uint32_t megabits_to_bps(std::uint32_t megabits) noexcept {
  const std::uint64_t bps = std::uint64_t{megabits} * 1'000'000;
  return bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(bps);
}

static_assert(megabits_to_bps(8) == 8'000'000);
static_assert(megabits_to_bps(4294) == 4'294'000'000U);
static_assert(megabits_to_bps(4295) == 4'294'967'295U);

}  // namespace tavric_host::source
