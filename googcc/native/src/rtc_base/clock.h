// Clocks the controller reads time from. The controller session drives a
// SimulatedClock advanced to each command's time; everything else may use
// the process's real-time clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

// An NTP time: seconds since 1900 in the upper 32 bits, the fraction of a
// second (in units of 2^-32 s) in the lower 32 bits.
struct NtpTime {
  std::uint64_t value = 0;
  std::uint32_t seconds() const { return static_cast<std::uint32_t>(value >> 32); }
  std::uint32_t fractions() const { return static_cast<std::uint32_t>(value); }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp CurrentTime() = 0;
  std::int64_t TimeInMicroseconds() { return CurrentTime().us(); }
  std::int64_t TimeInMilliseconds() { return CurrentTime().ms(); }

  // Converts a time since the Unix epoch to NTP time.
  static NtpTime ConvertTimestampToNtpTime(Timestamp utc_time);

  // The process-wide real-time clock, created on first use.
  static Clock* GetRealTimeClock();
};

class RealTimeClock final : public Clock {
 public:
  Timestamp CurrentTime() override;
};

class SimulatedClock final : public Clock {
 public:
  explicit SimulatedClock(std::int64_t initial_time_us) : time_us_(initial_time_us) {}
  explicit SimulatedClock(Timestamp initial_time) : time_us_(initial_time.us()) {}

  Timestamp CurrentTime() override { return Timestamp::Micros(time_us_.load(std::memory_order_relaxed)); }
  void AdvanceTimeMicroseconds(std::int64_t delta_us) { time_us_.fetch_add(delta_us, std::memory_order_relaxed); }
  void AdvanceTime(TimeDelta delta) { AdvanceTimeMicroseconds(delta.us()); }

 private:
  std::atomic<std::int64_t> time_us_;
};

}  // namespace webrtc
