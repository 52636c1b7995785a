#include "host/chains/chain_registry/au_bridge/registry_chains.h"

namespace tavric_host::chain_registry::au_bridge {

std::optional<BaseReceiver> RegistryChains::subscribe_base(std::uint32_t sid) {
  if (sid == 0) return primary_ ? primary_() : std::nullopt;
  const auto live = registry_ ? registry_->get(chain_registry::StreamId(sid)) : nullptr;
  if (!live) return std::nullopt;
  // The supervisor notes the subscriber itself once it holds the receiver.
  auto sub = live->chain()->subscribe_base_inner(false, 0, chain_core::CursorRequest{});
  if (sub.kind == chain_core::Subscription::Kind::Refused) return std::nullopt;
  return std::move(sub.receiver);
}

void RegistryChains::note_real_base_subscriber(std::uint32_t sid) {
  if (chains_) chains_->chain_for(sid)->note_base_subscriber();
}

}  // namespace tavric_host::chain_registry::au_bridge
