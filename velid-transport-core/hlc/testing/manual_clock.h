// Test support: a physical clock whose wall and monotonic readings a test
// sets and steps, optionally advancing the monotonic reading on every read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "velid-transport-core/hlc/hlc.h"

namespace velid_transport_core::hlc::testing {

class ManualClock final : public PhysicalClock {
 public:
  explicit ManualClock(std::uint64_t wall_micros = 1'700'000'000'000'000ULL) : wall_(wall_micros) {}

  std::uint64_t wall_micros() const override { return wall_.load(); }
  std::chrono::nanoseconds monotonic() const override {
    return std::chrono::nanoseconds(mono_.fetch_add(step_.load()) + step_.load());
  }

  // Both clocks move forward together.
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += static_cast<std::uint64_t>(d.count() / 1000);
  }
  // Only the wall clock moves (a step): forward for positive micros.
  void step_wall(std::int64_t micros) { wall_ += static_cast<std::uint64_t>(micros); }
  void set_wall(std::uint64_t micros) { wall_ = micros; }
  // Every monotonic read first advances the monotonic clock by `d`.
  void advance_on_read(std::chrono::nanoseconds d) { step_ = d.count(); }

 private:
  std::atomic<std::uint64_t> wall_;
  mutable std::atomic<std::int64_t> mono_{0};
  std::atomic<std::int64_t> step_{0};
};

}  // namespace velid_transport_core::hlc::testing
