// The one-shot task halves through which every port operation answers the
// actor later without ever blocking it.
//
// A port creates an EffectTask, keeps the TaskCompleter for whatever does
// the work and returns the TaskHandle at once. The worker sends exactly one
// outcome, or drops its completer, which the runtime reads as a lost task.
// The stop flag lets the runtime ask workers to stop cooperatively. Both
// halves sit on the runtime's one-shot channel, so the actor's wait can poll
// a handle with its own waker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "host-control/fault/fault.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/waker.h"

namespace tavric_host_control::ports::dispatch {

namespace oneshot = platform::runtime::oneshot;
using Waker = platform::runtime::Waker;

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

// The port's half: consumed by its one send; dropping it unsent closes the channel.
template <typename T>
class TaskCompleter {
 public:
  TaskCompleter(oneshot::Sender<T> sender, StopObservation stop) : sender_(std::move(sender)), stop_(std::move(stop)) {}

  // A receiver that is already gone discards the outcome silently.
  void send(T outcome) && { (void)sender_.send(std::move(outcome)); }

  const StopObservation& stop() const noexcept { return stop_; }

 private:
  oneshot::Sender<T> sender_;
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
  TaskHandle(oneshot::Receiver<T> receiver, StopObservation stop)
      : receiver_(std::move(receiver)), stop_(std::move(stop)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  TaskStateKind state() const noexcept { return state_; }
  const StopObservation& stop() const noexcept { return stop_; }
  void request_stop() const noexcept { stop_.request_stop(); }

  // Ready once an outcome or the closed mark has arrived; the waker is kept
  // while pending. A joined handle never becomes ready again.
  bool poll_ready(const Waker& waker) {
    switch (state_) {
      case TaskStateKind::Ready:
      case TaskStateKind::Closed: return true;
      case TaskStateKind::Joined: return false;
      case TaskStateKind::Pending: break;
    }
    if (!receiver_.poll(waker)) return false;
    auto received = receiver_.try_recv();
    if (received) {
      ready_ = std::move(*received);
      state_ = TaskStateKind::Ready;
    } else {
      state_ = TaskStateKind::Closed;
    }
    return true;
  }

  // Takes the outcome without waiting and without registering a waker.
  Joined<T> join() {
    switch (state_) {
      case TaskStateKind::Pending: {
        // A sent value takes precedence over the closed mark.
        auto received = receiver_.try_recv();
        if (received) {
          state_ = TaskStateKind::Joined;
          return {Joined<T>::Kind::Outcome, std::move(*received)};
        }
        if (received.error() == oneshot::TryRecvError::closed) {
          state_ = TaskStateKind::Joined;
          return {Joined<T>::Kind::Lost, std::nullopt};
        }
        return {Joined<T>::Kind::NotYet, std::nullopt};
      }
      case TaskStateKind::Ready: {
        if (!ready_) fault::unreachable("matched Ready above");
        state_ = TaskStateKind::Joined;
        return {Joined<T>::Kind::Outcome, std::exchange(ready_, std::nullopt)};
      }
      case TaskStateKind::Closed:
      case TaskStateKind::Joined: state_ = TaskStateKind::Joined; return {Joined<T>::Kind::Lost, std::nullopt};
    }
    return {Joined<T>::Kind::Lost, std::nullopt};
  }

 private:
  oneshot::Receiver<T> receiver_;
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
    auto [sender, receiver] = oneshot::channel<T>();
    StopObservation stop;
    return EffectTask{TaskHandle<T>(std::move(receiver), stop), TaskCompleter<T>(std::move(sender), stop)};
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
