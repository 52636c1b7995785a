// A blocking mutex that remembers a panic: if a holder unwinds (a panic or
// any exception passes through while it holds the guard), the lock becomes
// poisoned and later `lock()` calls report it instead of handing out data a
// half-finished update may have broken.
//
//   PoisonMutex<Book> book;
//   auto g = book.lock_or_panic("book lock");     // poisoned: fatal assertion
//   auto r = book.lock_recovered();               // takes over, says so
//   if (r.was_poisoned) log(...);
//
// Cancelling a task does not poison: cancellation is not a failure. Do not
// hold the guard across an await (it blocks a worker thread); use Mutex.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/panic.h"

namespace platform::runtime {

// The lock was poisoned by a holder that unwound.
struct PoisonError {
  friend bool operator==(PoisonError, PoisonError) = default;
};
enum class TryLockError { would_block, poisoned };

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), uncaught_(o.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) m_->poisoned_.store(true, std::memory_order_release);
      m_->mu_.unlock();
    }
    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* m) noexcept : m_(m), uncaught_(std::uncaught_exceptions()) {}
    PoisonMutex* m_;
    int uncaught_;
  };

  struct Recovered {
    Guard guard;
    bool was_poisoned;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T v) : value_(std::move(v)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // The guard, or PoisonError (the lock is not held then).
  std::expected<Guard, PoisonError> lock() {
    mu_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::unexpected(PoisonError{});
    }
    return Guard(this);
  }
  // Takes the lock even if poisoned, and says whether it was.
  Recovered lock_recovered() {
    mu_.lock();
    return Recovered{Guard(this), poisoned_.load(std::memory_order_acquire)};
  }
  // The guard; a poisoned lock is a fatal assertion "<name> poisoned".
  Guard lock_or_panic(std::string_view name) {
    auto g = lock();
    if (!g) panic(std::string(name) + " poisoned");
    return std::move(*g);
  }
  std::expected<Guard, TryLockError> try_lock() {
    if (!mu_.try_lock()) return std::unexpected(TryLockError::would_block);
    if (poisoned_.load(std::memory_order_acquire)) {
      mu_.unlock();
      return std::unexpected(TryLockError::poisoned);
    }
    return Guard(this);
  }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace platform::runtime
