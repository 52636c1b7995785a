// The one-shot task halves through which every port operation answers the
// actor later without ever blocking it.
//
// A port creates an EffectTask, keeps the TaskCompleter for whatever does
// the work and returns the TaskHandle at once. The worker sends exactly one
// outcome, or drops its completer, which the runtime reads as a lost task.
// The stop flag lets the runtime ask workers to stop cooperatively.
//
// The channel here is a small mutex-guarded cell with a waker callback; it
// is what the actor's wait needs today and can sit on the runtime's one-shot
// channel unchanged for callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "host-control/fault/fault.h"

namespace tavric_host_control::ports::dispatch {

// A shared view of a task's stop flag (one byte, 0 = run).
class StopObservation {
 public:
  StopObservation() : flag_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}

  bool is_stopped() const noexcept { return flag_->load(std::memory_order_seq_cst) != 0; }
  // Set, never cleared.
  void request_stop() const noexcept { flag_->store(1, std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> flag_;
};

using Waker = std::function<void()>;

namespace detail {

template <typename T>
class OneShot {
 public:
  void send(T value) {
    Waker wake;
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      sent_ = true;
      wake = std::exchange(waker_, nullptr);
    }
    if (wake) wake();
  }

  void close() {
    Waker wake;
    {
      std::lock_guard lock(mutex_);
      if (sent_) return;  // a sent value wins over the closed mark
      closed_ = true;
      wake = std::exchange(waker_, nullptr);
    }
    if (wake) wake();
  }

  enum class Poll : std::uint8_t { Value, Closed, Pending };

  // Takes the value if one was sent; otherwise reports closed or pending and,
  // when pending, keeps `waker` to be called once something arrives.
  Poll try_take(std::optional<T>& out, Waker waker) {
    std::lock_guard lock(mutex_);
    if (value_) {
      out = std::move(value_);
      value_.reset();
      return Poll::Value;
    }
    if (closed_ || sent_) return Poll::Closed;
    if (waker) waker_ = std::move(waker);
    return Poll::Pending;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  bool sent_ = false;
  bool closed_ = false;
  Waker waker_;
};

}  // namespace detail

// The port's half: consumed by its one send; dropping it unsent closes the channel.
template <typename T>
class TaskCompleter {
 public:
  TaskCompleter(std::shared_ptr<detail::OneShot<T>> channel, StopObservation stop)
      : channel_(std::move(channel)), stop_(std::move(stop)) {}
  TaskCompleter(TaskCompleter&&) noexcept = default;
  TaskCompleter& operator=(TaskCompleter&& other) noexcept {
    if (this != &other) {
      close_unsent();
      channel_ = std::move(other.channel_);
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  TaskCompleter(const TaskCompleter&) = delete;
  TaskCompleter& operator=(const TaskCompleter&) = delete;
  ~TaskCompleter() { close_unsent(); }

  // A receiver that is already gone discards the outcome silently.
  void send(T outcome) && {
    auto channel = std::move(channel_);
    if (channel) channel->send(std::move(outcome));
  }

  const StopObservation& stop() const noexcept { return stop_; }

 private:
  void close_unsent() {
    if (channel_) std::exchange(channel_, nullptr)->close();
  }

  std::shared_ptr<detail::OneShot<T>> channel_;
  StopObservation stop_;
};

enum class TaskStateKind : std::uint8_t { Pending, Ready, Closed, Joined };

// What `join` answers: not yet, the outcome, or lost.
template <typename T>
struct Joined {
  enum class Kind : std::uint8_t { NotYet, Outcome, Lost };
  Kind kind = Kind::NotYet;
  std::optional<T> outcome;

  bool not_yet() const noexcept { return kind == Kind::NotYet; }
  bool lost() const noexcept { return kind == Kind::Lost; }
};

// The runtime's half of one port task.
template <typename T>
class TaskHandle {
 public:
  TaskHandle(std::shared_ptr<detail::OneShot<T>> channel, StopObservation stop)
      : channel_(std::move(channel)), stop_(std::move(stop)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  TaskStateKind state() const noexcept { return state_; }
  const StopObservation& stop() const noexcept { return stop_; }
  void request_stop() const noexcept { stop_.request_stop(); }

  // Ready once an outcome or the closed mark has arrived; the waker is kept
  // while pending. A joined handle never becomes ready again.
  bool poll_ready(Waker waker) {
    switch (state_) {
      case TaskStateKind::Ready:
      case TaskStateKind::Closed:
        return true;
      case TaskStateKind::Joined:
        return false;
      case TaskStateKind::Pending:
        break;
    }
    switch (channel_->try_take(ready_, std::move(waker))) {
      case detail::OneShot<T>::Poll::Value:
        state_ = TaskStateKind::Ready;
        return true;
      case detail::OneShot<T>::Poll::Closed:
        state_ = TaskStateKind::Closed;
        return true;
      case detail::OneShot<T>::Poll::Pending:
        return false;
    }
    return false;
  }

  // Takes the outcome without waiting and without registering a waker.
  Joined<T> join() {
    switch (state_) {
      case TaskStateKind::Pending: {
        std::optional<T> value;
        switch (channel_->try_take(value, nullptr)) {
          case detail::OneShot<T>::Poll::Value:
            state_ = TaskStateKind::Joined;
            return {Joined<T>::Kind::Outcome, std::move(value)};
          case detail::OneShot<T>::Poll::Closed:
            state_ = TaskStateKind::Joined;
            return {Joined<T>::Kind::Lost, std::nullopt};
          case detail::OneShot<T>::Poll::Pending:
            return {Joined<T>::Kind::NotYet, std::nullopt};
        }
        return {Joined<T>::Kind::NotYet, std::nullopt};
      }
      case TaskStateKind::Ready: {
        if (!ready_) fault::unreachable("matched Ready above");
        state_ = TaskStateKind::Joined;
        return {Joined<T>::Kind::Outcome, std::exchange(ready_, std::nullopt)};
      }
      case TaskStateKind::Closed:
      case TaskStateKind::Joined:
        state_ = TaskStateKind::Joined;
        return {Joined<T>::Kind::Lost, std::nullopt};
    }
    return {Joined<T>::Kind::Lost, std::nullopt};
  }

 private:
  std::shared_ptr<detail::OneShot<T>> channel_;
  StopObservation stop_;
  TaskStateKind state_ = TaskStateKind::Pending;
  std::optional<T> ready_;
};

// A task made at once: the port keeps the completer and returns the handle.
template <typename T>
struct EffectTask {
  TaskHandle<T> handle;
  TaskCompleter<T> completer;

  static EffectTask make() {
    auto channel = std::make_shared<detail::OneShot<T>>();
    StopObservation stop;
    return EffectTask{TaskHandle<T>(channel, stop), TaskCompleter<T>(channel, stop)};
  }
};

// A long-lived worker's exit: `exited` reports an orderly end; a worker that
// fails or is cancelled drops it and is seen as lost.
struct Exited {
  friend bool operator==(const Exited&, const Exited&) = default;
};
using ExitHandle = TaskHandle<Exited>;

class WorkerCompleter {
 public:
  explicit WorkerCompleter(TaskCompleter<Exited> completer) : completer_(std::move(completer)) {}
  void exited() && { std::move(completer_).send(Exited{}); }

 private:
  TaskCompleter<Exited> completer_;
};

struct WorkerExit {
  ExitHandle handle;
  WorkerCompleter completer;

  static WorkerExit make() {
    auto task = EffectTask<Exited>::make();
    return WorkerExit{std::move(task.handle), WorkerCompleter(std::move(task.completer))};
  }
};

}  // namespace tavric_host_control::ports::dispatch
