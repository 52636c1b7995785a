// The desktop resolution floor of one capture chain: at a low target bit
// rate the chain's base layer is encoded at the display's logical size or at
// most 1280 x 800 (`adaptive::DesktopFloorState`, its band history under this
// part's lock), and the band the chain is sized at is noted in the chain's
// geometry band, which its forced keys log.
//
// The floor applies only while the viewer asked for adaptive or fit and the
// primary's native path holds no start-up, outside game mode, with
// `TAVRIC_DESKTOP_RES_FLOOR` on and a logical size published for the source;
// the stream's start-up geometry hold (its ladder's) keeps it at the logical
// band at most until feedback has flowed. It may only shrink the baseline.
//
// What the floor reads comes from what its chain hands it: the chain's hints,
// game mode and ladders on each ask, and the tables of the chain's current
// run (its geometry band and the host's native book), held weakly, handed
// when the run starts.
//
//   ChainFloor floor(sid, generation);
//   floor.hand_tables(tables);
//   Dims size = floor.target({hints, game_mode, ladders}, {cap, logical, baseline, gen});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/desktop_floor.h"

namespace tavric_host::capture_mac::chain {

class ChainFloor {
 public:
  using Clock = std::function<adaptive::FloorInstant()>;

  // What the chain hands the floor on each ask.
  struct Reads {
    const chain_api::ChainHints& hints;
    const tavric_host::game_mode::GameMode* game_mode = nullptr;
    const chain_ladder::ChainLadders& ladders;
  };
  // One ask: the capture size, the logical size of the geometry stored for
  // it (none when it no longer matches), the baseline target and the source
  // generation the asker sizes for.
  struct Ask {
    chain_api::Dims cap{0, 0};
    std::optional<chain_api::Dims> logical;
    chain_api::Dims baseline{0, 0};
    std::uint64_t generation = 0;
  };

  // Reads the chain's source generation, which outlives it; `clock` (none:
  // the steady clock) times the band history.
  ChainFloor(std::uint32_t sid, const std::atomic<std::uint64_t>& generation, Clock clock = {});
  ChainFloor(const ChainFloor&) = delete;
  ChainFloor& operator=(const ChainFloor&) = delete;

  // The tables of the chain's current run; none until a run hands them (no
  // band is noted and no native start-up holds the floor off).
  void hand_tables(const std::shared_ptr<chain_api::ChainTables>& tables);

  // The baseline under the floor. A generation that is no longer the chain's
  // gets the baseline back and leaves the history and the band alone: a
  // retired source's callback must not reset the current owner's floor.
  chain_api::Dims target(const Reads& reads, const Ask& ask);

 private:
  std::shared_ptr<chain_api::ChainTables> handed_tables() const;

  const std::uint32_t sid_;
  const std::atomic<std::uint64_t>& generation_;
  const Clock clock_;
  mutable std::mutex tables_mu_;
  std::weak_ptr<chain_api::ChainTables> tables_;
  std::mutex state_mu_;
  adaptive::DesktopFloorState state_;
};

// The floor over the baseline: the baseline without a floor or with one
// larger in both sides; a floor no larger in both as it is; otherwise the
// capture's aspect refitted into the smaller of the two on each side, each
// side snapped as the floor snaps it and at most the capture's.
chain_api::Dims compose_desktop_floor(chain_api::Dims cap, chain_api::Dims baseline,
                                      std::optional<chain_api::Dims> floor);

}  // namespace tavric_host::capture_mac::chain
