// What a capture chain is handed by the objects around it: the registry it
// was built in (held weakly: the registry holds its chains), and what each
// run's owner hands down before the run starts (the native media path's
// policy, the chains' bitrate ladders, the host's game mode, and the chain
// fact sinks its recovery owner is found in, held weakly: their owner keeps
// them and their sinks may hold what holds the chain). A chain outlives the
// runs on it, so each run's owner hands down its own.
//
// Its lock guards what is handed down. The game mode is also read on every
// frame with one load and no lock; every mode handed down stays alive with
// the part, so a reader's pointer never outlives its object.
//
//   handed.hand_down(policy, ladders, game_mode);   // by the run's owner
//   if (auto chains = handed.registry()) chains->arm_force_kf(true, 0);
//   bool on = tavric_host::game_mode::on(handed.game_mode_now());
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/native_policy/native_policy.h"

namespace tavric_host::capture_mac::chain {

class ChainRegistry;

class HandedDown {
 public:
  HandedDown(std::weak_ptr<ChainRegistry> registry, native_policy::Policy policy, chain_ladder::ChainLadders ladders,
             std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode);
  HandedDown(const HandedDown&) = delete;
  HandedDown& operator=(const HandedDown&) = delete;

  // The registry the chain was made in or handed at its build; none for a
  // chain built without one, or once that registry is gone.
  std::shared_ptr<ChainRegistry> registry() const { return registry_.lock(); }

  void hand_down(native_policy::Policy policy, chain_ladder::ChainLadders ladders,
                 std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode);
  void hand_fact_sinks(const std::shared_ptr<chain_facts::SinkTable>& sinks);

  native_policy::Policy native_policy() const;
  chain_ladder::ChainLadders ladders() const;
  // The table last handed while its owner keeps it; none before.
  std::shared_ptr<chain_facts::SinkTable> fact_sinks() const;
  std::shared_ptr<const tavric_host::game_mode::GameMode> shared_game_mode() const;
  // The game mode handed down last, for the per-frame reads.
  const tavric_host::game_mode::GameMode* game_mode_now() const noexcept {
    return game_mode_now_.load(std::memory_order_acquire);
  }

 private:
  const std::weak_ptr<ChainRegistry> registry_;
  mutable std::mutex mu_;
  native_policy::Policy native_policy_;
  chain_ladder::ChainLadders ladders_;
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode_;
  std::atomic<const tavric_host::game_mode::GameMode*> game_mode_now_{nullptr};
  std::vector<std::shared_ptr<const tavric_host::game_mode::GameMode>> handed_game_modes_;
  std::weak_ptr<chain_facts::SinkTable> fact_sinks_;
};

}  // namespace tavric_host::capture_mac::chain
