// Timers: sleep, sleep_until, timeout around an awaitable, and intervals.
//
//   co_await sleep(std::chrono::seconds(5));
//   auto r = co_await timeout(std::chrono::seconds(8), rx.recv());
//   if (!r) { /* Elapsed */ }
//   Interval tick = interval(std::chrono::milliseconds(50));   // first tick now
//   for (;;) { co_await tick.tick(); ... }
//
// Every deadline is read from the runtime's clock (virtual in tests). A
// deadline that overflows the clock means no deadline: `timeout` then just
// awaits, and a sleep never ends. Dropping a pending sleep, tick or timeout
// cancels it and loses nothing.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/clock.h"
#include "platform/runtime/internal/branch.h"
#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/runtime_core.h"

namespace platform::runtime {

class Sleep : public internal::LeafAwaiter<Sleep> {
 public:
  // Sleeps until `deadline`; nothing means forever.
  explicit Sleep(std::optional<Instant> deadline) : core_(&internal::require_core()) {
    if (deadline) {
      entry_.deadline = *deadline;
    } else {
      forever_ = true;
    }
  }
  Sleep(Sleep&& o) noexcept : core_(o.core_), forever_(o.forever_) {
    if (o.inserted_) panic("a sleep was moved while pending");
    entry_.deadline = o.entry_.deadline;
  }
  Sleep& operator=(Sleep&&) = delete;
  ~Sleep() {
    if (inserted_) core_->remove_timer(&entry_);
  }

  std::optional<Instant> deadline() const noexcept {
    if (forever_) return std::nullopt;
    return entry_.deadline;
  }
  bool is_elapsed() const { return !forever_ && core_->now() >= entry_.deadline; }
  // Re-arms with a new deadline (after completion or while pending).
  void reset(std::optional<Instant> deadline) {
    if (inserted_) core_->remove_timer(&entry_);
    inserted_ = false;
    forever_ = !deadline.has_value();
    if (deadline) entry_.deadline = *deadline;
    entry_.fired = false;
  }

  bool poll(const Waker& w) {
    if (forever_) return false;
    if (!inserted_) {
      if (core_->now() >= entry_.deadline) return true;
      entry_.waker = w;
      inserted_ = true;
      core_->add_timer(&entry_);
      return false;
    }
    if (!core_->refresh_timer(&entry_, w)) return true;
    return false;
  }
  void await_resume() noexcept {}

 private:
  internal::RuntimeCore* core_;
  internal::TimerEntry entry_;
  bool inserted_ = false;
  bool forever_ = false;
};

inline Sleep sleep_until(Instant deadline) { return Sleep(deadline); }
inline Sleep sleep(Duration d) { return Sleep(checked_add(now(), d)); }
// Never completes (until dropped).
inline Sleep sleep_forever() { return Sleep(std::nullopt); }

// The error of a timeout whose deadline passed first.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

template <typename A>
class Timeout : public internal::LeafAwaiter<Timeout<A>> {
 public:
  using value_type = internal::storable_t<internal::slot_result_t<A>>;
  using result_type = std::expected<value_type, Elapsed>;

  Timeout(std::optional<Instant> deadline, A&& aw) : inner_(std::forward<A>(aw)) {
    if (deadline) sleep_.emplace(*deadline);
  }

  bool poll(const Waker& w) {
    if (state_ != 0) return true;
    if (inner_.poll(w)) {
      state_ = 1;
      sleep_.reset();
      return true;
    }
    if (sleep_ && sleep_->poll(w)) {
      state_ = 2;
      inner_.drop();
      return true;
    }
    return false;
  }
  result_type await_resume() {
    if (state_ == 2) return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<value_type>) {
      inner_.take();
      return {};
    } else {
      return result_type(std::in_place, inner_.take());
    }
  }

 private:
  internal::Slot<A> inner_;
  std::optional<Sleep> sleep_;
  int state_ = 0;
};

// Awaits `aw` for at most `d`: the result is aw's value, or Elapsed. `aw` is a
// runtime awaitable (by value or by reference) or a Task.
template <typename A>
Timeout<A> timeout(Duration d, A&& aw) {
  return Timeout<A>(checked_add(now(), d), std::forward<A>(aw));
}
template <typename A>
Timeout<A> timeout_at(Instant deadline, A&& aw) {
  return Timeout<A>(deadline, std::forward<A>(aw));
}

// What an interval does when ticks were missed (the task was busy).
enum class MissedTick {
  burst,  // fire the missed ticks one after another, then keep the schedule
  skip,   // drop the missed ticks; next tick at the next multiple of the period
  delay,  // next tick one period after the late one
};

class Interval;

class Tick : public internal::LeafAwaiter<Tick> {
 public:
  explicit Tick(Interval* iv) noexcept : iv_(iv) {}
  Tick(Tick&& o) noexcept : iv_(o.iv_) {
    if (o.sleep_) panic("a tick was moved while pending");
  }
  bool poll(const Waker& w);
  // The scheduled instant of this tick.
  Instant await_resume() noexcept { return at_; }

 private:
  Interval* iv_;
  std::optional<Sleep> sleep_;
  Instant at_{};
};

class Interval {
 public:
  Interval(Instant start, Duration period, MissedTick mode) : next_(start), period_(period), mode_(mode) {
    if (period <= Duration::zero()) panic("an interval needs a positive period");
  }
  // Completes at the next tick; the first completes at once.
  Tick tick() noexcept { return Tick(this); }
  Duration period() const noexcept { return period_; }
  MissedTick missed_tick() const noexcept { return mode_; }
  void set_missed_tick(MissedTick m) noexcept { mode_ = m; }
  // Restarts the schedule one period from now.
  void reset() { next_ = now() + period_; }
  Instant next_deadline() const noexcept { return next_; }

 private:
  friend class Tick;
  Instant consume(Instant at) {
    const Instant t = now();
    switch (mode_) {
      case MissedTick::burst: next_ = at + period_; break;
      case MissedTick::delay: next_ = (t > at ? t : at) + period_; break;
      case MissedTick::skip:
        next_ = at + period_;
        if (next_ <= t) next_ += period_ * ((t - next_) / period_ + 1);
        break;
    }
    return at;
  }
  Instant next_;
  Duration period_;
  MissedTick mode_;
};

inline bool Tick::poll(const Waker& w) {
  if (!sleep_) sleep_.emplace(iv_->next_);
  if (!sleep_->poll(w)) return false;
  at_ = iv_->consume(iv_->next_);
  sleep_.reset();
  return true;
}

// An interval whose first tick is immediate.
inline Interval interval(Duration period, MissedTick mode = MissedTick::burst) { return Interval(now(), period, mode); }
inline Interval interval_at(Instant start, Duration period, MissedTick mode = MissedTick::burst) {
  return Interval(start, period, mode);
}

}  // namespace platform::runtime
