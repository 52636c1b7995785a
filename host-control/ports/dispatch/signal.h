// A watched boolean shared between the runtime (which sets it) and a worker
// (which reads it or is told when it turns true). Used to cancel a deadline
// and to activate or stop a session root.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "host-control/ports/dispatch/task.h"

namespace tavric_host_control::ports::dispatch {

namespace detail {
struct WatchedFlag {
  std::shared_mutex mutex;
  bool value = false;
  std::vector<Waker> waiters;
};
}  // namespace detail

class FlagSender {
 public:
  explicit FlagSender(std::shared_ptr<detail::WatchedFlag> flag) : flag_(std::move(flag)) {}
  // Turns the flag true (once) and wakes every waiter.
  void set() const {
    std::vector<Waker> waiters;
    {
      std::unique_lock lock(flag_->mutex);
      if (flag_->value) return;
      flag_->value = true;
      waiters = std::move(flag_->waiters);
    }
    for (auto& wake : waiters) wake();
  }

 private:
  std::shared_ptr<detail::WatchedFlag> flag_;
};

class FlagReceiver {
 public:
  explicit FlagReceiver(std::shared_ptr<detail::WatchedFlag> flag) : flag_(std::move(flag)) {}
  bool is_set() const {
    std::shared_lock lock(flag_->mutex);
    return flag_->value;
  }
  // Calls `wake` once the flag is true: at once when it already is.
  void when_set(Waker wake) const {
    {
      std::unique_lock lock(flag_->mutex);
      if (!flag_->value) {
        flag_->waiters.push_back(std::move(wake));
        return;
      }
    }
    wake();
  }

 private:
  std::shared_ptr<detail::WatchedFlag> flag_;
};

struct WatchedFlagPair {
  FlagSender sender;
  FlagReceiver receiver;
  static WatchedFlagPair make() {
    auto flag = std::make_shared<detail::WatchedFlag>();
    return WatchedFlagPair{FlagSender(flag), FlagReceiver(flag)};
  }
};

// The deadline owner's side of a deadline's cancel signal.
class DeadlineCancelSignal {
 public:
  explicit DeadlineCancelSignal(FlagReceiver receiver) : receiver_(std::move(receiver)) {}
  bool is_cancelled() const { return receiver_.is_set(); }
  void cancelled(Waker wake) const { receiver_.when_set(std::move(wake)); }

 private:
  FlagReceiver receiver_;
};

}  // namespace tavric_host_control::ports::dispatch
