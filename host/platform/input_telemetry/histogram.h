// Latency histograms of the host's input hot path: how long target
// resolution, the pointer and retirement guards, the stream manager's
// source-commit lock, platform dispatch and window raising take.
//
// Recording is a few relaxed atomic operations on process-wide statics, so it
// never slows the path it measures; the values are cumulative from process
// start and never reset.
//
//   {
//     input_telemetry::Timed wait(input_telemetry::Kind::SourceCommitWait);
//     lock.lock();
//   }  // the wait's microseconds land in SOURCE_COMMIT_WAIT
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "host/platform/input_telemetry/counter_names.h"
#include "host/platform/input_telemetry/tick_clock.h"

namespace tavric_host::input_telemetry {

inline constexpr std::size_t kBuckets = 20;

// Inclusive upper bounds in µs; the step after 100 ms is 250 ms.
inline constexpr std::array<std::uint64_t, kBuckets> kBucketBounds = {
    1,       2,       5,       10,        20,
    50,      100,     200,     500,       1000,
    2000,    5000,    10'000,  20'000,    50'000,
    100'000, 250'000, 500'000, 1'000'000, std::numeric_limits<std::uint64_t>::max()};

// The first bucket whose bound is at least `us`.
constexpr std::size_t bucket_for(std::uint64_t us) noexcept {
  std::size_t i = 0;
  while (kBucketBounds[i] < us) ++i;
  return i;
}

// Whole microseconds from `from` to `to`: 0 when `to` is earlier, the largest
// value when it does not fit.
std::uint64_t elapsed_us(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) noexcept;

// A loose view of one histogram: the buckets are read one by one, so a
// concurrent record may show in some values and not others.
struct Snapshot {
  std::uint64_t n = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t max = 0;
  std::uint64_t mean = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class Histogram {
 public:
  void record(std::uint64_t us) noexcept;
  // Quantiles are bucket upper bounds: the first bucket whose running total
  // reaches the rank ceil(n * q / 100).
  Snapshot snapshot() const noexcept;
  std::uint64_t bucket(std::size_t i) const noexcept { return buckets_[i].load(std::memory_order_relaxed); }
  std::uint64_t max() const noexcept { return max_.load(std::memory_order_relaxed); }
  std::uint64_t sum() const noexcept { return sum_.load(std::memory_order_relaxed); }
  // Samples recorded so far (the buckets' total).
  std::uint64_t count() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
  std::atomic<std::uint64_t> max_{0};
  std::atomic<std::uint64_t> sum_{0};
};

// The timer kinds, in the order used everywhere (the log line's order too).
enum class Kind : std::uint8_t {
  ResolveCached = 0,
  ResolveUncached = 1,
  PointerGuardWait = 2,
  PointerGuardHold = 3,
  RetireGuardWait = 4,
  RetireGuardHold = 5,
  SourceCommitWait = 6,
  Dispatch = 7,
  Raise = 8,
  HelperAck = 9,
};
inline constexpr std::size_t kKinds = 10;

// The input telemetry of the process, one object: the counters in
// log-line order, the gauge of items queued to the injector and not yet
// taken, the latency histograms, one per kind in the kinds' order (each
// also known by its own name below), the window raises any input path took
// and the wall-clock µs of the last viewer input the injector took. The same
// hot path records into all of them with relaxed atomic operations.
struct Telemetry {
  std::array<std::atomic<std::uint64_t>, kCounters> counters{};
  std::atomic<std::uint64_t> outstanding{0};
  std::array<Histogram, kKinds> histograms{};
  std::atomic<std::uint64_t> raise_calls{0};
  std::atomic<std::uint64_t> last_input_us{0};
};

inline Telemetry TELEMETRY{};

inline constexpr Histogram& RESOLVE_CACHED = TELEMETRY.histograms[static_cast<std::size_t>(Kind::ResolveCached)];
inline constexpr Histogram& RESOLVE_UNCACHED = TELEMETRY.histograms[static_cast<std::size_t>(Kind::ResolveUncached)];
inline constexpr Histogram& POINTER_GUARD_WAIT = TELEMETRY.histograms[static_cast<std::size_t>(Kind::PointerGuardWait)];
inline constexpr Histogram& POINTER_GUARD_HOLD = TELEMETRY.histograms[static_cast<std::size_t>(Kind::PointerGuardHold)];
inline constexpr Histogram& RETIRE_GUARD_WAIT = TELEMETRY.histograms[static_cast<std::size_t>(Kind::RetireGuardWait)];
inline constexpr Histogram& RETIRE_GUARD_HOLD = TELEMETRY.histograms[static_cast<std::size_t>(Kind::RetireGuardHold)];
inline constexpr Histogram& SOURCE_COMMIT_WAIT = TELEMETRY.histograms[static_cast<std::size_t>(Kind::SourceCommitWait)];
inline constexpr Histogram& DISPATCH = TELEMETRY.histograms[static_cast<std::size_t>(Kind::Dispatch)];
inline constexpr Histogram& RAISE = TELEMETRY.histograms[static_cast<std::size_t>(Kind::Raise)];
inline constexpr Histogram& HELPER_ACK = TELEMETRY.histograms[static_cast<std::size_t>(Kind::HelperAck)];

Histogram& histogram(Kind kind) noexcept;
// "source_commit_wait"
std::string_view label(Kind kind) noexcept;

// A scoped latency timer on the timers' clock (tick_clock.h): created armed
// at the current instant, it records
// the elapsed microseconds into its kind's histogram when dropped while
// armed. Moved, never shared; a moved-from timer records nothing.
class Timed {
 public:
  explicit Timed(Kind kind) noexcept : start_(TickClock::now()), kind_(kind) {}
  // Started at an instant already read, so that a measurement beginning where
  // another ended costs no second clock read.
  Timed(Kind kind, TickClock::Ticks start) noexcept : start_(start), kind_(kind) {}
  Timed(Timed&& other) noexcept : start_(other.start_), armed_(other.armed_), kind_(other.kind_) {
    other.armed_ = false;
  }
  Timed& operator=(Timed&&) = delete;
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed();

 private:
  TickClock::Ticks start_;
  bool armed_ = true;
  Kind kind_;
};

}  // namespace tavric_host::input_telemetry
