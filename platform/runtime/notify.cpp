/*
 * A Notified joins its Notify's waiter list on its first poll unless a notification is already
 * there for it, and a notifier marks it by setting kind_ before taking its waker. The Notify's mu_
 * guards all of this state. The generation counter covers the gap between creating a Notified and
 * registering it, while permit_ keeps one notification that found nobody waiting.
 */
#include "platform/runtime/notify.h"

#include "platform/runtime/panic.h"

namespace platform::runtime {

Notified::Notified(Notified&& o) noexcept : notify_(o.notify_), generation_(o.generation_) {
  node_.owner = this;
  if (o.registered_) panic("a Notified was moved after it was enabled");
}

Notified::~Notified() {
  if (!registered_) return;
  // Declared before the lock guard, so the batch is destroyed only after mu_ has been released.
  internal::WakeBatch batch;
  std::lock_guard lk(notify_->mu_);
  if (node_.linked) {
    notify_->waiters_.remove(&node_);
  } else if (kind_ == Kind::one && !consumed_) {
    // Picked by notify_one but cancelled before it ran: hand it on.
    notify_->pass_on_locked(batch);
  }
}

bool Notified::poll_locked(const Waker* w) {
  if (kind_ != Kind::none) return true;
  if (!registered_) {
    registered_ = true;
    // Created at generation 4 and first polled at 5, it missed a notify_waiters in between, so it
    // completes and leaves a stored permit for another waiter.
    if (notify_->generation_ != generation_) {
      kind_ = Kind::all;
      return true;
    }
    if (notify_->permit_) {
      notify_->permit_ = false;
      kind_ = Kind::one;
      return true;
    }
    if (w != nullptr) node_.waker = *w;
    notify_->waiters_.push_back(&node_);
    return false;
  }
  if (w != nullptr) node_.waker.update(*w);
  return false;
}

bool Notified::enable() {
  std::lock_guard lk(notify_->mu_);
  return poll_locked(nullptr);
}

bool Notified::poll(const Waker& w) {
  std::lock_guard lk(notify_->mu_);
  if (poll_locked(&w)) {
    // From here the notification counts as received and the destructor no longer passes it on;
    // enable() leaves this unset.
    consumed_ = true;
    return true;
  }
  return false;
}

void Notify::pass_on_locked(internal::WakeBatch& batch) {
  if (internal::WaitNode* n = waiters_.pop_front()) {
    // The node sits inside a Notified.
    auto* waiter = static_cast<Notified*>(n->owner);
    waiter->kind_ = Notified::Kind::one;
    batch.add(std::move(n->waker));
  } else {
    permit_ = true;
  }
}

void Notify::notify_one() {
  internal::WakeBatch batch;
  std::lock_guard lk(mu_);
  pass_on_locked(batch);
}

void Notify::notify_waiters() {
  internal::WakeBatch batch;
  std::lock_guard lk(mu_);
  ++generation_;
  while (internal::WaitNode* n = waiters_.pop_front()) {
    auto* waiter = static_cast<Notified*>(n->owner);
    waiter->kind_ = Notified::Kind::all;
    batch.add(std::move(n->waker));
  }
}

Notified Notify::notified() {
  std::lock_guard lk(mu_);
  return Notified(this, generation_);
}

}  // namespace platform::runtime
