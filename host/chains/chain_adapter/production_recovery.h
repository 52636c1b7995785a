// The production recovery port of the actor mode: a key frame for a stated
// reason, and the advance of a chain's secure epoch (after which older
// recovery work of the chain is not reused). Both decide under the
// coordinator's lock and answer at once; a refusal drops the effect's
// completer unanswered, which the actor reads as "not done".
#pragma once

#include <memory>

#include "host-control/ports/dispatch/ports.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/chains/chain_adapter/coordinator.h"

namespace tavric_host::chain_adapter {

class ProductionRecovery final : public pd::RecoveryPort {
 public:
  explicit ProductionRecovery(std::shared_ptr<Coordinator> coordinator) : coordinator_(std::move(coordinator)) {}

  pd::TaskHandle<pd::SecureEpochOutcome> advance_secure_epoch(pd::SecureEpochRequest request) override;
  pd::TaskHandle<pd::KeyframeOutcome> request_keyframe(pd::KeyframeRequest request) override;

 private:
  std::shared_ptr<Coordinator> coordinator_;
};

}  // namespace tavric_host::chain_adapter
