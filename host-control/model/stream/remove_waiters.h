// The replies owed to RemoveStream commands waiting on a stopping row, and
// the Remove deadlines bound to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/ids/ids.h"

namespace tavric_host_control::model::stream {

struct RemoveWaiter {
  command::CommandOutcomeTarget target;
  std::uint64_t key = 0;  // identifies the waiting command
  friend bool operator==(const RemoveWaiter&, const RemoveWaiter&) = default;
};

class RemoveWaiters {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Appends the waiter, or hands it back when the list is full.
  std::optional<RemoveWaiter> join(RemoveWaiter waiter);
  // Records the Remove deadline of a waiter already in the list, at most once.
  void bind_bound(std::uint64_t key, ids::DeadlineId deadline);
  // The waiter whose bound this deadline was, removed from the list.
  std::optional<RemoveWaiter> expire_bound(ids::DeadlineId deadline);
  // Appends every bound deadline (to be cancelled) to `cancelled` and hands
  // out the waiters in join order; both lists end empty.
  std::vector<RemoveWaiter> drain(std::vector<ids::DeadlineId>& cancelled);

  bool contains_key(std::uint64_t key) const noexcept;
  std::size_t size() const noexcept { return waiters_.size(); }
  bool full() const noexcept { return waiters_.size() >= kCapacity; }
  const std::vector<RemoveWaiter>& waiters() const noexcept { return waiters_; }
  const std::vector<std::pair<std::uint64_t, ids::DeadlineId>>& bounds() const noexcept { return bounds_; }

  friend bool operator==(const RemoveWaiters&, const RemoveWaiters&) = default;

 private:
  std::vector<RemoveWaiter> waiters_;
  std::vector<std::pair<std::uint64_t, ids::DeadlineId>> bounds_;
};

}  // namespace tavric_host_control::model::stream
