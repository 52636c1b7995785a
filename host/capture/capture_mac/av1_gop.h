// The AV1 tier's key-frame policy on this chain, and when a new encoder
// configuration may keep the running encoder.
//
// The policy asked for: `Default` in game mode or when neither the native
// finite period (TAVRIC_NATIVE_AV1_FINITE_GOP exactly "1") nor the adaptive
// no-periodic mode is asked; with a claimed native AV1 reservation and the
// finite period asked, `NativeFinite` with a period of fps × 30 − 1;
// without a reservation, `AdaptiveNoPeriodic` when the adaptive mode is
// asked. A new configuration of the same coded size keeps the previous
// finite period while the same reservation changes rates live, so 239
// (created at 8 fps) stays in force at a live 5 fps.
//
//   const GopPolicy gop = av1_worker_gop_with_game({.fps = 8, .finite = true, .reservation = 7});
//   const GopPolicy kept = creation_gop(previous, next_w, next_h, gop, live);
#pragma once

#include <cstdint>
#include <optional>

#include "host/encode/av1_worker/gop_policy.h"
#include "platform/env/env.h"

namespace tavric_host::capture_mac::av1 {

// TAVRIC_NATIVE_AV1_FINITE_GOP: asked only by exactly "1".
bool native_av1_finite_gop_requested(const platform::env::Value& v);

// TAVRIC_ADAPTIVE_AV1_NO_PERIODIC_GOP: the adaptive mode's no-periodic policy
// is requested when unset or exactly "1"; any other value (or one that is
// not text) turns it off.
bool adaptive_no_periodic_requested(const platform::env::Value& v);
// The switch, read once per process (tests override it for a scope).
const platform::env::Switch<bool>& adaptive_no_periodic_switch();

struct GopAsk {
  std::uint32_t fps = 1;
  bool game = false;
  bool finite = false;                       // the native finite period is asked
  bool adaptive = false;                     // the adaptive no-periodic mode is asked
  std::optional<std::uint64_t> reservation;  // the claimed native AV1 reservation
};
av1_worker::GopPolicy av1_worker_gop_with_game(const GopAsk& ask);

// What of an encoder configuration its key-frame policy depends on.
struct GopConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  bool live_rate = false;  // rates change live (supported, and not game mode)
  av1_worker::GopPolicy gop;
};

// The requested policy, or the previous finite period when the previous
// configuration has the same coded size (see `keep_creation_gop`).
av1_worker::GopPolicy creation_gop(const std::optional<GopConfig>& previous, std::uint32_t width, std::uint32_t height,
                                   const av1_worker::GopPolicy& requested, bool live_rate);

// Whether `next` may be applied to the running encoder of `previous` as a
// live cadence change: both change rates live, their policies are equal and
// either NativeFinite, or AdaptiveNoPeriodic with both rates in {3, 5}.
bool live_compatible(const std::optional<GopConfig>& previous, const GopConfig& next);

}  // namespace tavric_host::capture_mac::av1
