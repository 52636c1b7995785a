/*
 * Keeps two lists in step, the waiters and the deadlines bound to them by key. A waiter may be
 * without a bound, but a bound without its waiter is fatal. Waiters therefore join first and are
 * bound second, and expiry or draining removes both.
 */
#include "host-control/model/stream/remove_waiters.h"

#include <algorithm>

#include "host-control/fault/fault.h"

namespace tavric_host_control::model::stream {

std::optional<RemoveWaiter> RemoveWaiters::join(RemoveWaiter waiter) {
  if (full()) return waiter;
  waiters_.push_back(std::move(waiter));
  return std::nullopt;
}

bool RemoveWaiters::contains_key(std::uint64_t key) const noexcept {
  return std::any_of(waiters_.begin(), waiters_.end(), [&](const RemoveWaiter& w) { return w.key == key; });
}

void RemoveWaiters::bind_bound(std::uint64_t key, ids::DeadlineId deadline) {
  if (!contains_key(key)) fault::fatal("Remove bound owns an admitted waiter");
  if (std::any_of(bounds_.begin(), bounds_.end(), [&](const auto& b) { return b.first == key; })) {
    fault::fatal("one bound per Remove waiter");
  }
  bounds_.emplace_back(key, deadline);
}

// An unknown deadline gives nullopt and changes nothing, as for one that has already expired or
// been drained.
std::optional<RemoveWaiter> RemoveWaiters::expire_bound(ids::DeadlineId deadline) {
  auto bound = std::find_if(bounds_.begin(), bounds_.end(), [&](const auto& b) { return b.second == deadline; });
  if (bound == bounds_.end()) return std::nullopt;
  // The key is copied out first because erasing the bound invalidates the iterator.
  const std::uint64_t key = bound->first;
  bounds_.erase(bound);
  auto waiter = std::find_if(waiters_.begin(), waiters_.end(), [&](const RemoveWaiter& w) { return w.key == key; });
  if (waiter == waiters_.end()) fault::fatal("Remove bound retains its waiter");
  RemoveWaiter out = std::move(*waiter);
  waiters_.erase(waiter);
  return out;
}

std::vector<RemoveWaiter> RemoveWaiters::drain(std::vector<ids::DeadlineId>& cancelled) {
  for (const auto& bound : bounds_) cancelled.push_back(bound.second);
  bounds_.clear();
  std::vector<RemoveWaiter> out = std::move(waiters_);
  waiters_.clear();
  return out;
}

}  // namespace tavric_host_control::model::stream
