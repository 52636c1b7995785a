// A cancellation token: cooperative stop signal shared by clones.
//
//   CancellationToken stop;
//   spawn(worker(stop));                // the worker selects on stop.cancelled()
//   stop.cancel();
//
// `child_token()` gives a token cancelled with its parent (and on its own).
// Cancelling is idempotent and wakes every waiter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/wait_list.h"

namespace platform::runtime {

namespace internal {
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  WaitList waiters;
  std::vector<std::weak_ptr<CancelState>> children;
  void cancel();
};
}  // namespace internal

class Cancelled : public internal::LeafAwaiter<Cancelled> {
 public:
  explicit Cancelled(std::shared_ptr<internal::CancelState> s) noexcept : s_(std::move(s)) {}
  Cancelled(Cancelled&& o) noexcept;
  Cancelled(const Cancelled&) = delete;
  ~Cancelled();
  bool poll(const Waker& w);
  void await_resume() noexcept {}

 private:
  std::shared_ptr<internal::CancelState> s_;
  internal::WaitNode node_;
};

class CancellationToken {
 public:
  CancellationToken() : s_(std::make_shared<internal::CancelState>()) {}

  void cancel() const { s_->cancel(); }
  bool is_cancelled() const noexcept { return s_->cancelled.load(std::memory_order_acquire); }
  // Completes once the token is cancelled.
  Cancelled cancelled() const { return Cancelled(s_); }
  CancellationToken child_token() const;

 private:
  explicit CancellationToken(std::shared_ptr<internal::CancelState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::CancelState> s_;
};

// Cancels the token when dropped.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : t_(std::move(t)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (t_) t_->cancel();
  }
  CancellationToken disarm() {
    CancellationToken t = std::move(*t_);
    t_.reset();
    return t;
  }

 private:
  std::optional<CancellationToken> t_;
};

}  // namespace platform::runtime
