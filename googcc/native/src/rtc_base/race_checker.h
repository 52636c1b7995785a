// Debug aid marking code that must not run on two threads at once. The
// controller's objects are single-threaded by construction; nothing checks
// the state word today.
#pragma once

#include <atomic>

namespace webrtc {

class RaceChecker {
 public:
  RaceChecker() = default;

 private:
  std::atomic<int> access_count_{0};
};

}  // namespace webrtc
