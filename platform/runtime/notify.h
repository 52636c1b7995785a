// Notify: wake one waiting task (storing a permit when nobody waits) or all
// the tasks registered right now.
//
// Lost wake-ups are avoided by registering before checking the condition:
//
//   auto n = notify.notified();
//   n.enable();                       // registered from here on
//   if (state_changed()) return;      // checked after registering
//   co_await n;                       // a notify in between is not lost
//
// `notify_waiters` also completes a `Notified` that was created (not yet
// enabled or awaited) before the call. A `Notified` that was picked by
// `notify_one` and is dropped before it completes passes the notification on.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/runtime/internal/poll.h"
#include "platform/runtime/internal/wait_list.h"

namespace platform::runtime {

class Notify;

class Notified : public internal::LeafAwaiter<Notified> {
 public:
  Notified(Notified&& o) noexcept;
  Notified(const Notified&) = delete;
  Notified& operator=(const Notified&) = delete;
  ~Notified();

  // Registers without waiting; true if already notified.
  bool enable();
  bool poll(const Waker& w);
  void await_resume() noexcept {}

 private:
  friend class Notify;
  enum class Kind : std::uint8_t { none, one, all };
  Notified(Notify* n, std::uint64_t generation) noexcept : notify_(n), generation_(generation) { node_.owner = this; }
  bool poll_locked(const Waker* w);

  Notify* notify_;
  std::uint64_t generation_;
  internal::WaitNode node_;
  Kind kind_ = Kind::none;
  bool registered_ = false;
  bool consumed_ = false;
};

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest-waiting registered waiter, or stores one permit that
  // the next waiter takes at once.
  void notify_one();
  // Wakes every waiter registered now (and every Notified created before
  // this call); stores no permit.
  void notify_waiters();
  // A waiter. Await it (or enable it first; see the header comment).
  Notified notified();

 private:
  friend class Notified;
  void pass_on_locked(internal::WakeBatch& batch);

  std::mutex mu_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
  internal::WaitList waiters_;
};

}  // namespace platform::runtime
