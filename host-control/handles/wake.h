// The one signal every producer raises after it has handed the actor
// something: a wake counter, then a notification of every waiting task.
//
// The actor reads `count()` before a cycle and again after it has armed its
// wait, so a signal that arrives while it is busy is never lost:
//
//   auto seen = wake.count();
//   ... serve a cycle ...
//   auto waiter = wake.notified();
//   waiter.enable();
//   if (wake.count() == seen) co_await waiter;
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/runtime/notify.h"

namespace tavric_host_control::handles {

class RuntimeWake {
 public:
  RuntimeWake() = default;
  RuntimeWake(const RuntimeWake&) = delete;
  RuntimeWake& operator=(const RuntimeWake&) = delete;

  // The item is already visible: count first, then wake.
  void signal() noexcept {
    counter_.fetch_add(1, std::memory_order_seq_cst);
    notify_.notify_waiters();
  }
  std::uint64_t count() const noexcept { return counter_.load(std::memory_order_seq_cst); }
  platform::runtime::Notified notified() { return notify_.notified(); }

 private:
  std::atomic<std::uint64_t> counter_{0};
  platform::runtime::Notify notify_;
};

}  // namespace tavric_host_control::handles
