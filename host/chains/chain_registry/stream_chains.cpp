#include "host/chains/chain_registry/stream_chains.h"

#include <utility>

namespace tavric_host::chain_registry {

RegistryStreamChains::RegistryStreamChains(std::shared_ptr<Registry> registry,
                                           std::shared_ptr<chain_spawn::ChainSpawner> spawner,
                                           std::shared_ptr<chain_core::WatchClock> clock)
    : registry_(std::move(registry)), spawner_(std::move(spawner)), clock_(std::move(clock)) {}

std::optional<StreamError> RegistryStreamChains::spawn(StreamId sid, const stream_mgr::SourceSel& source,
                                                       std::uint32_t bitrate) {
  auto live = registry_->spawn(sid, source, bitrate, spawner_, clock_);
  if (!live) return std::move(live.error());
  return std::nullopt;
}

stream_mgr::LaunchReadiness RegistryStreamChains::await_ready(StreamId sid, std::chrono::milliseconds bound) {
  const auto live = registry_->get(sid);
  const Readiness readiness = live ? live->await_ready(bound) : Readiness::failed("no live chain");
  return {readiness.kind == Readiness::Kind::Ready, readiness.debug()};
}

bool RegistryStreamChains::teardown(StreamId sid) { return registry_->teardown(sid); }

bool RegistryStreamChains::has_live_chain(StreamId sid) { return registry_->get(sid) != nullptr; }

}  // namespace tavric_host::chain_registry
