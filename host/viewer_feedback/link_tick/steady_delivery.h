// Whether a data-channel session's service is delivering steadily: the last
// three whole seconds each offered and delivered bytes with at least 90 %
// delivered, some lane had viewer input in the last 600 ms, and the viewer
// was active within the last 3 s. The session allocator hears it at the end
// of every source-plan walk.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tavric_host::link_tick {

inline constexpr std::uint64_t kLaneInputFreshUs = 599'999;
inline constexpr std::uint64_t kActivityFreshUs = 3'000'000;

// `rate_seconds`: (offered, delivered) bytes per second, oldest first, of
// the seconds from max(0, now_s - 3) to now_s. `lane_inputs_us`: each live
// lane's last input time (0: none). `latest_activity_us`: the book's
// latest viewer activity (0: none). All wall-clock µs.
bool steady_delivery(std::span<const std::pair<std::uint64_t, std::uint64_t>> rate_seconds,
                     std::span<const std::uint64_t> lane_inputs_us, std::uint64_t latest_activity_us,
                     std::uint64_t now_us) noexcept;

}  // namespace tavric_host::link_tick
