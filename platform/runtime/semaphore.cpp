/*
 * Moves permits from a shared count to a queue of acquires, all under one mutex. An Acquire queues
 * on a poll that cannot be met at once; release_locked then fills the front request bit by bit
 * until it is granted, and await_resume turns the grant into a SemaphorePermit. Closing fails
 * those still queued, while an Acquire dropped early gives back what it had gathered.
 */
#include "platform/runtime/semaphore.h"

#include <algorithm>

#include "platform/runtime/panic.h"

namespace platform::runtime {
namespace internal {

void SemaphoreState::release_locked(std::size_t n, WakeBatch& batch) {
  permits += n;
  while (permits > 0 && !waiters.empty()) {
    auto* a = static_cast<Acquire*>(waiters.front()->owner);
    // With 3 permits and requests for 2 and 4 queued, the first takes 2 and leaves; the second
    // keeps 1, stays in front and ends the loop.
    const std::size_t take = std::min(permits, a->needed_ - a->assigned_);
    a->assigned_ += take;
    permits -= take;
    if (a->assigned_ < a->needed_) break;
    waiters.pop_front();
    a->granted_ = true;
    batch.add(std::move(a->node_.waker));
  }
}

void SemaphoreState::release(std::size_t n) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  WakeBatch batch;
  std::lock_guard lk(mu);
  release_locked(n, batch);
}

}  // namespace internal

Acquire::Acquire(Acquire&& o) noexcept : s_(std::move(o.s_)), needed_(o.needed_) {
  // The queue links node_ by address and reaches the Acquire through owner, so moving is allowed
  // only before the first poll.
  node_.owner = this;
  if (o.queued_) panic("an acquire was moved while queued");
}

Acquire::~Acquire() {
  if (!s_ || !queued_) return;
  internal::WakeBatch batch;
  std::lock_guard lk(s_->mu);
  if (node_.linked) s_->waiters.remove(&node_);
  // Give back what was assigned but never handed out as a permit.
  if (!consumed_ && assigned_ > 0) s_->release_locked(std::exchange(assigned_, 0), batch);
}

bool Acquire::poll(const Waker& w) {
  std::lock_guard lk(s_->mu);
  if (granted_ || failed_) return true;
  if (s_->closed) {
    failed_ = true;
    return true;
  }
  if (!queued_) {
    // Set on the fast path too, since the destructor returns an unused grant only when queued_ is
    // true.
    queued_ = true;
    if (s_->waiters.empty() && s_->permits >= needed_) {
      s_->permits -= needed_;
      assigned_ = needed_;
      granted_ = true;
      return true;
    }
    node_.waker = w;
    s_->waiters.push_back(&node_);
    internal::WakeBatch none;
    s_->release_locked(0, none);  // take what is free now if at the front
    return granted_;
  }
  node_.waker.update(w);
  return false;
}

std::expected<SemaphorePermit, AcquireError> Acquire::await_resume() {
  std::lock_guard lk(s_->mu);
  if (failed_ || !granted_) return std::unexpected(AcquireError{});
  consumed_ = true;
  return SemaphorePermit(s_, std::exchange(assigned_, 0));
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<internal::SemaphoreState>()) {
  if (permits > max_permits) panic("a semaphore cannot hold that many permits");
  s_->permits = permits;
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t n) const {
  std::lock_guard lk(s_->mu);
  if (s_->closed) return std::unexpected(TryAcquireError::closed);
  if (!s_->waiters.empty() || s_->permits < n) return std::unexpected(TryAcquireError::no_permits);
  s_->permits -= n;
  return SemaphorePermit(s_, n);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(s_->mu);
  return s_->permits;
}

void Semaphore::close() const {
  internal::WakeBatch batch;
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  // Granted requests have already left the queue and keep their permits.
  while (internal::WaitNode* n = s_->waiters.pop_front()) {
    auto* a = static_cast<Acquire*>(n->owner);
    a->failed_ = true;
    s_->permits += std::exchange(a->assigned_, 0);
    batch.add(std::move(n->waker));
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

}  // namespace platform::runtime
