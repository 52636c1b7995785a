// A clock port for tests: answers from a script, then repeats its last
// reading; a reading of kPanicReading raises a fatal assertion instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/runtime/panic.h"

#include "host-control/handles/clock.h"

namespace tavric_host_control::handles::testing {

class ScriptedClock final : public ClockSource {
 public:
  static constexpr std::uint64_t kPanicReading = std::numeric_limits<std::uint64_t>::max();

  explicit ScriptedClock(std::deque<std::uint64_t> script = {0}) : script_(std::move(script)) {}

  ids::Timestamp sample() override { return next(); }
  ids::Timestamp observe() override { return next(); }
  void push(std::uint64_t reading) {
    std::lock_guard lock(mutex_);
    script_.push_back(reading);
  }
  std::uint64_t readings() const noexcept { return readings_.load(); }

 private:
  ids::Timestamp next() {
    readings_.fetch_add(1);
    std::uint64_t value = 0;
    {
      std::lock_guard lock(mutex_);
      value = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    if (value == kPanicReading) platform::runtime::panic("clock port failed");
    return ids::Timestamp{value};
  }

  std::mutex mutex_;
  std::deque<std::uint64_t> script_;
  std::atomic<std::uint64_t> readings_{0};
};

}  // namespace tavric_host_control::handles::testing
