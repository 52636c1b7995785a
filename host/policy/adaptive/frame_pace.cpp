#include "host/policy/adaptive/frame_pace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/frame_size.h"
#include "host/policy/adaptive/native_tx.h"
#include "platform/env/env.h"

namespace tavric_host::adaptive {
namespace {

constexpr double kDefaultBppFloor = 0.045;
constexpr double kPacedFpsCeiling = 30.0;
constexpr std::uint64_t kBackloggedIntervalUs = 250'000;
constexpr std::uint32_t kPinFpsCeiling = 60;

// TAVRIC_BPP_FLOOR in thousandths of a bit per pixel, read at every call. A
// value that is not a positive finite number falls back to the default: a
// zero or negative floor would make every rate look sufficient or none.
double bpp_floor() {
  const platform::env::Value value = platform::env::read("TAVRIC_BPP_FLOOR");
  const auto text = value.bytes();
  if (!text) return kDefaultBppFloor;
  double thousandths = 0.0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, thousandths);
  if (ec != std::errc{} || ptr != end || !std::isfinite(thousandths) || thousandths <= 0.0) return kDefaultBppFloor;
  return thousandths / 1000.0;
}

bool fitting(const chain_api::ChainHints& hints, bool startup_hold) {
  return (hints.adaptive.load(std::memory_order_relaxed) || hints.fit.load(std::memory_order_relaxed)) && !startup_hold;
}

}  // namespace

std::optional<std::uint64_t> rung_interval_us_for_rate(const PaceInputs& in, std::uint32_t sid, std::uint64_t pixels,
                                                       std::optional<std::uint32_t> rate_bps, std::uint64_t hint) {
  FramePaceInputs* const inputs = in.pace;
  const bool game = game_mode::on(in.game_mode);
  const bool evidence = in.hints != nullptr && in.hints->rate_has_evidence.load(std::memory_order_relaxed);

  const std::uint32_t cap = inputs ? inputs->fps_cap(sid) : 0;
  std::optional<std::uint64_t> cap_interval;
  if (cap != 0) {
    const std::uint64_t q = 1'000'000 / cap;
    cap_interval = q - q / 8;
  }

  std::optional<std::uint64_t> base;
  // The rate the interval is computed for; none means no base from it.
  std::optional<std::uint32_t> rate;
  if (sid != 0) {
    if (evidence) rate = rate_bps ? *rate_bps : effective_target_bps(sid, in.rates);
  } else if (const auto pin = inputs ? inputs->pin_fps() : std::nullopt) {
    // A pinned measurement paces the primary itself; a pin at 60 fps or
    // more (or without a rate) leaves it unpaced.
    if (*pin >= 1 && *pin < kPinFpsCeiling) base = 1'000'000 / *pin;
  } else {
    const std::uint8_t held = inputs ? inputs->primary_has_evidence() : 0;
    if (held == 1 || (held == 2 && evidence)) rate = rate_bps ? *rate_bps : effective_target_bps(0, in.rates);
  }

  if (rate && *rate != 0 && pixels != 0) {
    if (game) {
      const double fps = static_cast<double>(*rate) / (bpp_floor() * static_cast<double>(pixels));
      if (fps < kPacedFpsCeiling) base = static_cast<std::uint64_t>(std::floor(1'000'000.0 / std::max(fps, 1.0)));
    } else if (inputs) {
      base = inputs->admitted_interval_us(sid, *rate, pixels, rate_bps.has_value(), hint);
    }
  }

  if (sid == 0 && !rate_bps && !game && inputs && inputs->primary_backlogged()) {
    base = std::max(base.value_or(0), kBackloggedIntervalUs);
  }

  if (cap_interval) return std::max(base.value_or(0), *cap_interval);
  return base;
}

void set_viewport_mode(chain_api::ChainHints& hints, std::uint32_t width, std::uint32_t height, bool adaptive, bool fit,
                       FramePaceInputs* inputs) {
  const bool hold = inputs != nullptr && inputs->primary_native_startup_hold();
  const bool before = fitting(hints, hold);
  hints.set_viewport(width, height);
  hints.adaptive.store(adaptive, std::memory_order_relaxed);
  hints.fit.store(fit, std::memory_order_relaxed);
  const bool after = fitting(hints, hold);
  if (before != after && inputs != nullptr && inputs->resolution_floor(0)) inputs->kick_ladder_tick();
}

}  // namespace tavric_host::adaptive
