// The items the reference injector thread takes from its queue: one viewer
// message, a routed pointer batch, a release of everything, a recovery and a
// route retirement, each stamped with the authority epoch it was admitted
// under. Recoveries and retirements carry an acknowledgment that is answered
// at most once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "host/viewer_control/input/client_message.h"
#include "host/viewer_control/input_authority/input_authority.h"

namespace tavric_host::input {

// Answered once; later answers are ignored.
template <typename T>
class Ack {
 public:
  bool answer(T value) {
    if (answered_.exchange(true, std::memory_order_acq_rel)) return false;
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  std::optional<T> value() {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The answer once it comes, or none at the deadline.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::atomic<bool> answered_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// What a route retirement answers: retired, a button is still held,
// superseded, or (the item was dropped unanswered) not acknowledged.
enum class RetireOutcome : std::uint8_t { Retired = 0, StillHeld = 1, Superseded = 2, NotAcknowledged = 3 };

struct RoutedPointerBatch {
  std::vector<ClientMessage> ops;
  std::uint32_t sid = 0;
  std::uint32_t confirm_gen = 0;
  bool raise = false;  // begins a gesture: resolve afresh and raise the window
  std::uint64_t stamp = 0;
};

struct InjectorItem {
  struct Input {
    ClientMessage message;
    std::uint64_t stamp = 0;
  };
  struct ReleaseAll {
    std::uint64_t epoch = 0;
  };
  struct Recover {
    std::uint64_t epoch = 0;
    std::shared_ptr<Ack<input_authority::Recovery>> ack;
  };
  struct RetireRoute {
    std::uint64_t epoch = 0;
    std::shared_ptr<Ack<RetireOutcome>> ack;
    std::uint32_t sid = 0;
    std::uint32_t confirm_gen = 0;
  };
  std::variant<Input, RoutedPointerBatch, ReleaseAll, Recover, RetireRoute> value;
};

}  // namespace tavric_host::input
