// The idle-refresh tick of a capture sink: on a still screen no callback
// carries the sink's maintenance, so the capture thread's watchdog (and a
// granted native receipt) queue this tick on the capture queue instead.
//
//   if (zc_sink::native_idle_refresh_on()) zc_sink::queue_idle_refresh_tick(sink);
//
// At most one tick is queued per sink: the flag is swapped on queueing and
// cleared when the tick starts, so a request during its work queues the next
// one. A tick whose sink is gone does nothing. The tick runs the sink's idle
// maintenance (a pending install, the idle trial's claim, a lost held frame,
// the stashed frame), then the required recovery of a scaled session
// (`IdleRefresh::service_retained_native_recovery`), and then, on the primary
// chain's full-resolution session, stages a pending key or recovery request
// from the newest retained source image, or after 2 quiet seconds an
// unchanged idle delta (`IdleRefresh::maybe_stage_idle_refresh`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/capture/capture_mac/zero_copy_sink.h"
#include "platform/env/env.h"

namespace tavric_host::capture_mac::zc_sink {

// A still screen gets an unchanged delta this long after the last submission
// at the earliest.
inline constexpr std::uint64_t IDLE_QUIET_US = 2'000'000;

// `TAVRIC_NATIVE_IDLE_REFRESH`: on unless exactly "0"; read once.
bool native_idle_refresh_on();
// `TAVRIC_NATIVE_IDLE_AVG_RATE`: on unless exactly "0"; read once.
bool native_idle_average_on();
// `TAVRIC_NATIVE_DEFERRED_REFINEMENT`: on when unset (or not text), else only
// when exactly "1"; read once.
bool native_deferred_refinement_on();
// `TAVRIC_SCK_IDLE_QUEUE_GUARD`: on unless exactly "0"; read once. Lets the
// watchdog tell which audiences the retained idle path serves.
bool sck_idle_queue_guard_on();

// Why the retained idle path cannot serve the chain's audience: "av1" while
// the AV1 tier owns the wire, "no_native_consumer" without a native primary
// codec, "codec_mismatch" when that codec is not the chain's HEVC choice;
// none when it can.
std::optional<std::string_view> retained_audience_refusal_reason(const chain::CaptureChain& chain,
                                                                 adaptive::HevcRegistry& hevc);

void queue_idle_refresh_tick(ZcSink& sink);

// What an output sink calls when a refinement output asks for the next
// successor: the tick is scheduled on `queue` for `sink`, if it still lives.
std::function<void(encoder_lifecycle::RefinementTick)> refinement_tick_scheduler(
    std::weak_ptr<ZcSink> sink, std::shared_ptr<platform::mac::dispatch::Queue> queue);

namespace testing {
// The deferred refinement switch's rule, applied to a value as read.
bool deferred_refinement_rule(const platform::env::Value& value);
}  // namespace testing

}  // namespace tavric_host::capture_mac::zc_sink
