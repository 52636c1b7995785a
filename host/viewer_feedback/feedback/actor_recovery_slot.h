// The actor's recovery hook as the session's hub holds it: set once, read by
// the control loop and by a resumed stream; and, per stream, the producer of
// the key-frame request the control loop is handling (the handler holds it;
// the slot keeps it weakly with its epoch, so the request's evidence reaches
// that producer). Each hub owns one; its locks are only ever held alone, and
// the hook runs with them released.
//
//   slot.attach_actor_recovery([&](std::uint32_t sid) { return actor.producer_for(sid); });
//   if (auto answer = slot.actor_recovery(sid)) arm(*answer->second);
//   auto held = slot.retain_producer(sid);           // while the request is handled
//   if (auto r = slot.retained_producer(sid)) ...    // (epoch, producer)
#pragma once

#include <cstdint>
#include <map>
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

  // The hook's producer for the stream, kept as the stream's retained one
  // (with the epoch the hook answered); none without a hook or a producer,
  // which forgets the stream's retained one.
  std::shared_ptr<const KeyProducer> retain_producer(std::uint32_t sid);
  // The stream's retained producer and its epoch, while whoever retained it
  // still holds it.
  std::optional<std::pair<std::uint32_t, std::shared_ptr<const KeyProducer>>> retained_producer(std::uint32_t sid);

 private:
  std::mutex mutex_;
  ActorRecoveryHook hook_;
  // The producers of requests in progress, by stream: the control loop and
  // the unreliable lane share the slot.
  std::mutex retained_mutex_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::weak_ptr<const KeyProducer>>> retained_;
};

}  // namespace tavric_host::feedback
