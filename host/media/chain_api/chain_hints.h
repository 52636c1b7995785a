// The hints one capture chain's readers and writers share: the viewer's
// viewport and fit, whether the link has rate evidence, the AV1 tier's
// frame rate, the encoders' target bitrates and the wire's codec with its
// AV1 output fence. This header is the lowest layer of the chain interface:
// it depends on nothing else in the host, so capture, encoders, lanes, the
// feedback hub and tier selection can all take a chain's hints without
// seeing the chain.
//
// A chain owns its hints and hands them, by shared pointer, to whoever reads
// or writes them; chains handed one object share every hint on it. Each
// member but the fence is a hint, not a handshake: relaxed loads and stores.
//
//   auto hints = std::make_shared<chain_api::ChainHints>();
//   hints->set_viewport(1280, 720);
//   const auto [w, h] = hints->viewport_dims();
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "host/media/chain_api/av1_output_fence.h"

namespace tavric_host::chain_api {

// Forced key frames, counted for diagnostics.
struct ForcedKeyCount {
  std::atomic<std::uint64_t> value{0};

  void note() noexcept { value.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t load() const noexcept { return value.load(std::memory_order_relaxed); }
};

struct ChainHints {
  // The viewer's viewport: width in the high 32 bits, height in the low 32;
  // 0 means none.
  std::atomic<std::uint64_t> viewport{0};
  // Capture scales to the viewport (adaptive) or fits it (fit).
  std::atomic<bool> adaptive{false};
  std::atomic<bool> fit{false};
  // The link has produced rate evidence.
  std::atomic<bool> rate_has_evidence{false};
  // The AV1 tier's frame rate as the ladder last published it; 0 means none.
  std::atomic<std::uint32_t> av1_fps{0};
  // The base wire's codec as the ladders last switched it (kActiveCodecAv1:
  // the AV1 tier owns the wire).
  std::atomic<std::uint8_t> active_codec{0};
  // Starts true: the AV1 encoder is only made once the AV1 tier owns the wire,
  // so a flag that started false would keep every session off the tier. A
  // failed creation clears it and the next successful one sets it again.
  std::atomic<bool> av1_healthy{true};
  // The base encoder's target as the ladder last published it, in bps; 0
  // means unset.
  std::atomic<std::uint32_t> target_bitrate{0};
  // The chroma encoder's target as the ladder last set it, in bps; 0 means
  // none yet.
  std::atomic<std::uint32_t> chroma_bitrate{0};
  // The base picture was last scaled by the sharp (Lanczos) downscaler,
  // not the encoder's own pixel scaler: the sharpness the viewer's quality
  // display shows.
  std::atomic<bool> host_sharp{false};
  // The key frames forced on the chains sharing these hints.
  ForcedKeyCount forced_keys;
  // The fence that orders a switch of `active_codec` with the AV1 units sent
  // under it: the one member that is a handshake, not a hint.
  Av1OutputFence av1_fence;

  void set_viewport(std::uint32_t width, std::uint32_t height) noexcept {
    viewport.store((std::uint64_t{width} << 32) | height, std::memory_order_relaxed);
  }
  bool av1_owns_wire() const noexcept { return active_codec.load(std::memory_order_relaxed) == kActiveCodecAv1; }
  std::pair<std::uint32_t, std::uint32_t> viewport_dims() const noexcept {
    const std::uint64_t v = viewport.load(std::memory_order_relaxed);
    return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v & 0xFFFFFFFFu)};
  }
};

}  // namespace tavric_host::chain_api
