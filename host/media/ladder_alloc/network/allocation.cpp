/*
 * Divides a granted IP rate among the streams of a session and answers whether a video scope or
 * allowance may still be used. A NetworkAllocation computes its division once, on construction.
 * Usability is checked on demand from atomic flags, the scope's fence and the time window. A check
 * that fails on a dead scope or a stale fence also leaves a row in the recovery timeline of the
 * scope's root.
 */
#include "host/media/ladder_alloc/network/allocation.h"

#include <algorithm>

#include "host/media/native_recovery_timeline/timeline.h"
#include "host/platform/process_ids/process_ids.h"

namespace tavric_host::ladder_alloc::network {
namespace {

constexpr std::uint8_t kScopeCheckKind = 38;
constexpr std::uint8_t kScopeCheckCode = 130;
// First value of a check row, giving the reason; the scope's serial follows it.
constexpr std::uint64_t kScopeNotLive = 1;
constexpr std::uint64_t kFenceNotCurrent = 2;

std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

// For example, 5,000,000 with demands of 64,000 audio, 32,000 control and 4,000,000 primary grants
// all three in full and leaves 904,000 over. With a total of 50,000, audio takes everything and
// the rest get 0.
Division divide(std::uint32_t total, const NetworkDemand& demand, const PayloadProjection& projection) {
  Division d;
  d.audio_granted = std::min(demand.audio_ip_bps, total);
  d.control_granted = std::min(demand.control_ip_bps, total - d.audio_granted);
  // Subtracts the full demands, which can exceed the total, so plain unsigned subtraction would
  // wrap to a huge rate here.
  d.primary_ip = std::min(demand.primary_ip_bps, sat_sub(sat_sub(total, demand.audio_ip_bps), demand.control_ip_bps));
  // Cannot wrap, because each part taken so far was capped by what the earlier ones left.
  const std::uint32_t rest = total - d.audio_granted - d.control_granted - d.primary_ip;
  d.secondary_ip = std::min(demand.secondary_ip_bps, rest);
  d.reserve_granted = std::min(demand.reserve_ip_bps, rest - d.secondary_ip);
  d.leftover = rest - d.secondary_ip - d.reserve_granted;
  d.primary_payload = projection.primary.payload_bps(d.primary_ip);
  // The secondary IP share is granted even without a projection; only its payload is then 0.
  d.secondary_payload = projection.secondary ? projection.secondary->payload_bps(d.secondary_ip) : 0;
  return d;
}

NetworkAllocation::NetworkAllocation(const NetworkAllowance& allowance, const NetworkDemand& demand,
                                     const PayloadProjection& projection)
    : projection(projection),
      allowance(allowance),
      demand(demand),
      division(divide(allowance.ip_bps, demand, projection)) {}

LiveFlag new_live_flag() { return std::make_shared<std::atomic<bool>>(true); }

void clear(const LiveFlag& flag) {
  if (flag) flag->store(false);
}

bool is_live(const LiveFlag& flag) { return flag && flag->load(std::memory_order_acquire); }

std::uint64_t next_scope_serial() { return process_ids::next(); }

std::shared_ptr<VideoScope> VideoScope::make(std::uint64_t root, FenceRef fence) {
  return std::make_shared<VideoScope>(next_scope_serial(), root, std::move(fence));
}

// A dead scope returns before its fence is asked, so one failed check writes one row with one
// reason.
bool VideoScope::current() const {
  if (!live.load(std::memory_order_acquire)) {
    native_recovery_timeline::record(root, kScopeCheckKind, kScopeCheckCode, {kScopeNotLive, serial});
    return false;
  }
  if (fence && !fence->current()) {
    native_recovery_timeline::record(root, kScopeCheckKind, kScopeCheckCode, {kFenceNotCurrent, serial});
    return false;
  }
  return true;
}

// Rows are written only for a dead scope or a stale own fence. A plain mismatch, including one
// side without a fence, returns false silently.
bool VideoScope::matches(const FenceRef& other) const {
  if (!live.load(std::memory_order_acquire)) {
    native_recovery_timeline::record(root, kScopeCheckKind, kScopeCheckCode, {kScopeNotLive, serial});
    return false;
  }
  if (!fence) return !other;
  if (!fence->current()) {
    native_recovery_timeline::record(root, kScopeCheckKind, kScopeCheckCode, {kFenceNotCurrent, serial});
    return false;
  }
  if (!other) return false;
  return same_current_generation(*fence, *other);
}

bool NativeVideoAllowance::scope_current() const { return video_scope && video_scope->current(); }

bool NativeVideoAllowance::current(Instant now) const {
  // Comes first so that a revoked copy is turned away without a timeline row.
  if (!is_live(live)) return false;
  if (!scope_current()) return false;
  return grant.valid_from <= now && now < grant.valid_until;
}

}  // namespace tavric_host::ladder_alloc::network
