#include "platform/runtime/cancel.h"

#include "platform/runtime/panic.h"

namespace platform::runtime {
namespace internal {

void CancelState::cancel() {
  std::vector<std::weak_ptr<CancelState>> kids;
  {
    WakeBatch batch;
    std::lock_guard lk(mu);
    if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
    while (WaitNode* n = waiters.pop_front()) batch.add(std::move(n->waker));
    kids.swap(children);
  }
  for (auto& k : kids) {
    if (auto c = k.lock()) c->cancel();
  }
}

}  // namespace internal

Cancelled::Cancelled(Cancelled&& o) noexcept : s_(std::move(o.s_)) {
  if (o.node_.linked) panic("a cancellation waiter was moved while waiting");
}

Cancelled::~Cancelled() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->waiters.remove(&node_);
}

bool Cancelled::poll(const Waker& w) {
  if (s_->cancelled.load(std::memory_order_acquire)) return true;
  std::lock_guard lk(s_->mu);
  if (s_->cancelled.load(std::memory_order_acquire)) return true;
  if (node_.linked) {
    node_.waker.update(w);
  } else {
    node_.waker = w;
    s_->waiters.push_back(&node_);
  }
  return false;
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<internal::CancelState>();
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled.load(std::memory_order_acquire)) {
      // Drop links to children that are gone, so a long-lived parent does
      // not grow without bound.
      std::erase_if(s_->children, [](const std::weak_ptr<internal::CancelState>& w) { return w.expired(); });
      s_->children.push_back(child);
      return CancellationToken(child);
    }
  }
  child->cancel();
  return CancellationToken(child);
}

}  // namespace platform::runtime
