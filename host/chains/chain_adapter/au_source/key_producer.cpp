#include "host/chains/chain_adapter/au_source/key_producer.h"

#include <utility>

namespace tavric_host::chain_adapter::au_source {

namespace {

// The queued record carries it and the new one none or the same.
template <typename Record>
bool covered(const std::optional<Record>& queued, const std::optional<Record>& fresh) {
  return queued && (!fresh || fresh == queued);
}

}  // namespace

bool ChainPreparedKey::equivalent_to(const feedback::PreparedRecovery& queued) const {
  const auto* other = dynamic_cast<const ChainPreparedKey*>(&queued);
  if (other == nullptr) return false;
  const ClaimIdentity& mine = key_.identity();
  const ClaimIdentity& theirs = other->key_.identity();
  if (mine.lease != theirs.lease || mine.secure_epoch != theirs.secure_epoch || mine.sid != theirs.sid ||
      mine.generation != theirs.generation || theirs.reason != KeyframeReason::HostLaneDamage) {
    return false;
  }
  return covered(other->freshness_, freshness_) || covered(other->discard_, discard_);
}

void ChainPreparedKey::attach_evidence(const feedback::KeyEvidence& evidence) {
  if (!key_.evidence) key_.evidence.emplace();
  key_.evidence->lost_fid = evidence.fid;
}

std::optional<feedback::SourceKeyClaim> ChainPreparedKey::arm_source_recovery() && {
  auto claim = std::move(key_).arm_source_recovery();
  if (!claim) return std::nullopt;
  return feedback::SourceKeyClaim{std::move(claim->token),
                                  [view = std::move(claim->view)] { return view.is_current(); }};
}

std::optional<feedback::ArmedNativeKey> ChainPreparedKey::arm_native() && {
  auto armed = std::move(key_).arm_native();
  if (!armed) return std::nullopt;
  return feedback::ArmedNativeKey{.receipt = std::move(armed->first),
                                  .is_current = [view = std::move(armed->second)] { return view.is_current(); }};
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
