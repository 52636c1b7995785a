// The actor's recovery hook as the session's hub holds it: set once, read by
// the control loop and by a resumed stream. Each hub owns one; its lock is
// only ever held alone, and the hook runs with it released.
//
//   slot.attach_actor_recovery([&](std::uint32_t sid) { return actor.producer_for(sid); });
//   if (auto answer = slot.actor_recovery(sid)) arm(*answer->second);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/viewer_feedback/feedback/key_requests.h"

namespace tavric_host::feedback {

class ActorRecoverySlot {
 public:
  // Set once (false when already set or empty).
  bool attach_actor_recovery(ActorRecoveryHook hook);
  bool actor_recovery_attached();
  // The hook's answer for the stream; none without a hook.
  std::optional<std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>> actor_recovery(std::uint32_t sid);

 private:
  std::mutex mutex_;
  ActorRecoveryHook hook_;
};

}  // namespace tavric_host::feedback
