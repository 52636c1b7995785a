// A lane's retained key-frame producer as the session's book sees it, and the
// actor-mode recovery request that goes through the book.
//
// The chain side implements `KeyProducer` over its retained producer; lane
// gates and the control loop hand it to `ActorRecoverySteps::request_actor_recovery_evidence`,
// which prepares the key frame, attaches the caller's loss evidence and arms it.
//
//   if (hub->actor_recovery().request_actor_recovery_evidence(epoch, *producer, reason, KeyEvidence{fid, src_gen})) ...
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-control/ports/dispatch/outcomes.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/viewer_feedback/feedback/recovery_pending.h"

namespace tavric_host::feedback {

using KeyframeReason = tavric_host_control::ports::dispatch::KeyframeReason;

// What a recovery-driven key request knows about the loss it answers.
struct KeyEvidence {
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  friend bool operator==(const KeyEvidence&, const KeyEvidence&) = default;
};

// A key-freshness failure the lane's ledger recorded for one of its keys
// (wall-clock µs).
struct KeyFreshnessFailure {
  std::uint32_t fid = 0;
  std::uint64_t source_gen = 0;
  std::uint64_t at_us = 0;
  friend bool operator==(const KeyFreshnessFailure&, const KeyFreshnessFailure&) = default;
};

// A delivered key the viewer reported discarded, as the lane's ledger holds it.
struct DeliveredKeyDiscard {
  std::uint32_t epoch = 0;
  std::uint64_t source_gen = 0;
  std::uint32_t fid = 0;
  std::uint64_t at_us = 0;
  friend bool operator==(const DeliveredKeyDiscard&, const DeliveredKeyDiscard&) = default;
};

// "KeyFreshnessFailure { fid: 1, source_gen: 2, at_us: 3 }" and the like.
std::string debug_text(const KeyFreshnessFailure& failure);
std::string debug_text(const DeliveredKeyDiscard& discard);

// A native recovery key as armed: the recovery owner's receipt, and whether
// the claim it was prepared for still names the live record.
struct ArmedNativeKey {
  recovery_publication::NativeReceipt receipt;
  std::function<bool()> is_current;
};

// A source key-frame claim as armed: the recovery owner's token, and whether
// the claim still names the live record.
struct SourceKeyClaim {
  recovery_publication::Token token;
  std::function<bool()> is_current;
};

// A key frame prepared from a retained producer; armed at most once.
class PreparedKey : public PreparedRecovery {
 public:
  virtual void attach_evidence(const KeyEvidence& evidence) = 0;
  // What a budgeted recovery carries to its consumer. A preparation whose
  // request has no slot for one keeps the others.
  virtual void attach_freshness_failure(const KeyFreshnessFailure& /*failure*/) {}
  virtual void attach_delivered_discard(const DeliveredKeyDiscard& /*discard*/) {}
  virtual void attach_plan_revision(std::uint64_t /*revision*/) {}
  // The stream of the prepared request, when the preparation says.
  virtual std::optional<std::uint32_t> request_sid() const { return std::nullopt; }
  // The source generation of the unit the key will follow, when known.
  virtual std::optional<std::uint64_t> unit_generation() const { return std::nullopt; }
  // False when a check of the chain refused the claim.
  virtual bool arm() && = 0;
  // Arms the key as a native RTP recovery; none when a check refused it or
  // the preparation cannot carry a receipt.
  virtual std::optional<ArmedNativeKey> arm_native() && { return std::nullopt; }
  // Arms the key as a new full source claim on the chain; none when a check
  // refused it or the preparation cannot carry one.
  virtual std::optional<SourceKeyClaim> arm_source_recovery() && { return std::nullopt; }
};

// A session's hold on one chain record, from which its lanes prepare keys.
class KeyProducer {
 public:
  virtual ~KeyProducer() = default;
  using Check = std::function<bool()>;
  // The session's egress checks: the lane is admitted; the lane is withheld
  // rather than refused. The producer consults them before it prepares.
  virtual void set_checks(Check admission, Check withhold) = 0;
  // The withhold check's answer now; none while the producer has none.
  virtual std::optional<bool> withholding() const { return std::nullopt; }
  // None when the record is gone, retargeting or the checks refuse.
  virtual std::unique_ptr<PreparedKey> prepare(KeyframeReason reason, bool loud) const = 0;
  virtual bool native_key_pending() const = 0;
};

}  // namespace tavric_host::feedback
