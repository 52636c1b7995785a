// The time an owned chain's waits run on. The real clock sleeps; tests pass
// a virtual one whose sleeps advance it (and may act at a given instant), so
// the 10-second readiness bound is checked without waiting for it.
#pragma once

#include <chrono>
#include <memory>

namespace tavric_host::chain_core {

class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

std::shared_ptr<WatchClock> real_clock();

}  // namespace tavric_host::chain_core
