// The clock a document store stamps entries with, and checks remote entries
// against. The node injects its hybrid logical clock; without one the store
// uses SystemClock.
//
// The store calls `now` on its writer thread only (it may block there, never
// on a runtime worker); `observe` and `max_future_shift` may be called from
// any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

namespace platform::docs {

class Clock {
 public:
  virtual ~Clock() = default;
  // A µs timestamp for a local entry, or an error text ("clock unavailable: …");
  // an error fails that write only. May block.
  virtual std::expected<std::uint64_t, std::string> now() = 0;
  // Merges a remote entry's timestamp; false refuses the entry.
  virtual bool observe(std::uint64_t timestamp) = 0;
  // How far ahead of local time, in µs, a remote entry may be stamped.
  virtual std::uint64_t max_future_shift() const = 0;
};

// The wall clock in µs, never issuing the same or a smaller timestamp twice
// and never below a timestamp it observed; refuses remote timestamps more
// than 2 × max_drift ahead of the wall clock.
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::chrono::microseconds max_drift = std::chrono::milliseconds(500));
  std::expected<std::uint64_t, std::string> now() override;
  bool observe(std::uint64_t timestamp) override;
  std::uint64_t max_future_shift() const override { return shift_; }

  static std::uint64_t wall_micros();

 private:
  std::uint64_t shift_;
  std::mutex mu_;
  std::uint64_t last_ = 0;
};

}  // namespace platform::docs
