/*
 * Pending actions sit in a map ordered by instant and sequence number, and registration, release
 * and the background task all meet there under one mutex. The task moves due actions out under the
 * lock and runs them after letting it go, so an action may itself register or release. While it
 * runs actions or waits it holds only a weak reference, so it never keeps the queue alive.
 */
#include "velid/rpc/deadline.h"

#include <optional>
#include <vector>

#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace velid::rpc::deadline {

namespace rt = platform::runtime;

DeadlineGuard& DeadlineGuard::operator=(DeadlineGuard&& o) noexcept {
  if (this != &o) {
    release();
    key_ = o.key_;
    inner_ = std::exchange(o.inner_, {});
  }
  return *this;
}

void DeadlineGuard::release() {
  // Emptying the guard first makes a second release do nothing.
  std::shared_ptr<Inner> inner = std::exchange(inner_, {}).lock();
  if (!inner) return;
  Action removed;
  {
    std::lock_guard lock(inner->mu);
    auto it = inner->state.entries.find(key_);
    // The task may already have taken the entry; its action can then no longer be stopped from
    // here.
    if (it == inner->state.entries.end()) return;
    removed = std::move(it->second);
    inner->state.entries.erase(it);
  }
  // `removed` is dropped here, outside the lock, unrun.
}

DeadlineGuard DeadlineQueue::register_at(Instant deadline, Action action) const {
  // The exchange lets one of several racing first registrations spawn the task.
  if (!inner_->started.exchange(true)) {
    rt::spawn(run(inner_, inner_->wake)).detach();
  }
  Key key;
  bool earliest = false;
  {
    std::lock_guard lock(inner_->mu);
    // The sequence number keeps equal instants apart, so both entries fit the map and run in
    // registration order.
    key = Key{deadline, inner_->state.next_sequence++};
    inner_->state.entries.emplace(key, std::move(action));
    earliest = inner_->state.entries.begin()->first == key;
  }
  if (earliest) {
    inner_->wakes.fetch_add(1, std::memory_order_relaxed);
    inner_->wake->notify_one();
  }
  return DeadlineGuard(key, inner_);
}

namespace {

// Takes every due action in key order; gives the next instant, if any.
std::optional<Instant> take_due(Inner& inner, Instant now, std::vector<Action>& due) {
  std::lock_guard lock(inner.mu);
  auto& entries = inner.state.entries;
  auto it = entries.begin();
  while (it != entries.end() && it->first.first <= now) {
    due.push_back(std::move(it->second));
    it = entries.erase(it);
  }
  if (it == entries.end()) return std::nullopt;
  return it->first.first;
}

}  // namespace

rt::Task<void> run(std::weak_ptr<Inner> weak, std::shared_ptr<rt::Notify> wake) {
  for (;;) {
    std::optional<Instant> next;
    std::vector<Action> due;
    {
      std::shared_ptr<Inner> inner = weak.lock();
      if (!inner) co_return;
      next = take_due(*inner, rt::now(), due);
    }
    for (Action& action : due) action();
    // Destroys the captures before a wait that may be long.
    due.clear();
    if (next) {
      (void)co_await rt::select_random(rt::sleep_until(*next), wake->notified());
    } else {
      co_await wake->notified();
    }
  }
}

}  // namespace velid::rpc::deadline
