// Size and pace policies the zero-copy capture path applies before encoding:
// the H.264 size for the viewer's viewport and for game mode, the eco
// frame-rate cap, and a CPU box-filter downscale of BGRA frames.
//
//   auto [w, h] = adaptive::h264_target_dims(hints, game, 1920, 1080);   // the chain's viewport, game mode
//   auto [aw, ah] = adaptive::av1_target_dims(hints, game, 1920, 1080);  // the viewport fit alone
//   const std::uint32_t fps = adaptive::configured_eco_fps(30);   // TAVRIC_ECO_FPS, 5..240
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tavric_host::chain_api {
struct ChainHints;
}  // namespace tavric_host::chain_api
namespace tavric_host::game_mode {
class GameMode;
}  // namespace tavric_host::game_mode

namespace tavric_host::adaptive {

// Fits (w, h) into the chain's viewport in adaptive mode, then halves it in game mode
// (`game`; none: off) when the chain's target bit rate cannot carry 0.045 bit
// per pixel at 60 fps (`TAVRIC_GAME_HALFRES` = "0" turns the halving off).
// Never grows a side.
std::pair<std::uint32_t, std::uint32_t> h264_target_dims(const chain_api::ChainHints& hints,
                                                         const game_mode::GameMode* game, std::uint32_t w,
                                                         std::uint32_t h);

// Fits (w, h) into the viewport when adaptive scaling or game mode is on;
// no halving. Never grows a side.
std::pair<std::uint32_t, std::uint32_t> av1_target_dims(const chain_api::ChainHints& hints,
                                                        const game_mode::GameMode* game, std::uint32_t w,
                                                        std::uint32_t h);

// 0 for a default of 0; otherwise `TAVRIC_ECO_FPS` (an unsigned decimal,
// optional leading "+"), read at every call, or the default when unset or
// malformed; clamped to 5..240.
std::uint32_t configured_eco_fps(std::uint32_t default_fps);

// Box-filters a BGRA image into `dst` (dw x dh, tightly packed); alpha
// becomes 255. Upscaling repeats source pixels. False, and `dst` untouched,
// when a dimension is 0 or a buffer is too small for its dimensions.
bool downscale_bgra(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t sw, std::uint32_t sh,
                    std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh);

}  // namespace tavric_host::adaptive
