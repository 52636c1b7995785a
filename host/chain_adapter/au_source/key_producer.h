// A chain record's retained producer as the session's key producer: what a
// bound subscription carries so that the session's lane gate and feedback
// book can prepare and arm key frames on the record the lane is bound to.
//
//   auto producer = std::make_shared<ChainKeyProducer>(bound->producer);
//   producer->set_checks(admitted, withheld);      // the session's egress installs them
//   if (auto key = producer->prepare(reason, true)) std::move(*key).arm();
#pragma once

#include <memory>

#include "host/chain_adapter/prepared_keyframe.h"
#include "host/feedback/actor_recovery.h"

namespace tavric_host::chain_adapter::au_source {

class ChainPreparedKey final : public feedback::PreparedKey {
 public:
  explicit ChainPreparedKey(PreparedKeyframe key) : key_(std::move(key)) {}
  // The same claim: lease, secure epoch, stream, generation and reason.
  bool equivalent_to(const feedback::PreparedRecovery& queued) const override;
  // The lost frame id goes to the chain; its evidence record has no slot
  // for the source generation.
  void attach_evidence(const feedback::KeyEvidence& evidence) override;
  bool arm() && override { return std::move(key_).arm(); }

 private:
  PreparedKeyframe key_;
};

class ChainKeyProducer final : public feedback::KeyProducer {
 public:
  explicit ChainKeyProducer(RetainedProducer producer) : producer_(std::move(producer)) {}
  void set_checks(Check admission, Check withhold) override;
  std::unique_ptr<feedback::PreparedKey> prepare(feedback::KeyframeReason reason, bool loud) const override;
  bool native_key_pending() const override { return producer_.native_key_pending(); }

 private:
  RetainedProducer producer_;
};

}  // namespace tavric_host::chain_adapter::au_source
