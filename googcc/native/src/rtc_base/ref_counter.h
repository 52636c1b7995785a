// Atomic reference count for shared, immutable controller objects.
#pragma once

#include <atomic>
#include <cstdint>

namespace webrtc::webrtc_impl {

class RefCounter {
 public:
  explicit RefCounter(int initial) : count_(initial) {}

  // Adds one reference; the count must stay below INT32_MAX.
  void IncRef();
  // Drops one reference; true when it was the last one.
  bool DecRef();
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int> count_;
};

}  // namespace webrtc::webrtc_impl
