#include "host/lanes/stream_supervisor/lane_gate.h"

#include <utility>

#include "host/media/chain_api/chain_port.h"
#include "host/policy/adaptive/forced_key.h"

namespace tavric_host::stream_supervisor {

namespace {

// Forced keys armed on a host's chains: a stream's chain (made on first use)
// or every chain.
class ChainKeyRoute final : public adaptive::KeyframeHooks {
 public:
  explicit ChainKeyRoute(std::shared_ptr<chain_api::ChainDirectory> chains) : chains_(std::move(chains)) {}
  void arm_force_kf(const adaptive::KfTarget& target) override {
    chains_->arm_force_kf(target.all_streams, target.sid);
  }

 private:
  std::shared_ptr<chain_api::ChainDirectory> chains_;
};

}  // namespace

std::string_view reference_key_text(KeyframeReason reason) noexcept {
  switch (reason) {
    case KeyframeReason::PrimaryStartup:
    case KeyframeReason::SubscriberJoin: return "secondary-subscriber-join";
    case KeyframeReason::CarrierOutage: return "carrier-outage";
    case KeyframeReason::BaseLag: return "secondary-sub-lagged";
    case KeyframeReason::ChromaLag: return "chroma-lagged-resync";
    default: return "pump-start-resume";
  }
}

ReferenceLaneGate::ReferenceLaneGate() : ReferenceLaneGate(nullptr, std::make_shared<chain_api::ForcedKeyCount>()) {}

ReferenceLaneGate::ReferenceLaneGate(const std::shared_ptr<chain_api::ChainDirectory>& chains)
    : ReferenceLaneGate(std::make_shared<ChainKeyRoute>(chains), chains->forced_keys()) {}

ReferenceLaneGate::ReferenceLaneGate(std::shared_ptr<adaptive::KeyframeHooks> keys,
                                     std::shared_ptr<chain_api::ForcedKeyCount> count)
    : keys_(std::move(keys)), count_(std::move(count)) {}

bool ReferenceLaneGate::request_keyframe(std::uint32_t sid, KeyframeReason reason) {
  adaptive::force_zc_keyframe_why(reference_key_text(reason), adaptive::KfTarget::stream(sid), keys_.get(), *count_);
  return true;
}

}  // namespace tavric_host::stream_supervisor
