#include "host/capture/capture_mac/ladder_ports.h"

#include "host/capture/capture_mac/chain.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/forced_key.h"

namespace tavric_host::capture_mac::chain {

std::shared_ptr<CaptureChain> LadderPorts::existing(std::uint32_t sid) const {
  const auto chains = chains_.lock();
  return chains ? chains->existing(sid) : nullptr;
}

void LadderPorts::force_keyframe(std::uint32_t sid, std::string_view why) {
  // A stream without a chain has no encoder to key; arming through the
  // registry's route would create one.
  const auto chain = existing(sid);
  if (!chain) return;
  ForcedKeyRoute route(chains_.lock());
  adaptive::force_zc_keyframe_why(why, adaptive::KfTarget::stream(sid), &route, chain->hints().forced_keys, nullptr,
                                  route.ring());
}

void LadderPorts::set_chain_idle(std::uint32_t sid, bool idle) {
  const auto chain = existing(sid);
  if (!chain) return;
  // A viewer that joined beside one that has left may not be in the
  // allocation registry yet; while it is subscribed the chain captures for it,
  // and its run's watch idles the chain once no viewer is left.
  if (idle && chain->run_gate().viewer_subscribed()) return;
  chain->run_gate().set_idle(idle);
}

void LadderPorts::begin_chroma_offer_owner(std::uint32_t sid) {
  if (offers_) (void)offers_->begin_owner(sid);
}

void LadderPorts::retire_chroma_hevc_offer(std::uint32_t sid) {
  if (offers_) offers_->retire(sid);
}

}  // namespace tavric_host::capture_mac::chain
