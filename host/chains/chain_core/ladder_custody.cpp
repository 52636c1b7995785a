/*
 * Keeps one arming run per stream id in a map under one mutex: arming overwrites the entry, and a
 * release with any other run's pointer changes nothing and returns false.
 */
#include "host/chains/chain_core/ladder_custody.h"

namespace tavric_host::chain_core {

void LadderCustody::arm(std::uint32_t sid, const void* run, const std::function<void()>& ensure) {
  std::lock_guard lock(mu_);
  if (ensure) ensure();
  armed_[sid] = run;
}

bool LadderCustody::release(std::uint32_t sid, const void* run, const std::function<void()>& retire) {
  std::lock_guard lock(mu_);
  const auto it = armed_.find(sid);
  if (it == armed_.end() || it->second != run) return false;
  if (retire) retire();
  armed_.erase(it);
  return true;
}

}  // namespace tavric_host::chain_core
