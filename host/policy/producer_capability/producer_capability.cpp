#include "host/policy/producer_capability/producer_capability.h"

namespace tavric_host::producer_capability {

void ProducerCapabilities::declare(std::uint32_t sid, std::optional<ProducerCapability> capability) {
  const std::scoped_lock lock(mu_);
  if (capability) {
    by_sid_.insert_or_assign(sid, *capability);
  } else {
    by_sid_.erase(sid);
  }
}

std::uint8_t ProducerCapabilities::codec_policy(std::uint32_t sid) const {
  const ProducerCapability c = lookup(sid);
  if (c.first_codec == c.second_codec) return 0;
  return c.first_codec ? 1 : 2;
}

ProducerCapability ProducerCapabilities::lookup(std::uint32_t sid) const {
  const std::scoped_lock lock(mu_);
  const auto it = by_sid_.find(sid);
  return it == by_sid_.end() ? ProducerCapability{} : it->second;
}

}  // namespace tavric_host::producer_capability
