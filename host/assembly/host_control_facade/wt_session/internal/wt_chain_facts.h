// What a "wt" session's chains answer for its link estimator: the recovery
// requests the session's hub queued, read from their prepared chain keys;
// the primary producer's software declaration, each chain's source
// generation and recovery budget.
//
// A preparation that is not a chain key is armed when it is taken, so no
// request is lost. Without the host's declarations (`software` and
// `recovery_budget` empty) the producer counts as a hardware one and no
// chain's budget is open: every cut before a key is refused as ineligible
// and the key is armed ordinarily. A data-channel source recovery is held
// under the host capture chain's guard of its source; without the host's
// capture chains there is none, and no recovery is held.
//
//   auto facts = std::make_shared<WtChainFacts>(chains, software, budget);
//   auto book = std::make_shared<link_tick::SessionTickBook>(hub, fps, top, rates, facts);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/chains/chain_adapter/chains_handle.h"
#include "host/policy/key_budget/evidence.h"
#include "host/viewer_feedback/feedback/recovery_pending.h"
#include "host/viewer_feedback/link_tick/session_book.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}  // namespace tavric_host::capture_mac::chain

namespace tavric_host::host_control_facade::wt_session::internal {

class WtChainFacts final : public link_tick::ChainFacts {
 public:
  using Software = std::function<bool(std::uint32_t sid)>;
  using RecoveryBudget = std::function<bool(std::uint32_t sid, std::uint64_t now_us)>;
  // `key_chains` finds the capture chain whose last key the owned budget
  // weighs; none: no key evidence.
  WtChainFacts(std::shared_ptr<chain_adapter::ChainsHandle> chains, Software software, RecoveryBudget budget,
               key_budget::ChainLookup key_chains = {},
               std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains = nullptr)
      : chains_(std::move(chains)),
        software_(std::move(software)),
        budget_(std::move(budget)),
        key_chains_(std::move(key_chains)),
        capture_chains_(std::move(capture_chains)) {}

  std::unique_ptr<link_tick::TickRecovery> recovery(feedback::QueuedRecovery request) override;
  bool software_producer() override { return software_ && software_(0); }
  std::uint64_t producer_generation(std::uint32_t sid) override;
  bool budget_eligible(std::uint32_t sid, std::uint64_t now_us) override { return budget_ && budget_(sid, now_us); }
  std::optional<key_budget::KeyEvidence> key_evidence(std::uint32_t sid, std::uint32_t key_fid,
                                                      std::uint64_t source_gen) override {
    return key_budget::recovery_key_evidence(key_chains_, sid, key_fid, source_gen);
  }
  link_tick::DcLiveness recovery_source_guard(std::uint32_t sid, std::uint64_t source) override;

 private:
  std::shared_ptr<chain_adapter::ChainsHandle> chains_;
  Software software_;
  RecoveryBudget budget_;
  key_budget::ChainLookup key_chains_;
  std::shared_ptr<capture_mac::chain::ChainRegistry> capture_chains_;
};

}  // namespace tavric_host::host_control_facade::wt_session::internal
