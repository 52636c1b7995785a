// The actor's recovery requests over the lane table, handed out by the hub
// (`hub->actor_recovery()`): a key frame prepared from the actor's producer
// and armed, and a stream the viewer sees again resumed. The actor's hook is
// `ActorRecoverySlot`.
//
//   hub->actor_recovery().resume_actor_video();
#pragma once

#include <cstdint>
#include <optional>

#include "host/viewer_feedback/feedback/actor_recovery.h"

namespace tavric_host::feedback {

class SessionFeedback;

class ActorRecoverySteps {
 public:
  explicit ActorRecoverySteps(SessionFeedback& hub) : hub_(hub) {}
  ActorRecoverySteps(const ActorRecoverySteps&) = delete;
  ActorRecoverySteps& operator=(const ActorRecoverySteps&) = delete;

  // Prepares a key frame from `producer` (loudly), attaches `evidence` when
  // given and arms it at once; false when nothing could be prepared or the
  // arm was refused. `epoch` is the requesting lane's forwarder epoch.
  bool request_actor_recovery_evidence(std::uint32_t epoch, const KeyProducer& producer, KeyframeReason reason,
                                       const std::optional<KeyEvidence>& evidence);
  // The viewer sees the stream again: its live lane's delivery window starts
  // afresh (the next credited report only re-anchors it) and the stream's
  // producer is asked for a key. Nothing without the actor's hook or a
  // producer; an `expected` epoch other than the producer's resumes nothing.
  void resume_actor_stream(std::uint32_t sid, std::optional<std::uint32_t> expected);
  // Every live stream, in ascending id, with no expected epoch.
  void resume_actor_video();

 private:
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback
