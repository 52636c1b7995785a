// The native pump's ladder summary: which of the eight native rungs the
// session's target rate stands on, published on the session's ladder watch
// for the viewer's quality display and the host's own readers.
//
//   push_native_ladder(ladder_tx, NativeCodec::H264, target_bps, facts);
#pragma once

#include <cstdint>
#include <memory>

#include "host/media/chain_api/chain_hints.h"
#include "host/policy/native_policy/native_policy.h"
#include "platform/runtime/watch.h"

namespace tavric_host::lane_pump::native_pump {

using native_policy::NativeCodec;

// In field order: rung index (0 is the top), the rung count less one and 0,
// the current and top rung rates, the frame-rate cap, codec, sharpness and
// software-encoder flags.
struct NativeLadderState {
  std::uint64_t rung_index = 0;
  std::uint64_t last_rung = 7;
  std::uint64_t reserved = 0;
  std::uint32_t rung_kbps = 0;
  std::uint32_t top_kbps = 0;
  std::uint32_t fps_cap = 0;
  std::uint8_t codec = 0;
  std::uint8_t sharp = 0;
  std::uint8_t software = 0;
  friend bool operator==(const NativeLadderState&, const NativeLadderState&) = default;
};

// What the summary reads of the rest of the host when it publishes.
struct LadderFacts {
  std::uint32_t fps_cap = 0;  // chain 0's frame-rate cap
  bool sharp = false;         // the host's sharpness flag, without `hints`
  bool software = false;      // in a container with a software encoder on stream 0
  // The primary chain's hints, whose sharpness flag each publication reads
  // as it is then; none: `sharp`.
  std::shared_ptr<const chain_api::ChainHints> hints;
};

inline constexpr std::uint32_t kNativeRungsBps[8] = {400'000,   750'000,   1'500'000,  3'000'000,
                                                     6'000'000, 9'000'000, 15'000'000, 24'000'000};

// Where the summary goes when the session's ladder is not a watch of
// `NativeLadderState` (the session's own ladder, in its own terms).
class LadderSink {
 public:
  virtual ~LadderSink() = default;
  // Somebody reads the ladder: without a reader nothing is published.
  virtual bool listened() const = 0;
  virtual void publish(const NativeLadderState& state) = 0;
};

// The summary for the target rate `bps`.
NativeLadderState native_ladder_state(NativeCodec codec, std::uint32_t bps, const LadderFacts& facts);

// Nothing is written, and nobody woken, while the watch has no receiver.
void push_native_ladder(platform::runtime::watch::Sender<NativeLadderState>& ladder_tx, NativeCodec codec,
                        std::uint32_t bps, const LadderFacts& facts);
void push_native_ladder(LadderSink& sink, NativeCodec codec, std::uint32_t bps, const LadderFacts& facts);

}  // namespace tavric_host::lane_pump::native_pump
