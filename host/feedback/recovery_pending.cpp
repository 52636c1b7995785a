// The hub's queue of budgeted recoveries and its single consumer.
#include <utility>

#include "host/feedback/recovery_modes.h"
#include "host/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::feedback {

std::unique_ptr<PreparedRecovery> SessionFeedback::post_recovery_request(std::uint32_t sid, std::uint32_t epoch,
                                                                         std::unique_ptr<PreparedRecovery> prepared) {
  // Null in gives null out, the same answer as for a queued request: the caller has nothing left
  // to arm.
  if (!prepared) return nullptr;
  std::unique_ptr<PreparedRecovery> replaced;  // discarded after the lock
  {
    std::lock_guard lock(recovery_pending_mutex_);
    if (!recovery_consumer_attached_) return prepared;
    const auto queued = recovery_requests_.find(sid);
    // The limit holds back new streams only. With 32 waiting, a request for another stream is
    // handed back, while one for a waiting stream can still replace its entry.
    if (queued == recovery_requests_.end() && recovery_requests_.size() >= kMaxQueuedRecoveryStreams) {
      return prepared;
    }
    // Equivalence counts only within one epoch; a request for a different epoch replaces the
    // queued one.
    if (queued != recovery_requests_.end() && queued->second.epoch == epoch &&
        prepared->equivalent_to(*queued->second.prepared)) {
      replaced = std::move(prepared);
    } else if (queued != recovery_requests_.end()) {
      replaced = std::exchange(queued->second.prepared, std::move(prepared));
      // The epoch moves with the key frame, so the consumer never sees the new key under the old
      // epoch.
      queued->second.epoch = epoch;
    } else {
      recovery_requests_.emplace(sid, QueuedRecovery{sid, epoch, std::move(prepared)});
    }
  }
  recovery_posted_.notify_one();
  return nullptr;
}

std::vector<QueuedRecovery> SessionFeedback::take_recovery_requests() {
  std::map<std::uint32_t, QueuedRecovery> taken;
  {
    std::lock_guard lock(recovery_pending_mutex_);
    // The swap empties the queue in one step and keeps the lock short. The result is in ascending
    // sid order, as the map was.
    taken.swap(recovery_requests_);
  }
  std::vector<QueuedRecovery> out;
  out.reserve(taken.size());
  for (auto& [sid, request] : taken) out.push_back(std::move(request));
  return out;
}

bool SessionFeedback::recovery_consumer_attached() {
  std::lock_guard lock(recovery_pending_mutex_);
  return recovery_consumer_attached_;
}

bool SessionFeedback::attach_recovery_consumer() {
  std::lock_guard lock(recovery_pending_mutex_);
  // Test and set share one lock, so of two competing callers just one gets true.
  if (recovery_consumer_attached_) return false;
  recovery_consumer_attached_ = true;
  return true;
}

void SessionFeedback::release_recovery_consumer() {
  // Declared before the guard because locals are destroyed in reverse order.
  std::map<std::uint32_t, QueuedRecovery> discarded;  // the key frames are dropped after the lock
  std::lock_guard lock(recovery_pending_mutex_);
  // The flag and the queue change together: a concurrent post is either discarded here or finds no
  // consumer and gets its key frame back.
  recovery_consumer_attached_ = false;
  discarded.swap(recovery_requests_);
}

bool SessionFeedback::request_actor_recovery_evidence(std::uint32_t epoch, const KeyProducer& producer,
                                                      KeyframeReason reason,
                                                      const std::optional<KeyEvidence>& evidence) {
  return request_recovery(*this, *recovery_facts(), std::nullopt, epoch, producer, reason, evidence,
                          media_core::frame::wallclock_us());
}

}  // namespace tavric_host::feedback
