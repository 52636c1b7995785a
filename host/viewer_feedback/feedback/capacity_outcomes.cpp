/*
 * Hands probe evidence from its producer to its consumer through a deque under one mutex, copying
 * on the way in and out.
 */
#include "host/viewer_feedback/feedback/capacity_outcomes.h"

#include <cstddef>

namespace tavric_host::feedback {
namespace {

constexpr std::size_t kMaxQueuedOutcomes = 8;

}  // namespace

void CapacityOutcomes::queue(const media_core::ladder::ProbeWindowEvidence& evidence) {
  {
    std::lock_guard lock(mutex_);
    // With 8 queued, the oldest goes first and the push makes 8 again.
    if (queued_.size() >= kMaxQueuedOutcomes) queued_.pop_front();
    queued_.push_back(evidence);
  }
  // Notified after the unlock, so the woken side need not wait for this lock.
  ready_.notify_one();
}

std::vector<media_core::ladder::ProbeWindowEvidence> CapacityOutcomes::take() {
  std::lock_guard lock(mutex_);
  std::vector<media_core::ladder::ProbeWindowEvidence> out(queued_.begin(), queued_.end());
  queued_.clear();
  return out;
}

void CapacityOutcomes::clear() {
  std::lock_guard lock(mutex_);
  queued_.clear();
}

}  // namespace tavric_host::feedback
