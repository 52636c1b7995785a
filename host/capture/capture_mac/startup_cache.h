// The cached pre-attach key of a seeded capture build: the key the first
// build encoded for the viewer its construction seed names, before that
// viewer's pump attached. The viewer may start from exactly that key while it
// is still the freshest possible start; every rule below retires it, also
// after it was taken and before it is sent (`NativeStartupCachedAu::
// still_current`).
//
//   if (auto au = take_startup_cached_au(sink, reservation, hevc, on, now)) send(au->au);
//   else arm_and_stage_seeded_key();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host-control/command/command.h"
#include "host/capture/capture_mac/warm_startup.h"
#include "host/media/chain_api/chain_geometry.h"
#include "host/media/video_au/base_au.h"
#include "platform/env/env.h"
#include "platform/runtime/task.h"

namespace tavric_host::capture_mac::zc_sink {
class ZcSink;
}
namespace tavric_host::capture_mac::chain {
class CaptureChain;
}

namespace tavric_host::capture_mac::warm_startup {

// A cached key is a safe first unit for at most this long after its image.
inline constexpr std::chrono::milliseconds STARTUP_AU_MAX_AGE{250};

// `TAVRIC_NATIVE_STARTUP_AU_CACHE`: on when unset or not text; otherwise
// only exactly "1" ("0", "true" and "" turn it off). The host reads it once.
bool startup_cache_on(const platform::env::Value& value) noexcept;
// The host's switch (tests override it for a scope) and its value.
const platform::env::Switch<bool>& native_startup_au_cache();
bool native_startup_au_cache_on();

// The sink was built for the chain's current source, and that source is the
// Actor's: the same display or window, or the display the build resolved for
// an Actor's first claim on display 0 (generation 0).
bool startup_source_matches(const chain_api::SourceSel& built, const std::optional<chain_api::SourceSel>& current,
                            const tavric_host_control::model::stream::SourceSel& actor, std::uint32_t actor_generation);

// Which start-up route a native viewer takes on `primary`: false with no
// producer built yet (the build's cold start serves it) or when the current
// sink's construction seed is this viewer's (seeded route: reservation, live
// lease, matching source); true otherwise (warm route).
bool warm_native_startup_required(const chain::CaptureChain& primary, std::uint64_t reservation);

// The seeded hand-off of `reservation` is still the viewer's: its seed owns
// the build (live lease, same reservation and source, attached), the sink is
// the active source of build `gen`, the key request is still pending and no
// key request was submitted since `prior` (the chain's last key-request fid
// when the stage was asked for), and game mode is off. False without a seed.
bool startup_handoff_current(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t reservation, std::uint32_t prior);

// Capture queue: stages the latest source image of build `gen` as the seeded
// viewer's key (tagged with `vt_epoch` and the hand-off), unless the guard
// fails, the image is missing (the armed request rides the next capture) or
// a newer image waits in the stash (it carries the armed request).
void stage_seeded_native_startup_key(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t vt_epoch,
                                     std::uint64_t reservation, std::uint32_t prior);

// Capture queue, the AV1 tier: the latest image of build `gen` read back and
// handed to the AV1 worker as the seeded viewer's key (a new frame id), or
// the hand-off attached to newer work of that build already waiting (its
// frame id kept). Silent when the guard fails, AV1 is unhealthy, or there is
// no AV1 slot or image.
void stage_seeded_native_av1_key(zc_sink::ZcSink& sink, std::uint64_t gen, std::uint64_t reservation,
                                 std::uint32_t prior);

// The submission error counter of the primary's current AV1 worker when the
// viewer of `reservation` owns its build (AV1 start-up, attached, the seed's
// reservation with a live lease and matching source); none otherwise.
std::shared_ptr<std::atomic<std::uint64_t>> fixed_av1_worker_errors(const chain::CaptureChain& primary,
                                                                    std::uint64_t reservation);

// The pump's side: checks that the primary's current sink is seeded for this
// viewer and moves the stage onto its capture queue with the current build,
// encoder epoch and last key-request fid.
void request_seeded_native_startup_key(const chain::CaptureChain& primary, std::uint64_t reservation);

// What is asked of a cached key.
struct CachedAuQuestion {
  std::uint64_t reservation = 0;
  bool hevc = false;
  bool cache_on = true;
  std::chrono::steady_clock::time_point now;
};

// The first reason the key from `meta` may not start this viewer, or none.
// Reasons: "no_actor_claim", "disabled", "not_primary", "game",
// "codec_policy", "retired_sink", "retired_lease", "reservation", "source",
// "pending_key", "scaled", "vt_epoch", "newer_capture", "capture_age",
// "not_key", "newer_output", "physical_gen", "dimensions", "au_codec".
std::optional<std::string_view> startup_cached_au_refusal(zc_sink::ZcSink& sink, const CachedAuQuestion& q,
                                                          const NativeStartupAuMeta& meta,
                                                          const video_au::BaseAu& unit);

// The pre-attach key as handed to a viewer, once.
struct NativeStartupCachedAu {
  video_au::BaseAu au;
  std::weak_ptr<zc_sink::ZcSink> sink;
  std::uint64_t reservation = 0;
  NativeStartupAuMeta meta;

  NativeStartupCachedAu(video_au::BaseAu unit, std::weak_ptr<zc_sink::ZcSink> from, std::uint64_t reserved,
                        NativeStartupAuMeta identity)
      : au(std::move(unit)), sink(std::move(from)), reservation(reserved), meta(identity) {}
  NativeStartupCachedAu(const NativeStartupCachedAu&) = delete;
  NativeStartupCachedAu& operator=(const NativeStartupCachedAu&) = delete;
  NativeStartupCachedAu(NativeStartupCachedAu&&) = default;
  NativeStartupCachedAu& operator=(NativeStartupCachedAu&&) = default;

  // Its sink lives and no rule refuses the key there now.
  bool still_current(bool hevc, bool cache_on, std::chrono::steady_clock::time_point now) const;
};

// Capture queue: hands out the completed pre-attach key to its owning viewer
// and empties the slot, or logs why not.
std::optional<NativeStartupCachedAu> take_startup_cached_au(zc_sink::ZcSink& sink, const CachedAuQuestion& q);

// A cached key's answer from the capture queue is waited for this long.
inline constexpr std::chrono::milliseconds STARTUP_AU_TAKE_WAIT{50};

// The pump's side: none at once with the switch off or in game mode; none,
// logged, without a sink or with a retired one; otherwise the take runs on
// the sink's capture queue and its answer is waited for 50 ms.
platform::runtime::Task<std::optional<NativeStartupCachedAu>> take_seeded_native_startup_au(
    const chain::CaptureChain& primary, std::uint64_t reservation, bool hevc);

}  // namespace tavric_host::capture_mac::warm_startup
