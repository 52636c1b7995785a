#include "host/capture_mac/ladder_ports.h"

#include "host/adaptive/forced_key.h"
#include "host/capture_mac/chain.h"

namespace tavric_host::capture_mac::chain {

void LadderPorts::force_keyframe(std::uint32_t sid, std::string_view why) {
  // A stream without a chain has no encoder to key; arming through the
  // registry's route would create one.
  if (!chain_if_exists(sid)) return;
  ForcedKeyRoute route;
  adaptive::force_zc_keyframe_why(why, adaptive::KfTarget::stream(sid), &route);
}

void LadderPorts::set_chain_idle(std::uint32_t sid, bool idle) {
  if (const auto chain = chain_if_exists(sid)) chain->set_idle(idle);
}

}  // namespace tavric_host::capture_mac::chain
