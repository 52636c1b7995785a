// The host stop's state: idle under the current stop epoch, or stopping
// every secondary stream with the replies that wait for it to finish.
//
// A host stop ends every secondary stream row and answers each waiter once
// with `StopFinished` when the last row has settled or its deadline has
// elapsed. A stop asked for while one is under way joins its waiters, up to
// 64; the host-stop handle reserves that many, so a further one is answered
// at once rather than left waiting.
//
//   policy::StopWaiters waiters;
//   if (waiters.join(target)) { /* full: answer `target` now */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "host-control/ids/ids.h"

namespace tavric_host_control::model::policy {

class StopWaiters {
 public:
  static constexpr std::size_t kCapacity = 64;

  // False when added; true when refused because the list is full.
  [[nodiscard]] bool join(ids::ReplyTarget target);
  // The waiters in join order; the list ends empty.
  std::vector<ids::ReplyTarget> take() noexcept;

  std::size_t size() const noexcept { return targets_.size(); }
  bool empty() const noexcept { return targets_.empty(); }
  const std::vector<ids::ReplyTarget>& targets() const noexcept { return targets_; }

  friend bool operator==(const StopWaiters&, const StopWaiters&) = default;

 private:
  std::vector<ids::ReplyTarget> targets_;
};

// A host stop under way.
struct Stopping {
  StopWaiters waiters;
  ids::OperationToken operation;
  ids::StopEpoch stop_epoch;        // also the current epoch while stopping
  std::set<ids::StreamId> pending;  // rows still stopping
  std::uint64_t total = 0;          // rows the stop covered
  ids::DeadlineId deadline;
  friend bool operator==(const Stopping&, const Stopping&) = default;
};

struct StopPolicy {
  ids::StopEpoch epoch{0};  // the current stop epoch
  std::optional<Stopping> stopping;

  bool is_stopping() const noexcept { return stopping.has_value(); }
  // Back to idle under the stop's epoch; hands the stop back.
  std::optional<Stopping> finish() noexcept;
};

}  // namespace tavric_host_control::model::policy
