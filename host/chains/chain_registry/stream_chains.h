// The stream manager's chains over the reference mode's chain registry: an
// extra stream's chain is spawned through the registry with the mode's
// spawner, waited for and torn down by its stream id.
//
//   auto chains = std::make_shared<chain_registry::RegistryStreamChains>(registry, spawner);
//   stream_mgr::StreamManager streams(chains, routes);
#pragma once

#include <memory>

#include "host/chains/chain_core/watch_clock.h"
#include "host/chains/chain_registry/registry.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "host/policy/stream_mgr/stream_mgr.h"

namespace tavric_host::chain_registry {

class RegistryStreamChains final : public stream_mgr::StreamChains {
 public:
  RegistryStreamChains(std::shared_ptr<Registry> registry, std::shared_ptr<chain_spawn::ChainSpawner> spawner,
                       std::shared_ptr<chain_core::WatchClock> clock = chain_core::real_clock());

  std::optional<StreamError> spawn(StreamId sid, const stream_mgr::SourceSel& source, std::uint32_t bitrate) override;
  // A stream without a registered chain reads as ended.
  stream_mgr::LaunchReadiness await_ready(StreamId sid, std::chrono::milliseconds bound) override;
  bool teardown(StreamId sid) override;
  bool has_live_chain(StreamId sid) override;

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<chain_spawn::ChainSpawner> spawner_;
  std::shared_ptr<chain_core::WatchClock> clock_;
};

}  // namespace tavric_host::chain_registry
