// One capture chain as the code around it sees it (`ChainPort`), and a host's
// chains by stream id (`ChainDirectory`). The capture side implements both
// (`capture_mac::chain::CaptureChain`, the host's `ChainRegistry`);
// lanes, window code, input and the sessions take them by pointer and never
// see the chain's capture state.
//
//   std::shared_ptr<chain_api::ChainDirectory> chains = ...;   // handed down
//   if (auto chain = chains->find(3)) chain->last_base_au_us();
//   chains->chain_for(3)->set_source(chain_api::SourceSel::window(42));
//
// A port's operations are the chain's own: each takes the chain's lock it
// needs and none holds two, so a reader may call them from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "host/media/chain_api/chain_geometry.h"
#include "host/media/chain_api/chain_hints.h"

namespace tavric_host::tier_select {
class ForcedKeyRing;
}

namespace tavric_host::chain_api {

class ChainPort {
 public:
  virtual ~ChainPort() = default;

  // ---- identity ----
  virtual std::uint32_t sid() const noexcept = 0;
  // The source generation: moves on every source switch.
  virtual std::uint64_t generation() const noexcept = 0;
  // The chain's hints (viewport, rates, codec); chains may share one object.
  virtual ChainHints& hints() const noexcept = 0;
  virtual const std::shared_ptr<ChainHints>& shared_hints() const noexcept = 0;

  // ---- source and geometry ----
  virtual std::optional<SourceSel> source() const = 0;
  // A source switch: the generation moves, the geometry is forgotten and a
  // key is forced.
  virtual void set_source(const SourceSel& sel) = 0;
  // The display the chain chose by itself went away (the primary only).
  virtual bool automatic_display_removed() const = 0;
  virtual std::optional<DesktopGeometry> desktop_geometry() const = 0;
  // The viewer resized the captured window `window_id` to `size` (points).
  virtual void note_window_resize(std::uint32_t window_id, Dims size) = 0;

  // ---- the unit broadcast ----
  // One more base subscriber (counted up to two: none, one, more).
  virtual void note_base_subscriber() noexcept = 0;
  virtual std::uint8_t audience() const noexcept = 0;
  // When the chain last emitted a base unit (wall clock, µs); 0: never.
  virtual std::uint64_t last_base_au_us() const noexcept = 0;

  // ---- key and recovery requests ----
  virtual void arm_force_kf() noexcept = 0;
  virtual void request_recover() noexcept = 0;
  // Stops the chain's capture run.
  virtual void request_stop() noexcept = 0;
};

// The chains of a host, by stream id.
class ChainDirectory {
 public:
  virtual ~ChainDirectory() = default;
  // Stream 0's chain.
  virtual std::shared_ptr<ChainPort> primary() = 0;
  // The stream's chain, made on first use.
  virtual std::shared_ptr<ChainPort> chain_for(std::uint32_t sid) = 0;
  // The stream's chain; none for a stream that has none.
  virtual std::shared_ptr<ChainPort> find(std::uint32_t sid) = 0;
  // Arms a key on the stream's chain (made on first use), or on every chain.
  virtual void arm_force_kf(bool all_streams, std::uint32_t sid) = 0;
  // The key frames forced on the directory's chains.
  virtual std::shared_ptr<ForcedKeyCount> forced_keys() = 0;
  // Why they were forced, kept a short while so that the key a lane hands
  // to the wire can be attributed to its cause (`ForcedKeyRing::take`);
  // none: the directory keeps no reasons.
  virtual std::shared_ptr<tier_select::ForcedKeyRing> forced_key_ring() { return nullptr; }
};

}  // namespace tavric_host::chain_api
