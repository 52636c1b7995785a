/*
 * Picks the encoder's frame size and the eco frame rate from the chain's hints, game mode and the
 * environment, and shrinks BGRA frames on the CPU. Both size functions share one path:
 * viewport_fit finds a single scale for both sides, and scaled applies it and snaps the result to
 * multiples of 16. The H.264 size may then go through scaled a second time to be halved. Nothing
 * is cached here, so a changed hint or variable takes effect at the next call. The BGRA filter
 * stands apart and takes its sizes from the caller.
 */
#include "host/policy/adaptive/frame_size.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "platform/env/env.h"

namespace tavric_host::adaptive {
namespace {

constexpr double kGameBitsPerPixel = 0.045;

// Rounds half away from zero, then down to a multiple of 16, at least 16.
std::uint32_t snap16(double x) {
  // x must be finite and not negative, or the cast is undefined; callers pass a side times a
  // positive scale.
  const auto v = static_cast<std::uint64_t>(std::round(x));
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(16, std::min<std::uint64_t>(v - v % 16, 0xFFFFFFF0u)));
}

std::pair<std::uint32_t, std::uint32_t> scaled(std::uint32_t w, std::uint32_t h, double s) {
  // A scale of about 1 returns the size unsnapped; otherwise an unscaled 1080 would become 1072.
  if (s >= 0.999) return {w, h};
  // snap16 returns at least 16, so the min keeps a side of, say, 10 from growing.
  return {std::min(snap16(s * w), w), std::min(snap16(s * h), h)};
}

std::optional<std::uint32_t> parse_fps(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v fits 32 bits before the next multiplication and cannot wrap,
    // however long the text.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::pair<std::uint32_t, std::uint32_t> viewport_fit(const chain_api::ChainHints& hints, std::uint32_t w,
                                                     std::uint32_t h) {
  const auto [vw, vh] = hints.viewport_dims();
  if (w == 0 || h == 0 || vw == 0 || vh == 0) return {w, h};
  // The smaller ratio makes both sides fit, and the 1.0 rules out enlargement.
  const double s = std::min({static_cast<double>(vw) / w, static_cast<double>(vh) / h, 1.0});
  return scaled(w, h, s);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> h264_target_dims(const chain_api::ChainHints& hints,
                                                         const game_mode::GameMode* game, std::uint32_t w,
                                                         std::uint32_t h) {
  // Taken before the viewport fit, so the halving below is judged on the incoming size even when
  // the fit has already shrunk it.
  const std::uint64_t pixels_in = std::uint64_t{w} * h;
  if (hints.adaptive.load(std::memory_order_relaxed)) std::tie(w, h) = viewport_fit(hints, w, h);
  if (game_mode::on(game)) {
    const platform::env::Value halfres = platform::env::read("TAVRIC_GAME_HALFRES");
    const std::uint32_t target = hints.target_bitrate.load(std::memory_order_relaxed);
    // An unset variable differs from "0", so halving is on by default. A target of 0 never halves.
    if (halfres.bytes() != std::optional<std::string_view>("0") && target != 0 &&
        static_cast<double>(pixels_in) * kGameBitsPerPixel * 60.0 > target && w != 0 && h != 0) {
      const double s = std::min({static_cast<double>(std::max<std::uint32_t>(w / 2, 16)) / w,
                                 static_cast<double>(std::max<std::uint32_t>(h / 2, 16)) / h, 1.0});
      std::tie(w, h) = scaled(w, h, s);
    }
  }
  return {w, h};
}

std::pair<std::uint32_t, std::uint32_t> av1_target_dims(const chain_api::ChainHints& hints,
                                                        const game_mode::GameMode* game, std::uint32_t w,
                                                        std::uint32_t h) {
  // Unlike the H.264 size, game mode alone is enough here to fit the viewport.
  if (!hints.adaptive.load(std::memory_order_relaxed) && !game_mode::on(game)) return {w, h};
  return viewport_fit(hints, w, h);
}

std::uint32_t configured_eco_fps(std::uint32_t default_fps) {
  // Returned before the clamp, which would turn 0 into 5.
  if (default_fps == 0) return 0;
  const platform::env::Value v = platform::env::read("TAVRIC_ECO_FPS");
  std::uint32_t fps = default_fps;
  if (const auto text = v.text()) fps = parse_fps(*text).value_or(default_fps);
  return std::clamp<std::uint32_t>(fps, 5, 240);
}

bool downscale_bgra(std::span<const std::uint8_t> src, std::size_t stride, std::uint32_t sw, std::uint32_t sh,
                    std::span<std::uint8_t> dst, std::uint32_t dw, std::uint32_t dh) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0 || stride < std::size_t{4} * sw) return false;
  // The last row needs only its pixels, not the full stride. sh is at least 1 by now, so sh - 1
  // cannot wrap.
  if (src.size() < stride * (sh - 1) + std::size_t{4} * sw) return false;
  if (dst.size() < std::size_t{4} * dw * dh) return false;
  for (std::uint32_t i = 0; i < dh; ++i) {
    const auto y0 = static_cast<std::uint32_t>(std::uint64_t{sh} * i / dh);
    // Each output row covers source rows y0 up to but not including y1: 4 rows onto 3 give 0-1,
    // 1-2 and 2-4. When enlarging, both bounds can round to the same row, and y0 + 1 keeps the box
    // from being empty, so n below is not zero.
    const auto y1 = std::min(std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{sh} * (i + 1) / dh)), sh);
    for (std::uint32_t j = 0; j < dw; ++j) {
      const auto x0 = static_cast<std::uint32_t>(std::uint64_t{sw} * j / dw);
      const auto x1 = std::min(std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{sw} * (j + 1) / dw)), sw);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::uint8_t* p = src.data() + y * stride + std::size_t{4} * x;
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
      std::uint8_t* out = dst.data() + std::size_t{4} * (std::size_t{i} * dw + j);
      out[0] = static_cast<std::uint8_t>(sum[0] / n);
      out[1] = static_cast<std::uint8_t>(sum[1] / n);
      out[2] = static_cast<std::uint8_t>(sum[2] / n);
      out[3] = 255;
    }
  }
  return true;
}

}  // namespace tavric_host::adaptive
