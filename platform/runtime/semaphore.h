// An async counting semaphore with FIFO fairness: waiters are served in the
// order they started waiting, and a large request holds back smaller ones
// behind it. Permits return when their guard is dropped, unless forgotten.
//
//   Semaphore quota(4);
//   auto permit = co_await quota.acquire();    // expected<SemaphorePermit, Closed>
//   if (!permit) return;                        // closed
//   permit->forget();                           // consumed for good
//
// `close` fails every current and later acquire. The async Mutex and RwLock
// are built on it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/wait_list.h"

namespace platform::runtime {

// The error of an acquire on a closed semaphore.
struct AcquireError {
  friend bool operator==(AcquireError, AcquireError) = default;
};
enum class TryAcquireError { no_permits, closed };

namespace internal {
struct SemaphoreState {
  std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  WaitList waiters;
  // Adds permits and hands them to the waiters at the front of the queue.
  void release_locked(std::size_t n, WakeBatch& batch);
  void release(std::size_t n);
};
}  // namespace internal

class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(std::shared_ptr<internal::SemaphoreState> s, std::size_t n) noexcept : s_(std::move(s)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~SemaphorePermit() { reset(); }

  std::size_t num_permits() const noexcept { return n_; }
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept {
    n_ = 0;
    s_.reset();
  }
  void reset() noexcept {
    if (s_ && n_ > 0) s_->release(n_);
    n_ = 0;
    s_.reset();
  }

 private:
  std::shared_ptr<internal::SemaphoreState> s_;
  std::size_t n_ = 0;
};

class Acquire : public internal::LeafAwaiter<Acquire> {
 public:
  Acquire(std::shared_ptr<internal::SemaphoreState> s, std::size_t n) noexcept : s_(std::move(s)), needed_(n) {
    node_.owner = this;
  }
  Acquire(Acquire&& o) noexcept;
  Acquire(const Acquire&) = delete;
  ~Acquire();

  bool poll(const Waker& w);
  std::expected<SemaphorePermit, AcquireError> await_resume();

 private:
  friend struct internal::SemaphoreState;
  friend class Semaphore;
  std::shared_ptr<internal::SemaphoreState> s_;
  std::size_t needed_;
  std::size_t assigned_ = 0;
  internal::WaitNode node_;
  bool queued_ = false;
  bool granted_ = false;
  bool failed_ = false;
  bool consumed_ = false;
};

class Semaphore {
 public:
  // The most permits a semaphore holds.
  static constexpr std::size_t max_permits = std::size_t{1} << 40;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Acquire acquire(std::size_t n = 1) const { return Acquire(s_, n); }
  std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1) const;
  void add_permits(std::size_t n) const { s_->release(n); }
  std::size_t available_permits() const;
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<internal::SemaphoreState> s_;
};

}  // namespace platform::runtime
