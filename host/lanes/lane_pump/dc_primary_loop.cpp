#include "host/lanes/lane_pump/dc_primary_loop.h"

#include <chrono>
#include <cmath>
#include <string>

namespace tavric_host::lane_pump::dc_primary::internal {

std::uint64_t system_wall_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::string cadence_text(std::uint32_t count, double total_ms, double max_ms) {
  const double avg = count == 0 ? 0.0 : total_ms / count;
  return std::to_string(std::llround(avg)) + "/" + std::to_string(std::llround(max_ms));
}

Outcome primary_result(const LoopEnd& end, const std::optional<std::string>& close_error) {
  switch (end.exit) {
    case PrimaryExit::WriteFailed: return std::unexpected(std::string(kWriteFailedEnd));
    case PrimaryExit::LaneFailed: return std::unexpected(std::string(kOtherLaneFailedEnd) + end.lane_failure);
    case PrimaryExit::Unsubscribed:
      if (close_error) return std::unexpected(*close_error);
      TAVRIC_INFO(kDcPrimaryTarget, "B3 zero-copy(mac) primary forwarder stopped (unsubscribed)",
                  {"emitted", end.written});
      return Outcome{};
    case PrimaryExit::Reaped:
    case PrimaryExit::Ended:
      if (close_error) return std::unexpected(*close_error);
      TAVRIC_INFO(kDcPrimaryTarget, "B3 zero-copy(mac) pump ended", {"emitted", end.written});
      return Outcome{};
  }
  return Outcome{};
}

}  // namespace tavric_host::lane_pump::dc_primary::internal
