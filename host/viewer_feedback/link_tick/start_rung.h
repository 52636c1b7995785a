// Where a session's ladder starts: the bootstrap rung a data-channel session
// is held on until its first key frame has shown the end-to-end rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavric_host::link_tick {

inline constexpr std::uint32_t kBootstrapMbpsDefault = 6;

// TAVRIC_DC_STARTUP_BOOTSTRAP_MBPS read now: an unsigned 32-bit decimal with an
// optional leading "+"; anything else (empty, signed, other characters,
// overflow) gives 6.
std::uint32_t bootstrap_megabits();

// The first (highest) rung at or below `megabits` Mbit/s; 0 when none is or
// when the rate does not fit 32 bits.
std::size_t bootstrap_index(const std::vector<std::uint32_t>& rungs, std::uint32_t megabits) noexcept;

// TAVRIC_DC_STARTUP_PROMOTION read now: exactly "1".
bool startup_promotion_enabled();

}  // namespace tavric_host::link_tick
