// Multi-producer, single-consumer queues, bounded and unbounded.
//
//   auto [tx, rx] = mpsc::channel<Command>(256);
//   co_await tx.send(cmd);                       // waits for a free slot
//   tx.try_send(cmd);                            // full or closed: value back
//   auto permit = co_await tx.reserve();         // a slot, then send later
//   permit->send(cmd);
//   while (auto m = co_await rx.recv()) { ... }  // nullopt once all senders
//                                                // (and permits) are gone
//
//   auto [utx, urx] = mpsc::unbounded_channel<Event>();
//   utx.send(ev);                                // never waits
//
// Waiting senders get slots in FIFO order. A permit holds one slot; dropping
// it unused frees the slot (and lets a closed, drained receiver finish).
// `Receiver::close()` makes every send fail while items already queued stay
// receivable. Dropping a pending send or recv loses nothing: an item is only
// moved when the operation completes.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/wait_list.h"
#include "platform/runtime/panic.h"

namespace platform::runtime::mpsc {

// The receiver is gone or closed; the value comes back.
template <typename T>
struct SendError {
  T value;
};
enum class TrySendErrorKind { full, closed };
template <typename T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  bool is_full() const noexcept { return kind == TrySendErrorKind::full; }
  bool is_closed() const noexcept { return kind == TrySendErrorKind::closed; }
};
// A reserve on a closed channel.
struct ClosedError {
  friend bool operator==(ClosedError, ClosedError) = default;
};
enum class TryReserveError { full, closed };
enum class TryRecvError { empty, disconnected };

namespace internal {

namespace rd = runtime::internal;

struct SlotWaiter {
  rd::WaitNode node;
  bool granted = false;
};

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap), free(cap) {}

  std::mutex mu;
  std::deque<T> queue;
  const std::size_t capacity;  // max() when unbounded
  std::size_t free;            // slots neither queued nor reserved
  std::size_t senders = 1;
  std::size_t permits_out = 0;
  bool rx_closed = false;
  Waker rx_waker;
  rd::WaitList send_waiters;
  rd::WaitList closed_waiters;

  bool bounded() const noexcept { return capacity != std::numeric_limits<std::size_t>::max(); }

  // Frees one slot: the oldest waiting sender gets it, else it is free.
  void free_slot_locked(rd::WakeBatch& batch) {
    if (!bounded()) return;
    if (rd::WaitNode* n = send_waiters.pop_front()) {
      static_cast<SlotWaiter*>(n->owner)->granted = true;
      batch.add(std::move(n->waker));
    } else {
      ++free;
    }
  }
  bool drained_locked() const noexcept { return queue.empty() && permits_out == 0 && (senders == 0 || rx_closed); }
  void push_locked(T&& v, rd::WakeBatch& batch) {
    queue.push_back(std::move(v));
    batch.add(rx_waker);
  }
  void close_locked(rd::WakeBatch& batch) {
    rx_closed = true;
    while (rd::WaitNode* n = send_waiters.pop_front()) batch.add(std::move(n->waker));
    while (rd::WaitNode* n = closed_waiters.pop_front()) batch.add(std::move(n->waker));
  }
};

}  // namespace internal

template <typename T>
class Sender;

// One reserved slot. `send` fills it; dropping it unused frees it.
template <typename T>
class Permit {
 public:
  Permit(Permit&& o) noexcept : s_(std::move(o.s_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Permit() { reset(); }

  // Queues `v` in the reserved slot (dropped if the receiver closed since).
  void send(T v) {
    runtime::internal::WakeBatch batch;
    std::optional<T> dropped;
    {
      std::lock_guard lk(s_->mu);
      --s_->permits_out;
      if (s_->rx_closed) {
        dropped.emplace(std::move(v));
        s_->free_slot_locked(batch);
        if (s_->drained_locked()) batch.add(s_->rx_waker);
      } else {
        s_->push_locked(std::move(v), batch);
      }
    }
    s_.reset();
  }

 private:
  template <typename>
  friend class Sender;
  template <typename>
  friend class Reserve;
  explicit Permit(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  void reset() {
    if (!s_) return;
    runtime::internal::WakeBatch batch;
    {
      std::lock_guard lk(s_->mu);
      --s_->permits_out;
      s_->free_slot_locked(batch);
      if (s_->drained_locked()) batch.add(s_->rx_waker);
    }
    s_.reset();
  }
  std::shared_ptr<internal::State<T>> s_;
};

template <typename T>
class Reserve : public runtime::internal::LeafAwaiter<Reserve<T>> {
 public:
  explicit Reserve(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) { w_.node.owner = &w_; }
  Reserve(Reserve&& o) noexcept : s_(std::move(o.s_)) {
    w_.node.owner = &w_;
    if (o.queued_) panic("a pending reserve was moved");
  }
  ~Reserve() override {
    if (!s_) return;
    if (done_) {
      if (ok_ && !taken_) Permit<T> unused(s_);  // ready but never taken
      return;
    }
    if (!queued_) return;
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(s_->mu);
    if (w_.node.linked) {
      s_->send_waiters.remove(&w_.node);
    } else if (w_.granted) {
      s_->free_slot_locked(batch);  // granted but cancelled: pass the slot on
    }
  }

  bool poll(const Waker& w) override {
    std::lock_guard lk(s_->mu);
    if (done_) return true;
    if (s_->rx_closed) return finish(false);
    if (w_.granted) return finish(true);
    if (!queued_) {
      if (s_->free > 0 && s_->send_waiters.empty()) {
        --s_->free;
        return finish(true);
      }
      queued_ = true;
      w_.node.waker = w;
      s_->send_waiters.push_back(&w_.node);
      return false;
    }
    w_.node.waker.update(w);
    return false;
  }
  std::expected<Permit<T>, ClosedError> await_resume() {
    if (!ok_ || taken_) return std::unexpected(ClosedError{});
    taken_ = true;
    return Permit<T>(s_);
  }

 private:
  // Called under the lock. A successful reserve counts as an outstanding permit.
  bool finish(bool ok) {
    if (ok) {
      ++s_->permits_out;
    } else if (w_.granted) {
      ++s_->free;  // the slot granted before the close goes back
    }
    if (w_.node.linked) s_->send_waiters.remove(&w_.node);
    done_ = true;
    ok_ = ok;
    return true;
  }
  template <typename>
  friend class Sender;
  std::shared_ptr<internal::State<T>> s_;
  internal::SlotWaiter w_;
  bool queued_ = false;
  bool done_ = false;
  bool ok_ = false;
  bool taken_ = false;
};

template <typename T>
class Send : public runtime::internal::LeafAwaiter<Send<T>> {
 public:
  Send(std::shared_ptr<internal::State<T>> s, T v) : r_(std::move(s)), v_(std::move(v)) {}
  bool poll(const Waker& w) override { return r_.poll(w); }
  std::expected<void, SendError<T>> await_resume() {
    auto p = r_.await_resume();
    if (!p) return std::unexpected(SendError<T>{std::move(*v_)});
    p->send(std::move(*v_));
    return {};
  }

 private:
  Reserve<T> r_;
  std::optional<T> v_;
};

template <typename T>
class ClosedWait : public runtime::internal::LeafAwaiter<ClosedWait<T>> {
 public:
  explicit ClosedWait(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  ClosedWait(ClosedWait&& o) noexcept : s_(std::move(o.s_)) {}
  ~ClosedWait() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->closed_waiters.remove(&node_);
  }
  bool poll(const Waker& w) {
    std::lock_guard lk(s_->mu);
    if (s_->rx_closed) return true;
    if (node_.linked) {
      node_.waker.update(w);
    } else {
      node_.waker = w;
      s_->closed_waiters.push_back(&node_);
    }
    return false;
  }
  void await_resume() noexcept {}

 private:
  std::shared_ptr<internal::State<T>> s_;
  runtime::internal::WaitNode node_;
};

// Shared by the bounded and unbounded senders: counting, closing, queries.
template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  SenderBase(SenderBase&& o) noexcept : s_(std::move(o.s_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderBase() {
    if (!s_) return;
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) batch.add(s_->rx_waker);
  }

  // The receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->rx_closed;
  }
  // Completes when the receiver is gone or closed.
  ClosedWait<T> closed() const { return ClosedWait<T>(s_); }
  bool same_channel(const SenderBase& o) const noexcept { return s_ == o.s_; }

 protected:
  explicit SenderBase(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  std::shared_ptr<internal::State<T>> s_;
};

template <typename T>
class WeakSender;

template <typename T>
class Sender : public SenderBase<T> {
 public:
  explicit Sender(std::shared_ptr<internal::State<T>> s) noexcept : SenderBase<T>(std::move(s)) {}

  // A handle that does not keep the channel open; see WeakSender.
  WeakSender<T> downgrade() const { return WeakSender<T>(this->s_); }

  // Waits for a slot, then queues `v`; the value comes back if the receiver
  // is gone or closed.
  Send<T> send(T v) const { return Send<T>(this->s_, std::move(v)); }
  // Waits for a slot and holds it.
  Reserve<T> reserve() const { return Reserve<T>(this->s_); }

  std::expected<void, TrySendError<T>> try_send(T v) const {
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(this->s_->mu);
    auto& s = *this->s_;
    if (s.rx_closed) return std::unexpected(TrySendError<T>{TrySendErrorKind::closed, std::move(v)});
    if (s.free == 0 || !s.send_waiters.empty()) {
      return std::unexpected(TrySendError<T>{TrySendErrorKind::full, std::move(v)});
    }
    --s.free;
    s.push_locked(std::move(v), batch);
    return {};
  }
  std::expected<Permit<T>, TryReserveError> try_reserve() const {
    std::lock_guard lk(this->s_->mu);
    auto& s = *this->s_;
    if (s.rx_closed) return std::unexpected(TryReserveError::closed);
    if (s.free == 0 || !s.send_waiters.empty()) return std::unexpected(TryReserveError::full);
    --s.free;
    ++s.permits_out;
    return Permit<T>(this->s_);
  }

  // Free slots right now.
  std::size_t capacity() const {
    std::lock_guard lk(this->s_->mu);
    return this->s_->free;
  }
  std::size_t max_capacity() const noexcept { return this->s_->capacity; }
};

// A sender that does not count: the receiver still sees the channel close
// when the last strong sender goes. `upgrade` yields a strong sender only
// while another one exists.
template <typename T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const std::shared_ptr<internal::State<T>>& s) noexcept : s_(s) {}

  std::optional<Sender<T>> upgrade() const {
    std::shared_ptr<internal::State<T>> s = s_.lock();
    if (!s) return std::nullopt;
    {
      std::lock_guard lk(s->mu);
      if (s->senders == 0) return std::nullopt;
      ++s->senders;
    }
    return Sender<T>(std::move(s));
  }

 private:
  std::weak_ptr<internal::State<T>> s_;
};

template <typename T>
class UnboundedSender : public SenderBase<T> {
 public:
  explicit UnboundedSender(std::shared_ptr<internal::State<T>> s) noexcept : SenderBase<T>(std::move(s)) {}

  // Queues `v` at once; the value comes back if the receiver is gone or closed.
  std::expected<void, SendError<T>> send(T v) const {
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(this->s_->mu);
    if (this->s_->rx_closed) return std::unexpected(SendError<T>{std::move(v)});
    this->s_->push_locked(std::move(v), batch);
    return {};
  }
};

template <typename T>
class Recv : public runtime::internal::LeafAwaiter<Recv<T>> {
 public:
  explicit Recv(internal::State<T>* s) noexcept : s_(s) {}
  bool poll(const Waker& w) override {
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) {
      out_.emplace(std::move(s_->queue.front()));
      s_->queue.pop_front();
      s_->free_slot_locked(batch);
      return true;
    }
    if (s_->drained_locked()) return true;
    s_->rx_waker.update(w);
    return false;
  }
  // The next item, or nothing once the channel is closed and drained.
  std::optional<T> await_resume() { return std::move(out_); }

 private:
  internal::State<T>* s_;
  std::optional<T> out_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Awaits the next item; nothing once closed (or all senders and permits
  // gone) and drained. One receive at a time.
  Recv<T> recv() { return Recv<T>(s_.get()); }

  std::expected<T, TryRecvError> try_recv() {
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) {
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      s_->free_slot_locked(batch);
      return v;
    }
    if (s_->drained_locked()) return std::unexpected(TryRecvError::disconnected);
    return std::unexpected(TryRecvError::empty);
  }

  // Makes every later send fail; queued items stay receivable.
  void close() {
    runtime::internal::WakeBatch batch;
    std::lock_guard lk(s_->mu);
    s_->close_locked(batch);
  }
  std::size_t len() const {
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }
  bool is_empty() const { return len() == 0; }
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return s_->rx_closed || s_->senders == 0;
  }

 private:
  void drop() {
    if (!s_) return;
    std::deque<T> rest;
    {
      runtime::internal::WakeBatch batch;
      std::lock_guard lk(s_->mu);
      s_->close_locked(batch);
      rest.swap(s_->queue);
      s_->rx_waker.reset();
    }
    s_.reset();
  }
  std::shared_ptr<internal::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("a bounded channel needs a capacity of at least 1");
  auto s = std::make_shared<internal::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<internal::State<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(s), Receiver<T>(s)};
}

template <typename T>
using UnboundedReceiver = Receiver<T>;

}  // namespace platform::runtime::mpsc
