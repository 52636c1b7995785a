// The quality ladder: the rates a stream steps through, highest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace media_core::ladder {

// `top`, then each standard rung below it.
inline std::vector<std::uint32_t> build_ladder(std::uint32_t top) {
  std::vector<std::uint32_t> rungs{top};
  for (const std::uint32_t r : {12'000'000u, 6'000'000u, 3'000'000u, 1'500'000u, 750'000u, 400'000u}) {
    if (r < top) rungs.push_back(r);
  }
  return rungs;
}

// Index of the first (highest) rung at or below `percent` % of the delivered
// rate in bits; the last index when none is. `ladder` must not be empty.
inline std::size_t rung_at_or_below_delivery(const std::vector<std::uint32_t>& ladder, std::uint64_t delivered_bytes,
                                             std::uint64_t percent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto mul = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  const std::uint64_t bits = mul(mul(delivered_bytes, 8), percent) / 100;
  for (std::size_t i = 0; i < ladder.size(); ++i) {
    if (ladder[i] <= bits) return i;
  }
  return ladder.size() - 1;
}

}  // namespace media_core::ladder
