#include "host/chains/chain_core/existing_recovery.h"

#include "host/capture/capture_mac/chain.h"
#include "media-core/frame/wallclock.h"

namespace tavric_host::chain_core {

namespace rp = recovery_publication;

namespace {

// The stream's own existing chain; none when it has none (or only the
// primary's stands in for it).
std::shared_ptr<capture_mac::chain::CaptureChain> own_chain(ChainRegistry& chains, std::uint32_t sid) {
  auto chain = chains.existing(sid);
  if (!chain || chain->sid() != sid) return nullptr;
  return chain;
}

}  // namespace

std::optional<rp::NativeReceipt> arm_existing_native_recovery(ChainRegistry& chains, std::uint32_t sid,
                                                              chain_facts::RecoveryOwner* owner) {
  if (sid != 0) return std::nullopt;
  const auto chain = own_chain(chains, 0);
  if (owner == nullptr || !chain) return std::nullopt;
  auto receipt =
      owner->claim_native_with_source(chain->generation(), media_core::frame::wallclock_us(), NATIVE_CLAIM_WINDOW_US);
  // The native key comes from the live build's idle refresh: a still screen
  // submits no frame that could carry it. Asked after the owner's lock is
  // released, so the sink's queue never waits on it.
  if (receipt) chain->native_receipt_granted();
  return receipt;
}

std::optional<rp::Token> claim_existing_recovery_keyframe(ChainRegistry& chains, std::uint32_t sid,
                                                          chain_facts::RecoveryOwner* owner) {
  const auto chain = own_chain(chains, sid);
  if (owner == nullptr || !chain) return std::nullopt;
  return owner->claim_full_source(chain->generation());
}

bool arm_existing_recovery_keyframe(ChainRegistry& chains, std::uint32_t sid, chain_facts::RecoveryOwner* owner) {
  return claim_existing_recovery_keyframe(chains, sid, owner).has_value();
}

std::optional<rp::Token> adopt_existing_recovery_keyframe(ChainRegistry& chains, std::uint32_t sid,
                                                          chain_facts::RecoveryOwner* owner, std::uint64_t source) {
  if (owner == nullptr || !own_chain(chains, sid)) return std::nullopt;
  return owner->adopt_standing_source_claim(source);
}

std::optional<bool> arm_existing_keyframe_coalescing_native(ChainRegistry& chains, std::uint32_t sid,
                                                            chain_facts::RecoveryOwner* owner) {
  const auto chain = own_chain(chains, sid);
  if (!chain) return std::nullopt;
  // The chain's own structural request, or the owner's native receipt for
  // this generation (an owner that grants none has only the former).
  if (chain->force_kf_pending() || (owner != nullptr && owner->native_key_pending_for(chain->generation()))) {
    return false;
  }
  chain->arm_force_kf();
  return true;
}

SourceGuard existing_recovery_source_guard(ChainRegistry& chains, std::uint32_t sid, std::uint64_t generation) {
  auto chain = own_chain(chains, sid);
  if (!chain || chain->generation() != generation) return nullptr;
  return std::make_shared<const std::function<bool()>>(
      [chain = std::move(chain), generation] { return chain->generation() == generation; });
}

}  // namespace tavric_host::chain_core
