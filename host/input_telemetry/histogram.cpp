#include "host/input_telemetry/histogram.h"

namespace tavric_host::input_telemetry {

void Histogram::record(std::uint64_t us) noexcept {
  buckets_[bucket_for(us)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(us, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  while (seen < us && !max_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
  }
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
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  histogram(kind_).record(us < 0 ? 0 : static_cast<std::uint64_t>(us));
}

}  // namespace tavric_host::input_telemetry
