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

// The rung a session's ladder starts on for a base top rate of `top_bps`: the
// chain ladder's WebTransport start-up bootstrap rung when that switch is on,
// else `bootstrap_index` under start-up promotion, else the top rung; a
// first-key budget rung at or below that one wins (the lower of the two).
// Both chain-ladder switches are read now.
std::size_t session_start_index(std::uint32_t top_bps, bool promotion, std::size_t bootstrap_index);

}  // namespace tavric_host::link_tick
