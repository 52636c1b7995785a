#include "host/lanes/lane_pump/native_pump/au_send_record.h"

#include <algorithm>
#include <chrono>

namespace tavric_host::lane_pump::native_pump {

std::uint64_t AuSendRecord::send_ms() const { return (packetize_us + pace_us + write_us) / 1000; }

void AuSendRecord::add_write(std::uint64_t paced_us, std::uint64_t written_us) {
  pace_us += paced_us;
  write_us += written_us;
  write_max_us = std::max(write_max_us, written_us);
}

void AuAggregate::add(const AuSendRecord& record) {
  max_pace_ms = std::max(max_pace_ms, record.pace_us / 1000);
  max_write_ms = std::max(max_write_ms, record.write_us / 1000);
  if (!slowest || record.send_ms() >= slowest->send_ms()) slowest = record;
}

void AuAggregate::clear_window() {
  max_pace_ms = 0;
  max_write_ms = 0;
  slowest.reset();
}

std::uint64_t micros_between(platform::runtime::Instant from, platform::runtime::Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

WallStamps::WallStamps(platform::runtime::Instant anchor) : anchor_(anchor) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  anchor_us_ = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

std::uint64_t WallStamps::us_at(platform::runtime::Instant at) const {
  const auto moved = std::chrono::duration_cast<std::chrono::microseconds>(at - anchor_).count();
  if (moved < 0) return anchor_us_ - std::min<std::uint64_t>(anchor_us_, static_cast<std::uint64_t>(-moved));
  return anchor_us_ + static_cast<std::uint64_t>(moved);
}

}  // namespace tavric_host::lane_pump::native_pump
