// What each attempt of one call did, for a caller that asks: pass a shared
// `CallReport` in the call options and read it after the call.
//
//   auto report = std::make_shared<CallReport>();
//   opts.report = report;
//   co_await channel.unary_marked(header, request, opts, 1);
//   for (const Attempt& a : report->attempts()) ...   // node, kind (0 answered ... 5 ambiguous), elapsed
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velid::connect::report {

// Kinds of attempt.
inline constexpr std::uint8_t kAnswered = 0;
inline constexpr std::uint8_t kFailed = 1;
inline constexpr std::uint8_t kDialFailed = 2;
inline constexpr std::uint8_t kRefused = 3;
inline constexpr std::uint8_t kDraining = 4;
inline constexpr std::uint8_t kAmbiguous = 5;

struct Attempt {
  std::string node;
  std::uint8_t kind = 0;
  std::chrono::nanoseconds elapsed{};
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

class CallReport {
 public:
  void clear() {
    std::lock_guard lk(mu_);
    attempts_.clear();
  }
  void push(std::string_view node, std::uint8_t kind, std::chrono::nanoseconds elapsed) {
    std::lock_guard lk(mu_);
    attempts_.push_back(Attempt{std::string(node), kind, elapsed});
  }
  std::vector<Attempt> attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Attempt> attempts_;
};

}  // namespace velid::connect::report
