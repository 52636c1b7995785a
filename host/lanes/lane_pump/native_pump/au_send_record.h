// What one written access unit cost the pump, and the per-window summary of
// the slowest of them.
//
// `AuSendRecord` is filled as the unit goes: its identity, queue residence
// and wall-clock stamps at the send start, the paced rate and bucket level
// it was sent at, the packetize time, then the pacing and write time of
// each original. `AuAggregate` keeps, for the current reporting window, the
// largest pacing and write totals and the slowest unit (packetize + pacing
// + writes); on a tie the newer unit is kept, so the report names the
// latest unit that showed the worst time.
//
//   AuAggregate agg;
//   agg.add(record);
//   if (au_trace_due(threshold_ms, au_write_ms)) { ... }
//   agg.clear_window();
#pragma once

#include <cstdint>
#include <optional>

#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::native_pump {

struct AuSendRecord {
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  bool key = false;
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
  std::uint32_t rtp_ts = 0;
  // Host wall clock, microseconds.
  std::uint64_t capture_us = 0;
  std::uint64_t encoded_us = 0;
  std::uint64_t send_start_us = 0;
  std::uint64_t send_end_us = 0;
  std::uint64_t residence_ms = 0;
  std::uint64_t packetize_us = 0;
  std::uint64_t pace_us = 0;
  std::uint64_t write_us = 0;
  std::uint64_t write_max_us = 0;
  std::uint64_t paced_kbps = 0;
  std::uint64_t bucket_bytes = 0;

  // Packetize, pacing and writes together, in whole milliseconds.
  std::uint64_t send_ms() const;
  // One original's pacing and write time.
  void add_write(std::uint64_t paced_us, std::uint64_t written_us);
};

struct AuAggregate {
  std::uint64_t max_pace_ms = 0;
  std::uint64_t max_write_ms = 0;
  std::optional<AuSendRecord> slowest;

  void add(const AuSendRecord& record);
  // A new reporting window: the maxima and the slowest unit are forgotten.
  void clear_window();
};

// Microseconds from `from` to `to`; 0 when `to` is not later.
std::uint64_t micros_between(platform::runtime::Instant from, platform::runtime::Instant to);

// A unit whose writes took at least the trace threshold is reported.
constexpr bool au_trace_due(std::optional<std::uint32_t> threshold_ms, std::uint64_t au_write_ms) {
  return threshold_ms && au_write_ms >= *threshold_ms;
}

// The host wall clock read through the runtime's clock: anchored once, so
// stamps move with the runtime's instants (and with virtual time in tests).
class WallStamps {
 public:
  explicit WallStamps(platform::runtime::Instant anchor);
  std::uint64_t us_at(platform::runtime::Instant at) const;

 private:
  platform::runtime::Instant anchor_;
  std::uint64_t anchor_us_ = 0;
};

}  // namespace tavric_host::lane_pump::native_pump
