// A capture queue for tests that runs nothing by itself: blocks queued with
// `async` or `after` wait until the test runs them, in due order, on its own
// thread. Time is virtual (µs), so timers are checked without sleeping.
// Other threads (the lifecycle worker) may queue blocks while the test runs
// the queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/mac/dispatch/queue.h"

namespace tavric_host::capture_mac::testing {

class ManualQueue final : public platform::mac::dispatch::Queue {
 public:
  struct Pending {
    std::uint64_t due_us = 0;
    std::uint64_t seq = 0;
    platform::mac::dispatch::Block block;
  };

  void async(platform::mac::dispatch::Block block) override { after(std::chrono::nanoseconds(0), std::move(block)); }
  void after(std::chrono::nanoseconds delay, platform::mac::dispatch::Block block) override {
    const auto delay_us = static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0) / 1000);
    std::lock_guard lock(mu_);
    delays_.push_back(delay_us);
    pending_.push_back({now_us_ + delay_us, next_seq_++, std::move(block)});
  }
  const std::string& label() const noexcept override { return label_; }
  bool is_current() const noexcept override { return running_; }

  // Delays of every block queued so far, in µs, in queueing order.
  std::vector<std::uint64_t> delays_us() const {
    std::lock_guard lock(mu_);
    return delays_;
  }
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  std::uint64_t now_us() const {
    std::lock_guard lock(mu_);
    return now_us_;
  }

  // Advances virtual time to `until_us`, running every block due by then in
  // due order (ties in queueing order); blocks queued meanwhile run too when due.
  std::size_t run_until(std::uint64_t until_us) {
    std::size_t ran = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return a.due_us != b.due_us ? a.due_us < b.due_us : a.seq < b.seq;
      });
      if (next == pending_.end() || next->due_us > until_us) break;
      Pending p = std::move(*next);
      pending_.erase(next);
      now_us_ = std::max(now_us_, p.due_us);
      running_ = true;
      lock.unlock();
      p.block();
      lock.lock();
      running_ = false;
      ++ran;
    }
    now_us_ = std::max(now_us_, until_us);
    return ran;
  }
  std::size_t run_ready() { return run_until(now_us()); }

 private:
  mutable std::mutex mu_;
  std::string label_ = "com.ilvex.tavric.sck.zc";
  std::vector<Pending> pending_;
  std::vector<std::uint64_t> delays_;
  std::uint64_t now_us_ = 0;
  std::uint64_t next_seq_ = 0;
  std::atomic<bool> running_{false};
};

}  // namespace tavric_host::capture_mac::testing
