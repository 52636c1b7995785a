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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/platform/input_telemetry/counter_names.h"
#include "host/platform/input_telemetry/histogram.h"

namespace tavric_host::input_telemetry {

inline std::atomic<std::uint64_t>& counter(Counter c) noexcept {
  return TELEMETRY.counters[static_cast<std::size_t>(c)];
}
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
  const std::uint64_t now = TELEMETRY.outstanding.fetch_add(1, std::memory_order_relaxed) + 1;
  raise_peak(Counter::QueueOutstandingPeak, now);
}

// The injector took one item; the gauge never goes below zero.
inline void outstanding_taken() noexcept {
  std::uint64_t seen = TELEMETRY.outstanding.load(std::memory_order_relaxed);
  while (seen > 0 && !TELEMETRY.outstanding.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace tavric_host::input_telemetry
