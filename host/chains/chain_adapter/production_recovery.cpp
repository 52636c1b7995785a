#include "host/chains/chain_adapter/production_recovery.h"

namespace tavric_host::chain_adapter {

pd::TaskHandle<pd::KeyframeOutcome> ProductionRecovery::request_keyframe(pd::KeyframeRequest request) {
  auto task = pd::EffectTask<pd::KeyframeOutcome>::make();
  const std::uint32_t sid = request.sid.value();
  {
    auto lock = coordinator_->lock_records();
    if (!coordinator_->is_closed()) {
      auto* r = matching_record(*coordinator_, sid, request.generation, request.lease);
      if (r != nullptr && r->secure_epoch <= request.secure_epoch && r->sink && r->sink->producing_is_armed()) {
        r->producing_pending = true;
      }
    }
  }
  const ClaimIdentity claim{request.lease, request.secure_epoch, sid, request.generation, request.reason};
  if (ChainsHandle(coordinator_).request_keyframe(claim)) {
    std::move(task.completer)
        .send(pd::KeyframeOutcome{request.sid, request.generation, request.lease, request.secure_epoch, std::nullopt});
  }
  return std::move(task.handle);
}

pd::TaskHandle<pd::SecureEpochOutcome> ProductionRecovery::advance_secure_epoch(pd::SecureEpochRequest request) {
  auto task = pd::EffectTask<pd::SecureEpochOutcome>::make();
  auto lock = coordinator_->lock_records();
  auto* r = coordinator_->is_closed()
                ? nullptr
                : matching_record(*coordinator_, request.sid.value(), request.generation, request.lease);
  if (r == nullptr || r->secure_epoch > request.secure_epoch) return std::move(task.handle);
  {
    auto retargets = coordinator_->lock_retargets();
    if (coordinator_->retarget_pending(request.sid.value(), std::nullopt)) return std::move(task.handle);
  }
  if (request.secure_epoch > r->secure_epoch && r->chain) r->chain->invalidate_recovery_publication();
  r->secure_epoch = request.secure_epoch;
  std::move(task.completer)
      .send(pd::SecureEpochOutcome{request.sid, request.generation, request.lease, request.secure_epoch});
  return std::move(task.handle);
}

}  // namespace tavric_host::chain_adapter
