// The periodic "input hot path" line: every 30 seconds at most, whichever
// input thread calls `maybe_emit` first after the interval writes one
// information event (target "tavric_host::input_telemetry", field `line`)
// with every non-empty histogram and every nonzero counter since start.
//
// Cheap when the interval has not passed: one clock read and one atomic load.
// The first call fixes the start instant and never emits; nothing is written
// until some input has been applied (dispatch or a guard hold recorded).
//
//   emitter.maybe_emit();   // after each applied or drained batch
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "host/platform/input_telemetry/histogram.h"

namespace tavric_host::input_telemetry {

inline constexpr std::uint64_t kEmitIntervalUs = 30'000'000;

// One emitter's clock state: its start instant (set by the first poll) and
// the microseconds from it to the last emission. The host builds one and
// shares it between its input threads, so one line is written per interval
// whichever thread calls first; tests make their own and hand in instants.
class Emitter {
 public:
  // The line when this call emitted it, else none.
  std::optional<std::string> poll(std::chrono::steady_clock::time_point now);
  // The same at the current instant: cheap when the interval has not passed.
  void maybe_emit();
  std::uint64_t last_emit_us() const noexcept { return last_emit_us_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> start_{kUnset};
  std::atomic<std::uint64_t> last_emit_us_{0};
};

using CounterValues = std::array<std::uint64_t, 28>;
using Snapshots = std::array<Snapshot, kKinds>;

// The line for these values, or none when the three histograms of applied
// input (dispatch, pointer_guard_hold, retire_guard_hold) are empty.
std::optional<std::string> format_line(const CounterValues& counts, const Snapshots& snaps);
// The same over the process-wide statics, read now.
std::optional<std::string> build_line();

}  // namespace tavric_host::input_telemetry
