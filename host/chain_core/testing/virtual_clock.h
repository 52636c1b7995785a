// A watch clock for tests: every sleep moves virtual time on by its length
// at once, then runs the hook with the new time, on the sleeping thread. A
// hook that sends a unit at 9 s makes the unit arrive at 9 s, however fast
// the machine is.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "host/chain_core/watch_clock.h"

namespace tavric_host::chain_core::testing {

class VirtualClock final : public WatchClock {
 public:
  using Hook = std::function<void(std::chrono::milliseconds)>;

  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_.load()));
  }
  void sleep(std::chrono::milliseconds d) override {
    const auto at = std::chrono::milliseconds(elapsed_.fetch_add(d.count()) + d.count());
    Hook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(at);
  }
  void set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(elapsed_.load()); }

 private:
  std::atomic<std::int64_t> elapsed_{0};
  std::mutex mu_;
  Hook hook_;
};

}  // namespace tavric_host::chain_core::testing
