// The chain ladder's ports over the capture chains of the host's registry: what the
// host's shared state answers (`chain_ladder::HostChainPorts`), plus the two
// publications that act on a capture chain — a forced key frame when a
// chain's codec changes, and the idle flag when every serving session of a
// chain ended (cleared when one is served again), not applied while a viewer
// is still subscribed to the chain. Chains that no longer exist are skipped;
// nothing creates one. An armed ladder begins its stream's chroma offer
// owner in the host's offer registry (the record the chains' chroma requests
// and the chroma worker share: the chains' tables carry the same registry)
// and its retirement ends the record, so a retired chain's chroma worker
// encodes nothing.
//
//   auto table = chain_ladder::ChainLadderTable::make(registry,
//                                                    std::make_shared<chain::LadderPorts>(chains, offers, policy));
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "host/encode/chain_ladder/ports.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::adaptive {
class ChromaOfferRegistry;
}

namespace tavric_host::capture_mac::chain {

class CaptureChain;
class ChainRegistry;

class LadderPorts final : public chain_ladder::HostChainPorts {
 public:
  // Over the host's chains, held weakly (the chains hold their ladders, and
  // the ladders these ports); without offers the ladder begins and retires
  // no offer record.
  explicit LadderPorts(std::shared_ptr<ChainRegistry> chains) : chains_(std::move(chains)) {}
  // Over the host's chains and chroma offers, with `HostChainPorts`' arguments.
  template <typename... Args>
  LadderPorts(std::shared_ptr<ChainRegistry> chains, std::shared_ptr<adaptive::ChromaOfferRegistry> offers,
              Args&&... args)
      : HostChainPorts(std::forward<Args>(args)...), chains_(std::move(chains)), offers_(std::move(offers)) {}
  void force_keyframe(std::uint32_t sid, std::string_view why) override;
  void set_chain_idle(std::uint32_t sid, bool idle) override;
  void begin_chroma_offer_owner(std::uint32_t sid) override;
  void retire_chroma_hevc_offer(std::uint32_t sid) override;

 private:
  // The chain of `sid` if the registry still has one.
  std::shared_ptr<CaptureChain> existing(std::uint32_t sid) const;

  std::weak_ptr<ChainRegistry> chains_;
  std::shared_ptr<adaptive::ChromaOfferRegistry> offers_;
};

}  // namespace tavric_host::capture_mac::chain
