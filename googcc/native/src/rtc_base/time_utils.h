// Host time for the controller. Tests and simulations install an override
// clock so that TimeMicros() and TimeUTCMicros() follow virtual time.
#pragma once

#include <cstdint>

namespace webrtc {

class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  virtual std::int64_t TimeNanos() const = 0;
};

// Installs (or with nullptr removes) the process-wide override clock. The
// caller keeps it alive while installed.
void SetClockForTesting(ClockInterface* clock);
ClockInterface* GetClockForTesting();

// Monotonic host time.
std::int64_t SystemTimeNanos();
std::int64_t SystemTimeMillis();
// The override clock when installed, else monotonic time.
std::int64_t TimeNanos();
std::int64_t TimeMillis();
std::int64_t TimeMicros();
// The override clock when installed, else the wall-clock time of day.
std::int64_t TimeUTCMicros();

inline std::int64_t TimeDiff(std::int64_t later, std::int64_t earlier) { return later - earlier; }

}  // namespace webrtc
