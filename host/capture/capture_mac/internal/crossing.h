// The full-resolution session's in-place swap across the low-latency
// threshold, one watchdog tick at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/internal/run_parts.h"
#include "host/capture/capture_mac/zero_copy_sink.h"

namespace tavric_host::capture_mac::zc_base_run::internal {

// The full-resolution session's in-place swap across the low-latency
// threshold, as the watchdog drives it tick by tick.
struct Crossing {
  // The mode asked for and the install's completion cell.
  std::optional<std::pair<bool, std::shared_ptr<std::atomic<std::uint8_t>>>> pending;
  bool hold_logged = false;
  // Ticks still to skip after a failed replacement build.
  std::uint32_t retry_ticks = 0;
};

enum class CrossingStep : std::uint8_t { go_on, rebuild };

// One tick of the crossing: settles a pending install, and when the live
// rate wants the other mode (past the start-up hold, with the lifecycle's
// permit) builds the replacement session and schedules its install on the
// capture queue. `built.ll` follows the mode actually installed.
CrossingStep cross_ll_threshold(const RunParts& run, const std::shared_ptr<zc_sink::ZcSink>& sink, Built& built,
                                Crossing& crossing, chain::Dims coded);

}  // namespace tavric_host::capture_mac::zc_base_run::internal
