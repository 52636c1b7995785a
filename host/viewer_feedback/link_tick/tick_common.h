// The log target of the link tick's rows and the saturating arithmetic its
// decisions share (feedback values are the viewer's and may be anything).
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace tavric_host::link_tick {

inline constexpr std::string_view kLogTarget = "tavric_host::pump_b3::link_tick";

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

}  // namespace tavric_host::link_tick
