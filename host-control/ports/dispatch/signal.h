// A watched boolean shared between the runtime (which sets it) and a worker
// (which reads it or waits for it to turn true). Used to cancel a deadline
// and to activate or stop a session root.
#pragma once

#include <utility>

#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host_control::ports::dispatch {

class FlagSender {
 public:
  explicit FlagSender(platform::runtime::watch::Sender<bool> sender) : sender_(std::move(sender)) {}
  // Turns the flag true; setting it again changes nothing.
  void set() {
    sender_.send_if_modified([](bool& value) { return !std::exchange(value, true); });
  }

 private:
  platform::runtime::watch::Sender<bool> sender_;
};

class FlagReceiver {
 public:
  explicit FlagReceiver(platform::runtime::watch::Receiver<bool> receiver) : receiver_(std::move(receiver)) {}

  // Read under the channel's read lock.
  bool is_set() const { return *receiver_.borrow(); }

  // Completes once the flag is true (at once when it already is), or when the
  // runtime's side is gone without setting it.
  platform::runtime::Task<void> wait_set() const {
    auto receiver = receiver_;
    while (!*receiver.borrow()) {
      if (!(co_await receiver.changed())) co_return;
    }
  }

 private:
  platform::runtime::watch::Receiver<bool> receiver_;
};

struct WatchedFlagPair {
  FlagSender sender;
  FlagReceiver receiver;
  static WatchedFlagPair make() {
    auto [sender, receiver] = platform::runtime::watch::channel<bool>(false);
    return WatchedFlagPair{FlagSender(std::move(sender)), FlagReceiver(std::move(receiver))};
  }
};

// The deadline owner's side of a deadline's cancel signal.
class DeadlineCancelSignal {
 public:
  explicit DeadlineCancelSignal(FlagReceiver receiver) : receiver_(std::move(receiver)) {}
  bool is_cancelled() const { return receiver_.is_set(); }
  platform::runtime::Task<void> cancelled() const { return receiver_.wait_set(); }

 private:
  FlagReceiver receiver_;
};

}  // namespace tavric_host_control::ports::dispatch
