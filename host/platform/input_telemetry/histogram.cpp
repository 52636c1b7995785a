#include "host/platform/input_telemetry/histogram.h"

namespace tavric_host::input_telemetry {

void Histogram::record(std::uint64_t us) noexcept {
  buckets_[bucket_for(us)].fetch_add(1, std::memory_order_relaxed);
  // Most hot-path samples are under a microsecond: they add nothing to the
  // sum and raise no maximum, so they cost one atomic, not three.
  if (us == 0) return;
  sum_.fetch_add(us, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  while (seen < us && !max_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
}

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) noexcept {
  if (to <= from) return 0;
  const auto d = to - from;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs).count();
  std::uint64_t us = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(secs.count()), std::uint64_t{1'000'000}, &us) ||
      __builtin_add_overflow(us, static_cast<std::uint64_t>(nanos) / 1000, &us)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return us;
}

Snapshot Histogram::snapshot() const noexcept {
  std::array<std::uint64_t, kBuckets> counts{};
  Snapshot s;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
    s.n += counts[i];
  }
  s.max = max();
  if (s.n == 0) return s;
  const auto quantile = [&](std::uint64_t q) {
    // ceil(n * q / 100) without overflowing for any n.
    const std::uint64_t rank = s.n / 100 * q + ((s.n % 100) * q + 99) / 100;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      running += counts[i];
      if (running >= rank) return kBucketBounds[i];
    }
    return std::numeric_limits<std::uint64_t>::max();
  };
  s.p50 = quantile(50);
  s.p95 = quantile(95);
  s.mean = sum() / s.n;
  return s;
}

std::uint64_t Histogram::count() const noexcept {
  std::uint64_t n = 0;
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

Histogram& histogram(Kind kind) noexcept {
  switch (kind) {
    case Kind::ResolveCached: return RESOLVE_CACHED;
    case Kind::ResolveUncached: return RESOLVE_UNCACHED;
    case Kind::PointerGuardWait: return POINTER_GUARD_WAIT;
    case Kind::PointerGuardHold: return POINTER_GUARD_HOLD;
    case Kind::RetireGuardWait: return RETIRE_GUARD_WAIT;
    case Kind::RetireGuardHold: return RETIRE_GUARD_HOLD;
    case Kind::SourceCommitWait: return SOURCE_COMMIT_WAIT;
    case Kind::Dispatch: return DISPATCH;
    case Kind::Raise: return RAISE;
    case Kind::HelperAck: break;
  }
  return HELPER_ACK;
}

std::string_view label(Kind kind) noexcept {
  switch (kind) {
    case Kind::ResolveCached: return "resolve_cached";
    case Kind::ResolveUncached: return "resolve_uncached";
    case Kind::PointerGuardWait: return "pointer_guard_wait";
    case Kind::PointerGuardHold: return "pointer_guard_hold";
    case Kind::RetireGuardWait: return "retire_guard_wait";
    case Kind::RetireGuardHold: return "retire_guard_hold";
    case Kind::SourceCommitWait: return "source_commit_wait";
    case Kind::Dispatch: return "dispatch";
    case Kind::Raise: return "raise";
    case Kind::HelperAck: break;
  }
  return "helper_ack";
}

Timed::~Timed() {
  if (!armed_) return;
  histogram(kind_).record(TickClock::elapsed_us(start_, TickClock::now()));
}

}  // namespace tavric_host::input_telemetry
