// Broadcast channel: every receiver gets every value sent after it
// subscribed, from a ring of fixed capacity. Senders never wait; a receiver
// that falls more than `capacity` values behind gets `Lagged(n)` (n values it
// missed) and then resumes at the oldest value still retained.
//
//   auto [tx, rx] = broadcast::channel<Frame>(16);
//   tx.send(frame);                              // error if no receiver is left
//   auto r = co_await rx.recv();                 // expected<Frame, RecvError>
//   if (!r && r.error().is_lagged()) credit(r.error().skipped);
//
// Values are copied to each receiver: send cheap-to-copy values (or
// shared_ptr). `recv()` reports Closed once every sender is gone and the
// receiver has seen everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/wait_list.h"
#include "platform/runtime/panic.h"

namespace platform::runtime::broadcast {

struct RecvError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t skipped = 0;  // for lagged

  static RecvError lagged(std::uint64_t n) noexcept { return {Kind::lagged, n}; }
  static RecvError closed() noexcept { return {Kind::closed, 0}; }
  bool is_lagged() const noexcept { return kind == Kind::lagged; }
  bool is_closed() const noexcept { return kind == Kind::closed; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

struct TryRecvError {
  enum class Kind { empty, lagged, closed };
  Kind kind;
  std::uint64_t skipped = 0;
  bool is_empty() const noexcept { return kind == Kind::empty; }
  bool is_lagged() const noexcept { return kind == Kind::lagged; }
  bool is_closed() const noexcept { return kind == Kind::closed; }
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
  explicit State(std::size_t cap) : ring(cap) {}
  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // position of the next value to be written
  std::size_t senders = 1;
  std::size_t receivers = 1;
  rd::WaitList waiters;

  std::uint64_t oldest() const noexcept {
    const std::uint64_t cap = ring.size();
    return tail > cap ? tail - cap : 0;
  }
  void wake_all() {
    rd::WakeBatch batch;
    while (rd::WaitNode* n = waiters.pop_front()) batch.add(std::move(n->waker));
  }
};

enum class Take { value, empty, lagged, closed };
}  // namespace internal

template <typename T>
class Receiver;

template <typename T>
class Recv : public runtime::internal::LeafAwaiter<Recv<T>> {
 public:
  explicit Recv(Receiver<T>* rx) noexcept : rx_(rx) {}
  Recv(Recv&& o) noexcept : rx_(o.rx_) {
    if (o.node_.linked) panic("a pending broadcast receive was moved");
  }
  ~Recv();
  bool poll(const Waker& w);
  std::expected<T, RecvError> await_resume() {
    if (kind_ == internal::Take::value) return std::move(*out_);
    if (kind_ == internal::Take::lagged) return std::unexpected(RecvError::lagged(skipped_));
    return std::unexpected(RecvError::closed());
  }

 private:
  Receiver<T>* rx_;
  runtime::internal::WaitNode node_;
  std::optional<T> out_;
  internal::Take kind_ = internal::Take::empty;
  std::uint64_t skipped_ = 0;
  bool queued_ = false;  // ever linked; `node_.linked` itself is read under the lock only
};

template <typename T>
class Receiver {
 public:
  Receiver(std::shared_ptr<internal::State<T>> s, std::uint64_t next) noexcept : s_(std::move(s)), next_(next) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  Recv<T> recv() { return Recv<T>(this); }
  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(s_->mu);
    std::optional<T> out;
    std::uint64_t skipped = 0;
    switch (take_locked(out, skipped)) {
      case internal::Take::value: return std::move(*out);
      case internal::Take::lagged: return std::unexpected(TryRecvError{TryRecvError::Kind::lagged, skipped});
      case internal::Take::closed: return std::unexpected(TryRecvError{TryRecvError::Kind::closed, 0});
      case internal::Take::empty: break;
    }
    return std::unexpected(TryRecvError{TryRecvError::Kind::empty, 0});
  }
  // A new receiver of the same channel that starts with the next value sent.
  Receiver resubscribe() const {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return Receiver(s_, s_->tail);
  }
  // The receivers of this channel, this one included.
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  // The senders left on this channel; 0 once it is closed.
  std::size_t sender_count() const {
    std::lock_guard lk(s_->mu);
    return s_->senders;
  }
  // Values sent and not yet received (retained ones only).
  std::size_t len() const {
    std::lock_guard lk(s_->mu);
    const std::uint64_t from = next_ < s_->oldest() ? s_->oldest() : next_;
    return static_cast<std::size_t>(s_->tail - from);
  }

 private:
  friend class Recv<T>;
  internal::Take take_locked(std::optional<T>& out, std::uint64_t& skipped) {
    const std::uint64_t oldest = s_->oldest();
    if (next_ < oldest) {
      skipped = oldest - next_;
      next_ = oldest;
      return internal::Take::lagged;
    }
    if (next_ < s_->tail) {
      out.emplace(*s_->ring[next_ % s_->ring.size()]);
      ++next_;
      return internal::Take::value;
    }
    if (s_->senders == 0) return internal::Take::closed;
    return internal::Take::empty;
  }
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->receivers;
    }
    s_.reset();
  }
  std::shared_ptr<internal::State<T>> s_;
  std::uint64_t next_;
};

template <typename T>
Recv<T>::~Recv() {
  // A sender unlinks the node under the lock when it wakes us, possibly on
  // another thread, so the link is looked at under the lock too.
  if (!queued_) return;
  std::lock_guard lk(rx_->s_->mu);
  if (node_.linked) rx_->s_->waiters.remove(&node_);
}

template <typename T>
bool Recv<T>::poll(const Waker& w) {
  auto& s = *rx_->s_;
  std::lock_guard lk(s.mu);
  kind_ = rx_->take_locked(out_, skipped_);
  if (kind_ != internal::Take::empty) {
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
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->senders == 0) s_->wake_all();
  }

  // Sends to every current receiver; returns how many there are. With no
  // receiver the value comes back.
  std::expected<std::size_t, SendError<T>> send(T v) const {
    std::optional<T> old;
    std::lock_guard lk(s_->mu);
    if (s_->receivers == 0) return std::unexpected(SendError<T>{std::move(v)});
    auto& slot = s_->ring[s_->tail % s_->ring.size()];
    old = std::move(slot);  // destroyed after the lock is released
    slot.emplace(std::move(v));
    ++s_->tail;
    s_->wake_all();
    return s_->receivers;
  }
  Receiver<T> subscribe() const {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return Receiver<T>(s_, s_->tail);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }

 private:
  std::shared_ptr<internal::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("a broadcast channel needs a capacity of at least 1");
  auto s = std::make_shared<internal::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s, 0)};
}

}  // namespace platform::runtime::broadcast
