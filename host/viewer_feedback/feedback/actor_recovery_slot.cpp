/*
 * Hands out the actor's key-frame producers through a hook that can be set once. One mutex guards
 * the hook and another the weak per-stream table; `retain_producer` asks the hook first and locks
 * the table afterwards, so the two are not nested. `retained_producer` reads the table alone and
 * does not call the hook.
 */
#include "host/viewer_feedback/feedback/actor_recovery_slot.h"

#include <utility>

namespace tavric_host::feedback {

bool ActorRecoverySlot::attach_actor_recovery(ActorRecoveryHook hook) {
  if (!hook) return false;
  std::lock_guard lock(mutex_);
  if (hook_) return false;
  hook_ = std::move(hook);
  return true;
}

bool ActorRecoverySlot::actor_recovery_attached() {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(hook_);
}

std::optional<std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>> ActorRecoverySlot::actor_recovery(
    std::uint32_t sid) {
  ActorRecoveryHook hook;
  {
    std::lock_guard lock(mutex_);
    // Calling a copy lets the hook use this slot again without deadlocking on `mutex_`.
    hook = hook_;
  }
  // The actor's hook runs with no lock of the book held.
  if (!hook) return std::nullopt;
  return hook(sid);
}

std::shared_ptr<const KeyProducer> ActorRecoverySlot::retain_producer(std::uint32_t sid) {
  auto answer = actor_recovery(sid);
  std::lock_guard lock(retained_mutex_);
  if (!answer || !answer->second) {
    retained_.erase(sid);
    return nullptr;
  }
  retained_[sid] = {answer->first, answer->second};
  return answer->second;
}

std::optional<std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>> ActorRecoverySlot::retained_producer(
    std::uint32_t sid) {
  std::lock_guard lock(retained_mutex_);
  const auto it = retained_.find(sid);
  if (it == retained_.end()) return std::nullopt;
  // The weak pointer is empty once the last holder lets go; the stale entry stays until the stream
  // is retained again.
  auto producer = it->second.second.lock();
  if (!producer) return std::nullopt;
  return std::pair{it->second.first, std::move(producer)};
}

}  // namespace tavric_host::feedback
