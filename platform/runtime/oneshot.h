// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot::channel<Reply>();
//   tx.send(reply);                                // fails if rx is gone
//   auto r = co_await rx;                          // expected<Reply, RecvError>
//
// The receiver tells, without waiting, a value / closed without value /
// still pending (`try_recv`). A value that was sent wins over a sender dropped
// afterwards. Dropping the sender unsent closes the channel; `Sender::closed()`
// completes when the receiver is dropped or closed.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/internal/poll.h"

namespace platform::runtime::oneshot {

// The sender went away without sending.
struct RecvError {
  friend bool operator==(RecvError, RecvError) = default;
};
enum class TryRecvError { empty, closed };

namespace internal {
template <typename T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool tx_alive = true;
  bool rx_alive = true;
  bool taken = false;
  Waker rx_waker;
  Waker tx_waker;
};
}  // namespace internal

template <typename T>
class Sender;

template <typename T>
class ClosedWait : public runtime::internal::LeafAwaiter<ClosedWait<T>> {
 public:
  explicit ClosedWait(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  bool poll(const Waker& w) {
    std::lock_guard lk(s_->mu);
    if (!s_->rx_alive) return true;
    s_->tx_waker.update(w);
    return false;
  }
  void await_resume() noexcept {}

 private:
  std::shared_ptr<internal::State<T>> s_;
};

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

  // Delivers the value; hands it back if the receiver is gone. Consumes the
  // sender.
  std::expected<void, T> send(T v) {
    if (!s_) return std::unexpected(std::move(v));
    Waker w;
    bool refused = false;
    {
      std::lock_guard lk(s_->mu);
      s_->tx_alive = false;
      if (!s_->rx_alive) {
        refused = true;
      } else {
        s_->value.emplace(std::move(v));
        w = std::move(s_->rx_waker);
      }
    }
    s_.reset();
    if (refused) return std::unexpected(std::move(v));
    w.wake();
    return {};
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->rx_alive;
  }
  ClosedWait<T> closed() const { return ClosedWait<T>(s_); }
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }

 private:
  void drop() {
    if (!s_) return;
    Waker w;
    {
      std::lock_guard lk(s_->mu);
      s_->tx_alive = false;
      w = std::move(s_->rx_waker);
    }
    s_.reset();
    w.wake();
  }
  std::shared_ptr<internal::State<T>> s_;
};

// Await the receiver itself (it is reusable only for `try_recv` after that).
template <typename T>
class Receiver : public runtime::internal::LeafAwaiter<Receiver<T>> {
 public:
  explicit Receiver(std::shared_ptr<internal::State<T>> s) noexcept : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lk(s_->mu);
    if (s_->value) {
      s_->taken = true;
      T v = std::move(*s_->value);
      s_->value.reset();
      return v;
    }
    if (!s_->tx_alive) return std::unexpected(TryRecvError::closed);
    return std::unexpected(TryRecvError::empty);
  }
  // Refuses the value from now on; a value already sent stays receivable.
  void close() {
    Waker w;
    {
      std::lock_guard lk(s_->mu);
      s_->rx_alive = false;
      w = std::move(s_->tx_waker);
    }
    w.wake();
  }

  bool poll(const Waker& w) {
    std::lock_guard lk(s_->mu);
    if (s_->value || !s_->tx_alive) return true;
    s_->rx_waker.update(w);
    return false;
  }
  std::expected<T, RecvError> await_resume() {
    std::lock_guard lk(s_->mu);
    if (s_->value) {
      T v = std::move(*s_->value);
      s_->value.reset();
      s_->taken = true;
      return v;
    }
    return std::unexpected(RecvError{});
  }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> dropped;
    Waker w;
    {
      std::lock_guard lk(s_->mu);
      s_->rx_alive = false;
      dropped = std::move(s_->value);
      s_->value.reset();
      w = std::move(s_->tx_waker);
    }
    s_.reset();
    w.wake();
  }
  std::shared_ptr<internal::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<internal::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace platform::runtime::oneshot
