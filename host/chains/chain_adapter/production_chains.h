// The production chain port of the actor mode: it keeps the chains in the
// coordinator, builds each producer with `chain_core::construct`, switches
// sources through a `SourceSwitch` and answers the actor through the
// completers of the effect it was handed. A port call never waits: joins and
// source switches run on blocking tasks, and the call returns the effect's
// task at once.
//
//   auto chains = std::make_shared<ProductionChains>(coordinator, options);
//   ports.chains = chains;
//
// Dropping the port is the chain side of host shutdown: it closes the
// coordinator, stops the window observer and stops every producer left,
// giving each one 3 s before handing it to the chain finalizer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-control/ports/dispatch/ports.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/chains/chain_core/av1_reservations.h"
#include "host/chains/chain_core/ladder_custody.h"
#include "host/chains/chain_core/watch_clock.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::capture_mac::chain {
class ChainRegistry;
}

namespace tavric_host::adaptive {
class HevcRegistry;
}

namespace tavric_host::chain_adapter {

// Moves a chain to another source; the expected source generation, or why not.
class SourceSwitch {
 public:
  virtual ~SourceSwitch() = default;
  virtual std::expected<std::uint64_t, std::string> switch_source(std::uint32_t sid, SourceSel current,
                                                                  SourceSel target) = 0;
};

// Sets the source of the stream's chain in `chains` (the host's): the
// primary answers 0, any other stream its generation after the switch. It
// never refuses.
class PlatformSourceSwitch final : public SourceSwitch {
 public:
  explicit PlatformSourceSwitch(std::shared_ptr<capture_mac::chain::ChainRegistry> chains)
      : chains_(std::move(chains)) {}
  std::expected<std::uint64_t, std::string> switch_source(std::uint32_t sid, SourceSel current,
                                                          SourceSel target) override;

 private:
  std::shared_ptr<capture_mac::chain::ChainRegistry> chains_;
};

// A new, empty recovery publication owner for one chain.
std::shared_ptr<chain_facts::RecoveryOwner> default_recovery_owner();

struct ChainsOptions {
  std::uint32_t base_bitrate = 8'000'000;
  std::uint32_t chroma_bitrate = 0;
  // Switches a chain's source; none: a `PlatformSourceSwitch` over the
  // spawner's chains.
  std::shared_ptr<SourceSwitch> switcher;
  // Each chain's recovery publication owner, made when the chain starts: an
  // empty owner of its own by default. A factory answering none leaves
  // chains without one.
  std::function<std::shared_ptr<chain_facts::RecoveryOwner>()> recovery_owner = default_recovery_owner;
  std::shared_ptr<chain_core::WatchClock> clock = chain_core::real_clock();
  // The host's chain fact sinks, which each chain's sink is installed in and
  // its sessions find the chain's recovery owner in; none: a table of each
  // run's own.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks;
  // Starts each chain's producer: the zero-copy capture run on the host's
  // chains. Required.
  std::shared_ptr<chain_spawn::ChainSpawner> spawner;
  // The native path's AV1 reservations each chain's audience asks; none
  // admits no exclusive AV1 audience.
  std::shared_ptr<chain_core::Av1Reservations> av1_reservations;
  // The native media path's policy; empty while there is no native consumer.
  native_policy::Policy native_policy;
  // The chains' bitrate ladders, handed with the policy to each chain's
  // capture run; empty: the encoders keep their build rate.
  chain_ladder::ChainLadders ladders;
  // Which run of each stream armed its ladder last: a stream started again
  // before its old run retired keeps its new ladder.
  std::shared_ptr<chain_core::LadderCustody> ladder_custody = std::make_shared<chain_core::LadderCustody>();
  // The host's game mode, handed with them; none: off.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
  // The host's HEVC registry each chain's run asks for its codec; none: each
  // run's own.
  std::shared_ptr<adaptive::HevcRegistry> hevc;
};

class ProductionChains final : public pd::ChainPort {
 public:
  // `observer` is the running window observer with its stop signal, if any.
  ProductionChains(std::shared_ptr<Coordinator> coordinator, ChainsOptions options,
                   std::shared_ptr<ObserverStop> observer_stop = nullptr,
                   std::optional<platform::runtime::Thread<void>> observer = std::nullopt);
  ProductionChains(const ProductionChains&) = delete;
  ProductionChains& operator=(const ProductionChains&) = delete;
  ~ProductionChains() override;

  pd::ChainTaskRuntime start(pd::ChainStartRequest request, std::shared_ptr<NotificationSink> sink) override;
  pd::TaskHandle<pd::RetargetOutcome> retarget(pd::ChainRetargetRequest request,
                                               std::shared_ptr<NotificationSink> sink) override;
  pd::TaskHandle<pd::ChainStopOutcome> stop(ids::ChainLease lease, ids::StreamId sid) override;

  const std::shared_ptr<Coordinator>& coordinator() const noexcept { return coordinator_; }

 private:
  std::shared_ptr<Coordinator> coordinator_;
  ChainsOptions options_;
  std::shared_ptr<ObserverStop> observer_stop_;
  std::optional<platform::runtime::Thread<void>> observer_;
};

}  // namespace tavric_host::chain_adapter
