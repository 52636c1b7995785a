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
    hook = hook_;
  }
  // The actor's hook runs with no lock of the book held.
  if (!hook) return std::nullopt;
  return hook(sid);
}

}  // namespace tavric_host::feedback
