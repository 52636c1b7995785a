// An async reader-writer lock whose guards may be held across awaits. FIFO:
// a writer waits for the readers already inside, and readers arriving after
// a waiting writer queue behind it, so writers are not starved.
//
//   RwLock<Roster> roster;
//   { auto r = co_await roster.read(); use(*r); }
//   { auto w = co_await roster.write(); w->add(peer); }
#pragma once

#include <optional>

#include "platform/runtime/semaphore.h"

namespace platform::runtime {

template <typename T>
class RwLock {
 public:
  static constexpr std::size_t max_readers = std::size_t{1} << 30;

  template <bool Write>
  class Guard {
   public:
    Guard(SemaphorePermit p, T* v) noexcept : p_(std::move(p)), v_(v) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    std::conditional_t<Write, T&, const T&> operator*() const noexcept { return *v_; }
    std::conditional_t<Write, T*, const T*> operator->() const noexcept { return v_; }

   private:
    SemaphorePermit p_;
    T* v_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  template <bool Write>
  class Lock : public internal::LeafAwaiter<Lock<Write>> {
   public:
    Lock(Acquire a, T* v) noexcept : a_(std::move(a)), v_(v) {}
    bool poll(const Waker& w) { return a_.poll(w); }
    Guard<Write> await_resume() { return Guard<Write>(std::move(*a_.await_resume()), v_); }

   private:
    Acquire a_;
    T* v_;
  };

  RwLock() = default;
  explicit RwLock(T v) : value_(std::move(v)) {}

  Lock<false> read() { return Lock<false>(sem_.acquire(1), &value_); }
  Lock<true> write() { return Lock<true>(sem_.acquire(max_readers), &value_); }
  std::optional<ReadGuard> try_read() {
    auto p = sem_.try_acquire(1);
    if (!p) return std::nullopt;
    return ReadGuard(std::move(*p), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto p = sem_.try_acquire(max_readers);
    if (!p) return std::nullopt;
    return WriteGuard(std::move(*p), &value_);
  }

 private:
  Semaphore sem_{max_readers};
  T value_{};
};

}  // namespace platform::runtime
