// A lane's retained key-frame producer as the session's book sees it, and the
// actor-mode recovery request that goes through the book.
//
// The chain side implements `KeyProducer` over its retained producer; lane
// gates and the control loop hand it to `SessionFeedback::request_actor_recovery_evidence`,
// which prepares the key frame, attaches the caller's loss evidence and arms it.
//
//   if (hub->request_actor_recovery_evidence(epoch, *producer, reason, KeyEvidence{fid, src_gen})) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "host-control/ports/dispatch/outcomes.h"
#include "host/feedback/recovery_pending.h"

namespace tavric_host::feedback {

using KeyframeReason = tavric_host_control::ports::dispatch::KeyframeReason;

// What a recovery-driven key request knows about the loss it answers.
struct KeyEvidence {
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  friend bool operator==(const KeyEvidence&, const KeyEvidence&) = default;
};

// A key frame prepared from a retained producer; armed at most once.
class PreparedKey : public PreparedRecovery {
 public:
  virtual void attach_evidence(const KeyEvidence& evidence) = 0;
  // False when a check of the chain refused the claim.
  virtual bool arm() && = 0;
};

// A session's hold on one chain record, from which its lanes prepare keys.
class KeyProducer {
 public:
  virtual ~KeyProducer() = default;
  using Check = std::function<bool()>;
  // The session's egress checks: the lane is admitted; the lane is withheld
  // rather than refused. The producer consults them before it prepares.
  virtual void set_checks(Check admission, Check withhold) = 0;
  // None when the record is gone, retargeting or the checks refuse.
  virtual std::unique_ptr<PreparedKey> prepare(KeyframeReason reason, bool loud) const = 0;
  virtual bool native_key_pending() const = 0;
};

}  // namespace tavric_host::feedback
