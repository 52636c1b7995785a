// An async mutex whose guard may be held across awaits. Waiters get the lock
// in the order they asked for it (FIFO), so a stream of lockers cannot starve
// an earlier one. A task cancelled while waiting leaves the queue; one
// cancelled while holding the guard releases it (the guard is destroyed).
//
//   Mutex<Slot> slot;
//   { auto g = co_await slot.lock(); g->value = 1; co_await write(*g); }
//
// For short critical sections without awaits prefer PoisonMutex (blocking).
#pragma once

#include <optional>
#include <variant>

#include "platform/runtime/semaphore.h"

namespace platform::runtime {

template <typename T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    Guard(SemaphorePermit p, T* v) noexcept : p_(std::move(p)), v_(v) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    T& operator*() const noexcept { return *v_; }
    T* operator->() const noexcept { return v_; }
    // Releases the lock now.
    void unlock() noexcept { p_.reset(); }

   private:
    SemaphorePermit p_;
    T* v_;
  };

  class Lock : public internal::LeafAwaiter<Lock> {
   public:
    Lock(Acquire a, T* v) noexcept : a_(std::move(a)), v_(v) {}
    bool poll(const Waker& w) { return a_.poll(w); }
    Guard await_resume() { return Guard(std::move(*a_.await_resume()), v_); }

   private:
    Acquire a_;
    T* v_;
  };

  Mutex() = default;
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Mutex(T v) : value_(std::move(v)) {}

  Lock lock() { return Lock(sem_.acquire(1), &value_); }
  std::optional<Guard> try_lock() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return Guard(std::move(*p), &value_);
  }

 private:
  Semaphore sem_{1};
  T value_{};
};

}  // namespace platform::runtime
