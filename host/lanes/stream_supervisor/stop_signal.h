// The stop latch every lane and child task of a viewer session races its work
// against, `until_stopped` (one operation raced against it) and the
// enhancement hold through which a base lane keeps the 4:4:4 chroma layer
// back.
//
// A `StopSignal` goes from clear to set once and never back; a new signal is
// made for each session and each forwarder. `wait` registers with the
// wake-up primitive before it reads the flag, so a trigger that lands between
// the two is never missed.
//
//   auto stop = StopSignal::create();
//   std::optional<Lane> lane = co_await until_stopped(*stop, carrier.open_uni(ident));
//   if (!lane) co_return;                        // stopped before the lane opened
//   ...
//   stop->trigger();                             // elsewhere: every waiter wakes
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/notify.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> create();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the latch (a sequentially consistent store, made before the
  // wake-up) and wakes every current waiter. Idempotent.
  void trigger() noexcept;
  bool is_set() const noexcept { return set_.load(std::memory_order_seq_cst); }
  // Completes once the latch is set; at its first poll when it already is.
  // The task keeps the signal alive.
  platform::runtime::Task<void> wait() const;
  // A registration for the next trigger, for loops that race the latch
  // every turn without a task per turn: `enable()` it, then read `is_set()`,
  // then await it (a trigger after the registration completes it).
  platform::runtime::Notified notified() const { return notify_.notified(); }

 private:
  StopSignal() = default;
  static platform::runtime::Task<void> wait_on(std::shared_ptr<const StopSignal> self);

  mutable platform::runtime::Notify notify_;
  std::atomic<bool> set_{false};
};

// Races the operation against the stop signal, the signal polled first: nothing when
// the stop won (the operation is dropped unfinished, or never polled when the
// signal was already set), otherwise the operation's value.
template <typename T>
platform::runtime::Task<std::optional<T>> until_stopped(const StopSignal& stop, platform::runtime::Task<T> op) {
  auto won = co_await platform::runtime::select_biased(stop.wait(), std::move(op));
  if (won.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(won));
}

// Held at creation; the lane loop releases and raises it (`release`, `raise`)
// and a chroma lane waits on `waiters` while it is held.
class EnhancementHold {
 public:
  using ReleaseCallback = std::function<void()>;
  static std::shared_ptr<EnhancementHold> create(ReleaseCallback on_release = {});

  bool held() const noexcept { return held_.load(std::memory_order_acquire); }
  const std::shared_ptr<platform::runtime::Notify>& waiters() const noexcept { return waiters_; }
  // Held → released: wakes the waiters and calls the callback. A release of
  // a hold that is not held does nothing.
  void release();
  void raise() noexcept { held_.store(true, std::memory_order_release); }

  explicit EnhancementHold(ReleaseCallback on_release);

 private:
  std::shared_ptr<platform::runtime::Notify> waiters_;
  ReleaseCallback on_release_;
  std::atomic<bool> held_{true};
};

}  // namespace tavric_host::stream_supervisor
