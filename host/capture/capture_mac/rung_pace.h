// The rung cadence of a capture run's chain: the feedback hub's rung interval
// (`adaptive::rung_interval_us_for_rate`) over what the run can ask. The
// chain ladders cap the frame rate, the host's measurement pin paces the
// primary while it pins, the host's native policy book says whether the
// primary's native viewers hold network evidence or are backlogged, and the
// chain's encode admission answers the interval its encoder sustains.
//
// The encoder's ask (`encoder_interval_us_at`, the frame-rate hint at a given
// allocation) is a quiet admission query; the capture path's ask
// (`frame_interval_us_since`, at the stream's current target) carries the
// last submission time, so admission's byte debt is waited for from it.
//
//   RungPace pace(chain, tables, [&](std::uint32_t sid) { return target(sid); });
//   auto interval = pace.frame_interval_us_since(0, 1920 * 1080, last_submit_us);
//
// Without tables nothing is admitted or pinned and no native viewer holds
// the primary; the ladders' cap still holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/media/chain_api/chain_tables.h"
#include "host/policy/adaptive/frame_pace.h"
#include "host/policy/adaptive/native_tx.h"

namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::capture_mac::rung_pace {

class RungPace final : public adaptive::FramePaceInputs, public adaptive::NativeRateInputs {
 public:
  // The stream's current target (bits/s, 0: none), as the sink allocates at.
  using Target = std::function<std::uint32_t(std::uint32_t sid)>;

  RungPace(const chain::CaptureChain& chain, std::shared_ptr<chain_api::ChainTables> tables, Target target);

  // The rung's interval at `allocation` for the encoder's frame-rate hint.
  std::optional<std::uint64_t> encoder_interval_us_at(std::uint32_t sid, std::uint64_t pixels,
                                                      std::uint32_t allocation);
  // The rung's interval for the capture path at the stream's current target,
  // counted from the last submission (`last_submit_us`, 0: none yet).
  std::optional<std::uint64_t> frame_interval_us_since(std::uint32_t sid, std::uint64_t pixels,
                                                       std::uint64_t last_submit_us);

  // ---- adaptive::FramePaceInputs ----
  std::uint32_t fps_cap(std::uint32_t sid) override;
  std::optional<std::uint32_t> pin_fps() override;
  // With no live native viewer on the primary the link's own rate evidence
  // decides (2), as for every other stream; a live viewer that holds
  // evidence admits at once (1), one that holds none yet keeps the primary
  // unpaced by admission (0).
  std::uint8_t primary_has_evidence() override;
  bool primary_backlogged() override;
  bool primary_native_startup_hold() override;
  std::optional<std::uint64_t> admitted_interval_us(std::uint32_t sid, std::uint32_t rate_bps, std::uint64_t pixels,
                                                    bool rate_given, std::uint64_t hint) override;
  // The run never sets the viewport mode through its pace: no floor is
  // declared and no tick is woken from here.
  bool resolution_floor(std::uint32_t /*sid*/) override { return false; }
  void kick_ladder_tick() override {}

  // ---- adaptive::NativeRateInputs: the stream's current target ----
  std::uint32_t start_bps() override { return 0; }
  std::optional<std::uint32_t> primary_native_start_bps() override { return std::nullopt; }
  std::optional<std::uint32_t> native_primary_ceiling_bps() override { return std::nullopt; }
  std::optional<std::uint32_t> ladder_target_bps(std::uint32_t sid) override;
  void refresh_primary_native_targets() override {}

 private:
  std::optional<std::uint64_t> interval(std::uint32_t sid, std::uint64_t pixels, std::optional<std::uint32_t> rate,
                                        std::uint64_t hint);

  const chain::CaptureChain& chain_;
  std::shared_ptr<chain_api::ChainTables> tables_;
  Target target_;
};

}  // namespace tavric_host::capture_mac::rung_pace
