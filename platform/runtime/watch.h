// Watch channel: one current value with a version; receivers learn that it
// changed since they last looked. Intermediate values coalesce: a slow
// receiver sees the latest one.
//
//   auto [tx, rx] = watch::channel<Role>(Role::idle);
//   tx.send_replace(Role::primary);             // advances even with no receiver
//   co_await rx.changed();                       // expected<void, RecvError>
//   Role r = *rx.borrow_and_update();            // marks the value seen
//
// `borrow` holds a read lock: keep it short and never across an await.
// `changed()` fails once the sender is gone and nothing unseen is left.
// `Sender::subscribe()` gives a receiver that has seen the current value.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/wait_list.h"
#include "platform/runtime/panic.h"

namespace platform::runtime::watch {

// The sender is gone.
struct RecvError {
  friend bool operator==(RecvError, RecvError) = default;
};
// No receiver is left; the value comes back.
template <typename T>
struct SendError {
  T value;
};

namespace internal {
namespace rd = runtime::internal;
template <typename T>
struct State {
  template <typename... Args>
  explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}

  std::shared_mutex lock;
  T value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> receivers{1};
  std::mutex wait_mu;
  rd::WaitList waiters;
  rd::WaitList closed_waiters;

  void notify_changed() {
    rd::WakeBatch batch;
    std::lock_guard lk(wait_mu);
    while (rd::WaitNode* n = waiters.pop_front()) batch.add(std::move(n->waker));
  }
};
}  // namespace internal

// A borrowed value under the channel's read lock.
template <typename T>
class Ref {
 public:
  Ref(std::shared_lock<std::shared_mutex> lk, const T* v, bool changed) noexcept
      : lk_(std::move(lk)), v_(v), changed_(changed) {}
  const T& operator*() const noexcept { return *v_; }
  const T* operator->() const noexcept { return v_; }
  // The value had not been seen by this receiver when borrowed.
  bool has_changed() const noexcept { return changed_; }

 private:
  std::shared_lock<std::shared_mutex> lk_;
  const T* v_;
  bool changed_;
};

template <typename T>
class Receiver;

template <typename T>
class Changed : public runtime::internal::LeafAwaiter<Changed<T>> {
 public:
  explicit Changed(Receiver<T>* rx) noexcept : rx_(rx) {}
  Changed(Changed&& o) noexcept : rx_(o.rx_) {
    if (o.node_.linked) panic("a pending watch wait was moved");
  }
  ~Changed() {
    // The sender unlinks the node under the lock when it wakes us, possibly
    // on another thread, so the link is looked at under the lock too.
    if (!queued_) return;
    std::lock_guard lk(rx_->s_->wait_mu);
    if (node_.linked) rx_->s_->waiters.remove(&node_);
  }
  bool poll(const Waker& w);
  std::expected<void, RecvError> await_resume() {
    if (ok_) return {};
    return std::unexpected(RecvError{});
  }

 private:
  Receiver<T>* rx_;
  runtime::internal::WaitNode node_;
  bool ok_ = false;
  bool queued_ = false;  // ever linked; `node_.linked` itself is read under the lock only
};

template <typename T>
class Receiver {
 public:
  Receiver(std::shared_ptr<internal::State<T>> s, std::uint64_t seen) noexcept : s_(std::move(s)), seen_(seen) {}
  Receiver(const Receiver& o) : s_(o.s_), seen_(o.seen_) { s_->receivers.fetch_add(1, std::memory_order_relaxed); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    seen_ = o.seen_;
    return *this;
  }
  ~Receiver() {
    if (s_) s_->receivers.fetch_sub(1, std::memory_order_acq_rel);
  }

  // The current value; does not mark it seen.
  Ref<T> borrow() const {
    std::shared_lock lk(s_->lock);
    const bool changed = s_->version.load(std::memory_order_relaxed) != seen_;
    return Ref<T>(std::move(lk), &s_->value, changed);
  }
  // The current value, marked seen.
  Ref<T> borrow_and_update() {
    std::shared_lock lk(s_->lock);
    const std::uint64_t v = s_->version.load(std::memory_order_relaxed);
    const bool changed = v != seen_;
    seen_ = v;
    return Ref<T>(std::move(lk), &s_->value, changed);
  }
  // Whether an unseen value is there; an error once the sender is gone.
  std::expected<bool, RecvError> has_changed() const {
    if (s_->version.load(std::memory_order_acquire) != seen_) return true;
    if (s_->closed.load(std::memory_order_acquire)) return std::unexpected(RecvError{});
    return false;
  }
  void mark_unchanged() { seen_ = s_->version.load(std::memory_order_acquire); }
  void mark_changed() { seen_ = s_->version.load(std::memory_order_acquire) - 1; }
  // Completes when a value newer than the last seen one is there (and marks
  // it seen); an error once the sender is gone and nothing unseen is left.
  Changed<T> changed() { return Changed<T>(this); }
  bool same_channel(const Receiver& o) const noexcept { return s_ == o.s_; }

 private:
  friend class Changed<T>;
  std::shared_ptr<internal::State<T>> s_;
  std::uint64_t seen_;
};

template <typename T>
bool Changed<T>::poll(const Waker& w) {
  auto& s = *rx_->s_;
  auto check = [&] {
    const std::uint64_t v = s.version.load(std::memory_order_acquire);
    if (v != rx_->seen_) {
      rx_->seen_ = v;
      ok_ = true;
      return true;
    }
    if (s.closed.load(std::memory_order_acquire)) {
      ok_ = false;
      return true;
    }
    return false;
  };
  if (check()) return true;
  std::lock_guard lk(s.wait_mu);
  if (check()) {
    if (node_.linked) s.waiters.remove(&node_);
    return true;
  }
  if (node_.linked) {
    node_.waker.update(w);
  } else {
    node_.waker = w;
    s.waiters.push_back(&node_);
    queued_ = true;
  }
  return false;
}

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Publishes `v` if any receiver is left; otherwise hands it back.
  std::expected<void, SendError<T>> send(T v) {
    if (receiver_count() == 0) return std::unexpected(SendError<T>{std::move(v)});
    send_replace(std::move(v));
    return {};
  }
  // Publishes `v` whether or not anyone listens and returns the old value.
  T send_replace(T v) {
    {
      std::unique_lock lk(s_->lock);
      std::swap(v, s_->value);
      s_->version.fetch_add(1, std::memory_order_release);
    }
    s_->notify_changed();
    return v;
  }
  // Edits the value in place and publishes it.
  template <typename F>
  void send_modify(F&& f) {
    send_if_modified([&](T& v) {
      f(v);
      return true;
    });
  }
  // Edits in place; publishes (new version, wake-ups) only if `f` returns true.
  template <typename F>
  bool send_if_modified(F&& f) {
    {
      std::unique_lock lk(s_->lock);
      if (!f(s_->value)) return false;
      s_->version.fetch_add(1, std::memory_order_release);
    }
    s_->notify_changed();
    return true;
  }

  Ref<T> borrow() const {
    std::shared_lock lk(s_->lock);
    return Ref<T>(std::move(lk), &s_->value, false);
  }
  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const {
    std::shared_lock lk(s_->lock);
    s_->receivers.fetch_add(1, std::memory_order_relaxed);
    return Receiver<T>(s_, s_->version.load(std::memory_order_relaxed));
  }
  std::size_t receiver_count() const noexcept { return s_->receivers.load(std::memory_order_acquire); }
  bool is_closed() const noexcept { return receiver_count() == 0; }

 private:
  void drop() {
    if (!s_) return;
    s_->closed.store(true, std::memory_order_release);
    s_->notify_changed();
    s_.reset();
  }
  std::shared_ptr<internal::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto s = std::make_shared<internal::State<T>>(std::move(initial));
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace platform::runtime::watch
