// Test support: a document clock whose timestamps and failures a test
// scripts, counting up from a start when nothing is scripted.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/docs/clock.h"

namespace platform::docs::testing {

class ScriptedClock : public Clock {
 public:
  explicit ScriptedClock(std::uint64_t start = 1'000'000, std::uint64_t shift = 1'000'000)
      : next_(start), shift_(shift) {}

  // The next answers of now(), in order.
  void script(std::expected<std::uint64_t, std::string> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  void refuse_observed(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }
  std::vector<std::uint64_t> observed() const {
    std::lock_guard lock(mu_);
    return observed_;
  }

  std::expected<std::uint64_t, std::string> now() override {
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      auto a = std::move(script_.front());
      script_.pop_front();
      return a;
    }
    return next_++;
  }
  bool observe(std::uint64_t timestamp) override {
    std::lock_guard lock(mu_);
    observed_.push_back(timestamp);
    return !refuse_;
  }
  std::uint64_t max_future_shift() const override { return shift_; }

 private:
  mutable std::mutex mu_;
  std::deque<std::expected<std::uint64_t, std::string>> script_;
  std::vector<std::uint64_t> observed_;
  std::uint64_t next_;
  std::uint64_t shift_;
  bool refuse_ = false;
};

}  // namespace platform::docs::testing
