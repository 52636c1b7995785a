/*
 * Adapts a chain's retained producer and its prepared key frames to the interfaces of the feedback
 * code, forwarding each call and wrapping each result.
 */
#include "host/chain_adapter/au_source/key_producer.h"

#include <utility>

namespace tavric_host::chain_adapter::au_source {

bool ChainPreparedKey::equivalent_to(const feedback::PreparedRecovery& queued) const {
  // A prepared recovery of another type casts to null and so never counts as equivalent.
  const auto* other = dynamic_cast<const ChainPreparedKey*>(&queued);
  return other != nullptr && other->key_.identity() == key_.identity();
}

void ChainPreparedKey::attach_evidence(const feedback::KeyEvidence& evidence) {
  // Creates the evidence only when there is none, so fields already filled in survive.
  if (!key_.evidence) key_.evidence.emplace();
  key_.evidence->lost_fid = evidence.fid;
}

void ChainKeyProducer::set_checks(Check admission, Check withhold) {
  producer_.set_checks(std::make_shared<const std::function<bool()>>(std::move(admission)),
                       std::make_shared<const std::function<bool()>>(std::move(withhold)));
}

std::unique_ptr<feedback::PreparedKey> ChainKeyProducer::prepare(feedback::KeyframeReason reason, bool loud) const {
  auto key = producer_.prepare_with(reason, loud);
  if (!key) return nullptr;
  return std::make_unique<ChainPreparedKey>(std::move(*key));
}

}  // namespace tavric_host::chain_adapter::au_source
