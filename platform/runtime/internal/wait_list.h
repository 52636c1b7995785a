// An intrusive FIFO of waiters, guarded by the owning primitive's mutex.
// Nodes live inside awaiters (in coroutine frames), so linking allocates
// nothing and a cancelled awaiter unlinks itself in its destructor.
#pragma once

#include "platform/runtime/internal/poll.h"

namespace platform::runtime::internal {

struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  Waker waker;
  void* owner = nullptr;  // the awaiter this node belongs to
};

class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  WaitNode* front() const noexcept { return head_; }

  void push_back(WaitNode* n) noexcept {
    n->prev = tail_;
    n->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = n;
    } else {
      head_ = n;
    }
    tail_ = n;
    n->linked = true;
  }

  void remove(WaitNode* n) noexcept {
    if (!n->linked) return;
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head_ = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail_ = n->prev;
    }
    n->prev = n->next = nullptr;
    n->linked = false;
  }

  WaitNode* pop_front() noexcept {
    WaitNode* n = head_;
    if (n != nullptr) remove(n);
    return n;
  }

  template <typename F>
  void for_each(F&& f) {
    for (WaitNode* n = head_; n != nullptr; n = n->next) f(n);
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

// Wakers collected under a lock and woken after it is released, so a woken
// task never contends with the lock its waker still holds.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { wake_all(); }

  void add(Waker w) {
    if (!w) return;
    if (count_ < kInline) {
      inline_[count_++] = std::move(w);
    } else {
      w.wake();  // rare: many waiters; wake early rather than allocate
    }
  }
  void wake_all() noexcept {
    for (int i = 0; i < count_; ++i) {
      Waker w = std::move(inline_[i]);
      w.wake();
    }
    count_ = 0;
  }

 private:
  static constexpr int kInline = 8;
  Waker inline_[kInline];
  int count_ = 0;
};

}  // namespace platform::runtime::internal
