// The input hot path's counters by name: the 28 kinds in the order of the
// log line and their names in it. The counts themselves are the process's
// input telemetry (`TELEMETRY` in histogram.h), bumped through counters.h.
//
//   input_telemetry::kCounterNames[static_cast<std::size_t>(Counter::RefusedMoved)]  // "refused_moved"
#pragma once

#include <array>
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

}  // namespace tavric_host::input_telemetry
