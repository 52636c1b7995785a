// Clocks and a random source for tests of the LAN sign-in: time moves only
// when the test advances it, and the random source can fail or repeat on
// demand.
#pragma once

#include <atomic>
#include <mutex>

#include "host/web/auth/auth.h"

namespace tavric_host::auth::testing {

class FakeClock final : public Clock {
 public:
  MonoInstant mono_now() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  std::optional<std::uint64_t> unix_now() override {
    std::lock_guard lock(mu_);
    return unix_;
  }
  std::optional<std::uint64_t> unix_ms() override {
    std::lock_guard lock(mu_);
    if (!unix_) return std::nullopt;
    return *unix_ * 1000;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    mono_ += d;
    if (unix_) *unix_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  void set_unix(std::optional<std::uint64_t> v) {
    std::lock_guard lock(mu_);
    unix_ = v;
  }

 private:
  std::mutex mu_;
  MonoInstant mono_ = MonoInstant(std::chrono::hours(1000));
  std::optional<std::uint64_t> unix_ = 1'800'000'000;
};

class FakeRandom final : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    if (fail.load()) return false;
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < out.size(); i += 8) {
      // splitmix64: distinct draws never repeat in a test's lifetime.
      std::uint64_t z = repeat.load() ? 0x5A5A5A5A5A5A5A5AULL : (next_ += 0x9E3779B97F4A7C15ULL);
      if (!repeat.load()) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
      }
      for (std::size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
    return true;
  }
  std::atomic<bool> fail{false};
  std::atomic<bool> repeat{false};  // every draw gives the same bytes

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
};

}  // namespace tavric_host::auth::testing
