// Wakers: how a suspended task is told to poll again.
//
// Every awaitable of the runtime, and any custom one built on `Awaitable`
// (awaitable.h), is polled with a `Waker`; when it is not ready it keeps the
// waker and calls `wake()` once readiness may have changed. Code outside a
// task (a test driving a poll by hand, a bridge to another event loop) can
// make its own waker from a `Wakeable`:
//
//   class CountingWake final : public Wakeable {
//    public:
//     CountingWake() : Wakeable(1) {}               // owned by the test, not by refs
//     void wake() noexcept override { ++count; }
//     std::atomic<int> count{0};
//    protected:
//     void destroy_self() noexcept override {}
//   };
//   CountingWake wake;
//   bool ready = receiver.poll(Waker(&wake));
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace platform::runtime {

// Something a waker can wake; reference counted because wakers outlive
// suspensions (they sit in wait lists and timer queues).
class Wakeable {
 public:
  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroy_self();
    }
  }
  virtual void wake() noexcept = 0;

 protected:
  explicit Wakeable(std::uint32_t initial_refs) noexcept : refs_(initial_refs) {}
  virtual ~Wakeable() = default;
  virtual void destroy_self() noexcept { delete this; }

 private:
  std::atomic<std::uint32_t> refs_;
};

// A handle that schedules a task to be polled again. Cheap to copy; waking a
// finished or cancelled task does nothing.
class Waker {
 public:
  Waker() noexcept = default;
  explicit Waker(Wakeable* target) noexcept : p_(target) {
    if (p_ != nullptr) p_->add_ref();
  }
  Waker(const Waker& o) noexcept : p_(o.p_) {
    if (p_ != nullptr) p_->add_ref();
  }
  Waker(Waker&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Waker& operator=(const Waker& o) noexcept {
    if (p_ != o.p_) {
      Waker tmp(o);
      std::swap(p_, tmp.p_);
    }
    return *this;
  }
  Waker& operator=(Waker&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Waker() { reset(); }

  void wake() const noexcept {
    if (p_ != nullptr) p_->wake();
  }
  bool will_wake(const Waker& o) const noexcept { return p_ == o.p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (p_ != nullptr) std::exchange(p_, nullptr)->release();
  }
  // Stores `w` unless this already wakes the same target (saves refcounting
  // on every re-poll).
  void update(const Waker& w) noexcept {
    if (!will_wake(w)) *this = w;
  }

 private:
  Wakeable* p_ = nullptr;
};

}  // namespace platform::runtime
