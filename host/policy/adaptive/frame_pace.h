// The capture interval of a ladder rung and the viewer's viewport mode.
//
// Both read modules that sit above this one (the chains' ladders, the
// measurement pin, the primary native policy, encode admission and the
// producers' declarations); those reach this module through `FramePaceInputs`,
// which the caller passes in. Without inputs nothing is capped, pinned,
// admitted or declared, and no native policy holds evidence.
//
//   auto interval = adaptive::rung_interval_us_for_rate({&pace, &rates, &hints}, 0, 1920 * 1080, std::nullopt, hint);
//   adaptive::set_viewport_mode(hints, 1280, 720, /*adaptive=*/true, /*fit=*/false, &pace);
#pragma once

#include <cstdint>
#include <optional>

namespace tavric_host::chain_api {
struct ChainHints;
}  // namespace tavric_host::chain_api
namespace tavric_host::game_mode {
class GameMode;
}  // namespace tavric_host::game_mode

namespace tavric_host::adaptive {

class FramePaceInputs {
 public:
  virtual ~FramePaceInputs() = default;
  // The chain ladder's frame-rate cap of the stream; 0 when uncapped.
  virtual std::uint32_t fps_cap(std::uint32_t sid) = 0;
  // The frame rate of the active measurement pin; none without a pin.
  virtual std::optional<std::uint32_t> pin_fps() = 0;
  // How much network evidence the live primary native policy holds: 0 none
  // (or no policy), 1 some, 2 only once the link has rate evidence.
  virtual std::uint8_t primary_has_evidence() = 0;
  // A live primary native policy has an unsettled source handshake.
  virtual bool primary_backlogged() = 0;
  // A live primary native policy is still in its start-up hold.
  virtual bool primary_native_startup_hold() = 0;
  // Encode admission's interval for the stream at `rate_bps`.
  virtual std::optional<std::uint64_t> admitted_interval_us(std::uint32_t sid, std::uint32_t rate_bps,
                                                            std::uint64_t pixels, bool rate_given,
                                                            std::uint64_t hint) = 0;
  // The stream's producer declares a minimum resolution.
  virtual bool resolution_floor(std::uint32_t sid) = 0;
  // Wakes the chain ladder's tick.
  virtual void kick_ladder_tick() = 0;
};

class NativeRateInputs;

// What the interval reads; any may be null.
struct PaceInputs {
  FramePaceInputs* pace = nullptr;
  NativeRateInputs* rates = nullptr;  // the stream's current target
  // The chain's hints: whether the link has rate evidence (none: it has not).
  const chain_api::ChainHints* hints = nullptr;
  // The host's game mode (none: off).
  const tavric_host::game_mode::GameMode* game_mode = nullptr;
};

// The capture interval (µs) of the stream for `rate_bps` (or, without one,
// the stream's current target) over `pixels`; none when nothing limits it.
// In game mode the rate must carry `TAVRIC_BPP_FLOOR` thousandths of a bit
// per pixel (0.045 by default) at the interval; otherwise encode admission
// answers. A backlogged primary waits at least 250 ms; the ladder's frame-rate
// cap always holds.
std::optional<std::uint64_t> rung_interval_us_for_rate(const PaceInputs& inputs, std::uint32_t sid,
                                                       std::uint64_t pixels, std::optional<std::uint32_t> rate_bps,
                                                       std::uint64_t hint);

// Stores the viewer's viewport and its adaptive and fit modes in the chain's
// `hints`. When that
// turns fitting on or off for the capture (a primary in its native start-up
// hold does not fit) and the primary producer declares a resolution floor,
// the ladder's tick is woken so the new geometry applies promptly; without
// inputs nothing is held or woken.
void set_viewport_mode(chain_api::ChainHints& hints, std::uint32_t width, std::uint32_t height, bool adaptive, bool fit,
                       FramePaceInputs* inputs = nullptr);

}  // namespace tavric_host::adaptive
