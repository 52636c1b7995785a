// The input hot path's event counters: 28 cumulative process-wide counts of
// what happened to input (resolved, queued, refused, aborted, left owing a
// release), and the gauge of items queued to the injector and not yet taken.
//
// Each owner bumps its counter with one relaxed atomic operation; nothing
// here locks or allocates. The two "_peak" counters are high-water marks.
//
//   input_telemetry::bump(input_telemetry::Counter::RefusedMoved);
//   input_telemetry::raise_peak(input_telemetry::Counter::QueueDrainPeak, drained);
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavric_host::input_telemetry {

// In the order of the log line.
enum class Counter : std::uint8_t {
  ResolveHit,
  ResolveMiss,
  ResolveForcedFresh,
  QueueDrained,
  QueueKept,
  QueueDrainPeak,
  QueueDroppedFull,
  QueueBlocked,
  QueueOutstandingPeak,
  RefusedNotTarget,
  RefusedMoved,
  RefusedUnaimable,
  RefusedStaleAuthority,
  AbortedRelease,
  AbortedRaise,
  AbortedAim,
  AbortedOperation,
  PlatformFailed,
  PlatformUnsupported,
  PlatformAmbiguous,
  DebtButtonOwed,
  DebtKeyOwed,
  DebtModsOwed,
  DebtPlatformPrivate,
  ReleaseRetried,
  AimReplayed,
  AimSuppressed,
  ResolveEvicted,
};
inline constexpr std::size_t kCounters = 28;

inline constexpr std::array<std::string_view, kCounters> kCounterNames = {
    "resolve_hit",      "resolve_miss",       "resolve_forced_fresh",    "queue_drained",          "queue_kept",
    "queue_drain_peak", "queue_dropped_full", "queue_blocked",           "queue_outstanding_peak", "refused_not_target",
    "refused_moved",    "refused_unaimable",  "refused_stale_authority", "aborted_release",        "aborted_raise",
    "aborted_aim",      "aborted_operation",  "platform_failed",         "platform_unsupported",   "platform_ambiguous",
    "debt_button_owed", "debt_key_owed",      "debt_mods_owed",          "debt_platform_private",  "release_retried",
    "aim_replayed",     "aim_suppressed",     "resolve_evicted",
};

inline std::array<std::atomic<std::uint64_t>, kCounters> COUNTERS{};

// Items queued to the injector and not yet taken.
inline std::atomic<std::uint64_t> OUTSTANDING{0};

inline std::atomic<std::uint64_t>& counter(Counter c) noexcept { return COUNTERS[static_cast<std::size_t>(c)]; }
inline std::string_view name(Counter c) noexcept { return kCounterNames[static_cast<std::size_t>(c)]; }

inline void bump(Counter c, std::uint64_t by = 1) noexcept { counter(c).fetch_add(by, std::memory_order_relaxed); }

inline void raise_peak(Counter c, std::uint64_t value) noexcept {
  auto& slot = counter(c);
  std::uint64_t seen = slot.load(std::memory_order_relaxed);
  while (seen < value && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

inline std::uint64_t value(Counter c) noexcept { return counter(c).load(std::memory_order_relaxed); }

// The sink queued one item: the gauge grows and its peak follows.
inline void outstanding_added() noexcept {
  const std::uint64_t now = OUTSTANDING.fetch_add(1, std::memory_order_relaxed) + 1;
  raise_peak(Counter::QueueOutstandingPeak, now);
}

// The injector took one item; the gauge never goes below zero.
inline void outstanding_taken() noexcept {
  std::uint64_t seen = OUTSTANDING.load(std::memory_order_relaxed);
  while (seen > 0 && !OUTSTANDING.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace tavric_host::input_telemetry
