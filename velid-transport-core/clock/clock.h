// Clock health: what the node's health task runs once a minute.
//
//   StepDetector steps(*physical);
//   ClockStep s = steps.poll(*physical);                   // none / forward / backward
//   ClockHealth h = assess(local_clock_status(), 500ms);   // Healthy / Degraded{reason} / Unknown
//
// None of it keeps state but the detector; the detector re-anchors on every
// poll, so one step is reported once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "velid-transport-core/hlc/hlc.h"

namespace velid_transport_core::clock {

// wall − monotonic in µs needs more than 64 bits to hold every difference.
__extension__ typedef __int128 Int128;

struct ClockHealth {
  enum class Kind : std::uint8_t { healthy, degraded, unknown };
  Kind kind = Kind::unknown;
  std::string reason;  // degraded only

  static ClockHealth healthy() { return {Kind::healthy, {}}; }
  static ClockHealth degraded(std::string reason) { return {Kind::degraded, std::move(reason)}; }
  static ClockHealth unknown() { return {Kind::unknown, {}}; }
  // "Healthy", "Degraded { reason: \"…\" }", "Unknown".
  std::string debug() const;
  friend bool operator==(const ClockHealth&, const ClockHealth&) = default;
};

struct ClockStep {
  enum class Kind : std::uint8_t { none, forward, backward };
  Kind kind = Kind::none;
  std::chrono::microseconds by{0};
  friend bool operator==(const ClockStep&, const ClockStep&) = default;
};

// Steps of the wall clock against the monotonic clock, beyond 1 ms.
class StepDetector {
 public:
  explicit StepDetector(const hlc::PhysicalClock& clock);
  ClockStep poll(const hlc::PhysicalClock& clock);

 private:
  static Int128 offset_of(const hlc::PhysicalClock& clock);
  Int128 offset_;
};

struct LocalClockStatus {
  enum class Sync : std::uint8_t { synchronized, unsynchronized, unknown };
  std::optional<std::chrono::nanoseconds> max_error;
  std::optional<std::chrono::nanoseconds> est_error;
  Sync sync = Sync::unknown;
};

// The kernel's view through a read-only ntp_adjtime. The error estimates
// are left absent: the kernel's figures are not trusted here.
LocalClockStatus local_clock_status();

// The verdict for a status and the node's maximum clock offset.
ClockHealth assess(const LocalClockStatus& status, std::chrono::nanoseconds max_offset);

}  // namespace velid_transport_core::clock
