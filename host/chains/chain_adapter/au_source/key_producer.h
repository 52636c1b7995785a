// A chain record's retained producer as the session's key producer: what a
// bound subscription carries so that the session's lane gate and feedback
// book can prepare and arm key frames on the record the lane is bound to.
//
//   auto producer = std::make_shared<ChainKeyProducer>(bound->producer);
//   producer->set_checks(admitted, withheld);      // the session's egress installs them
//   if (auto key = producer->prepare(reason, true)) std::move(*key).arm();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/chains/chain_adapter/prepared_keyframe.h"
#include "host/viewer_feedback/feedback/actor_recovery.h"

namespace tavric_host::chain_adapter::au_source {

class ChainPreparedKey final : public feedback::PreparedKey {
 public:
  explicit ChainPreparedKey(PreparedKeyframe key) : key_(std::move(key)) {}
  // A queued lane-damage request for the same claim (lease, secure epoch,
  // stream, generation) whose evidence this one does not contradict: it
  // carries a freshness failure and this one none or the same, or a
  // discard and this one none or the same. The hub has matched the epoch.
  bool equivalent_to(const feedback::PreparedRecovery& queued) const override;
  // The lost frame id goes to the chain; its evidence record has no slot
  // for the source generation.
  void attach_evidence(const feedback::KeyEvidence& evidence) override;
  void attach_freshness_failure(const feedback::KeyFreshnessFailure& failure) override { freshness_ = failure; }
  void attach_delivered_discard(const feedback::DeliveredKeyDiscard& discard) override { discard_ = discard; }
  void attach_plan_revision(std::uint64_t revision) override { plan_revision_ = revision; }
  std::optional<std::uint32_t> request_sid() const override { return key_.identity().sid; }
  std::optional<std::uint64_t> unit_generation() const override { return key_.unit_generation(); }
  bool arm() && override { return std::move(key_).arm(); }
  std::optional<feedback::ArmedNativeKey> arm_native() && override;
  // A new full source claim; it stands while the claim's view is current.
  std::optional<feedback::SourceKeyClaim> arm_source_recovery() && override;

  // What the recovery consumer weighs.
  const PreparedKeyframe& key() const noexcept { return key_; }
  const std::optional<feedback::KeyFreshnessFailure>& freshness_failure() const noexcept { return freshness_; }
  const std::optional<feedback::DeliveredKeyDiscard>& delivered_discard() const noexcept { return discard_; }
  std::optional<std::uint64_t> plan_revision() const noexcept { return plan_revision_; }

 private:
  PreparedKeyframe key_;
  std::optional<feedback::KeyFreshnessFailure> freshness_;
  std::optional<feedback::DeliveredKeyDiscard> discard_;
  std::optional<std::uint64_t> plan_revision_;
};

class ChainKeyProducer final : public feedback::KeyProducer {
 public:
  explicit ChainKeyProducer(RetainedProducer producer) : producer_(std::move(producer)) {}
  void set_checks(Check admission, Check withhold) override;
  std::unique_ptr<feedback::PreparedKey> prepare(feedback::KeyframeReason reason, bool loud) const override;
  bool native_key_pending() const override { return producer_.native_key_pending(); }
  std::optional<bool> withholding() const override { return producer_.withholding(); }

 private:
  RetainedProducer producer_;
};

}  // namespace tavric_host::chain_adapter::au_source
