/*
 * Builds one set of stream ports and hands out views of it to stream requests, lanes and session
 * shutdown. The constructor gives the same registry, spawner and workspace to the parts that need
 * them, so a chain opened through the manager is the one a lane later subscribes to. A separate
 * coroutine polls for the primary's row and publishes the workspace when it appears.
 */
#include "host/assembly/reference_host/host_streams.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_registry/au_bridge/registry_chains.h"
#include "host/chains/chain_registry/capture_backend.h"
#include "host/chains/chain_registry/registry.h"
#include "host/chains/chain_registry/stream_chains.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "host/lanes/stream_supervisor/chain_au_source.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/multistream_sessions/multistream_sessions.h"
#include "platform/runtime/time.h"

namespace tavric_host::reference_host {

namespace {

namespace rt = platform::runtime;
namespace sm = stream_mgr;

// A session's streams over the host's ports.
class PortOwnedStreams final : public session_shutdown::OwnedStreams {
 public:
  explicit PortOwnedStreams(control::StreamRequestPorts ports) : ports_(std::move(ports)) {}
  std::vector<sm::StreamId> release_owned(std::uint64_t owner) override {
    return control::release_owned_streams(ports_, owner);
  }
  // Goes to the stream manager's free functions, not through `ports_`.
  void settle(std::uint64_t owner) override { sm::session_released(owner); }

 private:
  control::StreamRequestPorts ports_;
};

}  // namespace

HostStreams::HostStreams(std::shared_ptr<capture_mac::chain::ChainRegistry> chains) : chains_(std::move(chains)) {
  auto workspace = std::make_shared<workspace_gen::WorkspaceGeneration>();
  registry_ = std::make_shared<chain_registry::Registry>(workspace);
  // The extra streams' producers run on the host's capture chains.
  auto spawner = std::make_shared<chain_spawn::MacSpawner>(chains_);
  // Both adapters share one registry and spawner; with a registry of its own, either would work on
  // chains that `subscribe_base` and `au_source` cannot find.
  auto manager =
      std::make_shared<sm::StreamManager>(std::make_shared<chain_registry::RegistryStreamChains>(registry_, spawner),
                                          std::make_shared<sm::NoInjectorRoutes>(),
                                          std::make_shared<chain_registry::RegistryCaptureBackend>(registry_, spawner),
                                          std::make_shared<sm::NoObserver>(), workspace);
  auto catalog = std::make_shared<sm::SourceCatalog>();
  catalog->install(chain_registry::platform_catalog(chains_));
  ports_.manager = manager;
  ports_.catalog = std::move(catalog);
  // Last use of the local `manager`, so it can be moved; `ports_.manager` had to be set before
  // this.
  ports_.custody = std::make_shared<multistream_sessions::Custody>(
      std::make_shared<multistream_sessions::ManagerStreams>(std::move(manager)));
  ports_.workspace = std::move(workspace);
  // Captures the registry rather than `this`, so copies of the ports do not depend on this
  // object's lifetime. The chain is looked up at each call, and a stream without a live one gives
  // nullopt.
  ports_.subscribe_base = [registry = registry_](sm::StreamId sid) -> std::optional<control::BaseUnits> {
    const std::shared_ptr<chain_registry::LiveChain> live = registry->get(sid);
    if (!live) return std::nullopt;
    return live->subscribe();
  };
}

std::shared_ptr<stream_supervisor::AuSource> HostStreams::au_source() const {
  // The primary's units are the session's capture feed's, never these.
  return std::make_shared<stream_supervisor::ChainAuSource>(
      std::make_shared<chain_registry::au_bridge::RegistryChains>(registry_, nullptr, chains_));
}

stream_supervisor::ReferenceMediaConsequences::MarkFailed HostStreams::mark_failed() const {
  // The generation guards against a report about another chain: with the row at 3, a report
  // carrying 4 leaves the stream active.
  return [manager = ports_.manager](std::uint32_t sid, std::string_view reason, std::uint32_t confirm_gen) {
    (void)manager->mark_failed_inner(sm::StreamId(sid), std::string(reason), confirm_gen);
  };
}

std::shared_ptr<session_shutdown::OwnedStreams> HostStreams::owned() const {
  return std::make_shared<PortOwnedStreams>(ports_);
}

sm::StopOutcome HostStreams::stop() const { return ports_.manager->stop_extra_streams_authoritative(); }

rt::Task<void> publish_when_primary_registered(std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace,
                                               std::chrono::milliseconds bound, std::chrono::milliseconds every) {
  if (!workspace || sm::get(sm::StreamId::PRIMARY)) co_return;
  const rt::Instant give_up = rt::now() + bound;
  // The deadline is tested before the sleep, so the last look can fall after it: with a 10 s bound
  // and 20 ms steps, a sleep begun at 9.99 s still looks at 10.01 s. Running out of time publishes
  // nothing.
  while (rt::now() < give_up) {
    co_await rt::sleep(every);
    if (sm::get(sm::StreamId::PRIMARY)) {
      workspace->publish();
      co_return;
    }
  }
}

}  // namespace tavric_host::reference_host
