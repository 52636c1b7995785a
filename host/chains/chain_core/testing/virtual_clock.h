// A watch clock for tests: every sleep moves virtual time on by its length
// at once, then runs the hook with the new time, on the sleeping thread. A
// hook that sends a unit at 9 s makes the unit arrive at 9 s, however fast
// the machine is.
//
// Time stands still while a test holds the clock frozen: a sleep then returns
// at once without moving the clock or running the hook. A test freezes it
// while it builds a chain, so the watch thread, which starts first, cannot
// spend the readiness bound (or pass a scripted instant) while a loaded
// machine keeps the building thread waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "host/chains/chain_core/watch_clock.h"

namespace tavric_host::chain_core::testing {

class VirtualClock final : public WatchClock {
 public:
  using Hook = std::function<void(std::chrono::milliseconds)>;

  // Keeps time still while it lives; guards nest.
  class Frozen {
   public:
    explicit Frozen(VirtualClock& clock) : clock_(&clock) { clock_->frozen_.fetch_add(1); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    ~Frozen() { clock_->frozen_.fetch_sub(1); }

   private:
    VirtualClock* clock_;
  };

  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_.load()));
  }
  void sleep(std::chrono::milliseconds d) override {
    if (frozen_.load() > 0) {
      // Lets the thread that holds time still get on with its work.
      std::this_thread::yield();
      return;
    }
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
  std::atomic<int> frozen_{0};
  std::mutex mu_;
  Hook hook_;
};

}  // namespace tavric_host::chain_core::testing
