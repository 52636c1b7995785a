#include "velid-transport-core/clock/clock.h"

#include <fmt/format.h>
#include <sys/timex.h>

#include <algorithm>
#include <limits>

namespace velid_transport_core::clock {

std::string ClockHealth::debug() const {
  switch (kind) {
    case Kind::healthy: return "Healthy";
    case Kind::degraded: return fmt::format("Degraded {{ reason: \"{}\" }}", reason);
    case Kind::unknown: break;
  }
  return "Unknown";
}

Int128 StepDetector::offset_of(const hlc::PhysicalClock& clock) {
  const auto wall = static_cast<Int128>(clock.wall_micros());
  const auto mono = static_cast<Int128>(clock.monotonic().count() / 1000);
  return wall - mono;
}

StepDetector::StepDetector(const hlc::PhysicalClock& clock) : offset_(offset_of(clock)) {}

ClockStep StepDetector::poll(const hlc::PhysicalClock& clock) {
  const Int128 now = offset_of(clock);
  const Int128 delta = now - offset_;
  offset_ = now;
  const Int128 magnitude = delta < 0 ? -delta : delta;
  // Capped so that it fits the duration's signed count.
  constexpr auto kCap = static_cast<Int128>(std::numeric_limits<std::int64_t>::max());
  const auto by = std::chrono::microseconds(static_cast<std::int64_t>(std::min(magnitude, kCap)));
  if (delta > 1000) return {ClockStep::Kind::forward, by};
  if (delta < -1000) return {ClockStep::Kind::backward, by};
  return {};
}

LocalClockStatus local_clock_status() {
  timex tx{};
  tx.modes = 0;
  const int state = ::ntp_adjtime(&tx);
  LocalClockStatus s;
  if (state < 0) {
    s.sync = LocalClockStatus::Sync::unknown;
  } else if (state == TIME_ERROR || (tx.status & STA_UNSYNC) != 0) {
    s.sync = LocalClockStatus::Sync::unsynchronized;
  } else {
    s.sync = LocalClockStatus::Sync::synchronized;
  }
  return s;
}

ClockHealth assess(const LocalClockStatus& status, std::chrono::nanoseconds max_offset) {
  using Sync = LocalClockStatus::Sync;
  if (status.sync == Sync::unknown) return ClockHealth::unknown();
  if (status.sync == Sync::unsynchronized) return ClockHealth::degraded("clock is not synchronized");
  const std::chrono::nanoseconds half = max_offset / 2;
  if (status.est_error && status.est_error->count() != 0 && *status.est_error > half) {
    return ClockHealth::degraded(fmt::format("estimated clock error {} exceeds half of max_offset {}",
                                             hlc::compact_duration(*status.est_error),
                                             hlc::compact_duration(max_offset)));
  }
  const std::chrono::nanoseconds threshold = std::max<std::chrono::nanoseconds>(half, std::chrono::milliseconds(1500));
  if (status.max_error && *status.max_error > threshold) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*status.max_error).count();
    return ClockHealth::degraded(fmt::format("maxerror {} suggests no time-daemon update for ~{}s",
                                             hlc::compact_duration(*status.max_error), micros / 500));
  }
  return ClockHealth::healthy();
}

}  // namespace velid_transport_core::clock
