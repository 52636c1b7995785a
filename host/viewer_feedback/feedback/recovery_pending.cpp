// The session's queue of budgeted recoveries and its single consumer.
#include "host/viewer_feedback/feedback/recovery_pending.h"

#include <utility>

namespace tavric_host::feedback {

std::unique_ptr<PreparedRecovery> RecoveryQueue::post_recovery_request(std::uint32_t sid, std::uint32_t epoch,
                                                                       std::unique_ptr<PreparedRecovery> prepared) {
  // A null request also answers nullptr, as a queued one does: the caller has nothing to arm.
  if (!prepared) return nullptr;
  std::unique_ptr<PreparedRecovery> replaced;  // discarded after the lock
  {
    std::lock_guard lock(mutex_);
    if (!consumer_attached_) return prepared;
    const auto queued = requests_.find(sid);
    // Only a new stream is refused at the cap. With 32 streams waiting, a request for one of them
    // still goes through, since replacing its entry does not grow the map.
    if (queued == requests_.end() && requests_.size() >= kMaxQueuedRecoveryStreams) {
      return prepared;
    }
    // Equivalence is asked only within one epoch; a request of another epoch replaces the queued
    // one whatever it holds.
    if (queued != requests_.end() && queued->second.epoch == epoch &&
        prepared->equivalent_to(*queued->second.prepared)) {
      replaced = std::move(prepared);
    } else if (queued != requests_.end()) {
      replaced = std::exchange(queued->second.prepared, std::move(prepared));
      queued->second.epoch = epoch;
    } else {
      requests_.emplace(sid, QueuedRecovery{sid, epoch, std::move(prepared)});
    }
  }
  recovery_posted_.notify_one();
  return nullptr;
}

std::vector<QueuedRecovery> RecoveryQueue::take_recovery_requests() {
  std::map<std::uint32_t, QueuedRecovery> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(requests_);
  }
  std::vector<QueuedRecovery> out;
  out.reserve(taken.size());
  for (auto& [sid, request] : taken) out.push_back(std::move(request));
  return out;
}

bool RecoveryQueue::recovery_consumer_attached() {
  std::lock_guard lock(mutex_);
  return consumer_attached_;
}

bool RecoveryQueue::attach_recovery_consumer() {
  std::lock_guard lock(mutex_);
  if (consumer_attached_) return false;
  consumer_attached_ = true;
  return true;
}

void RecoveryQueue::release_recovery_consumer() {
  std::map<std::uint32_t, QueuedRecovery> discarded;  // the key frames are dropped after the lock
  // Taken after `discarded` is declared: locals are destroyed in reverse order, so the mutex is
  // released first. Clearing the flag and emptying the map under one lock leaves no gap in which a
  // post could queue for a departed consumer.
  std::lock_guard lock(mutex_);
  consumer_attached_ = false;
  discarded.swap(requests_);
}

}  // namespace tavric_host::feedback
