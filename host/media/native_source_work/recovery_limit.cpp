/*
 * Computes and spends a repair frame's byte budget. `checked_maximum` scales the granted maximum
 * to the viewer's current rate, and `charge` adds to the shared counter as long as the result
 * stays within the maximum it is given. Sealing sets that same counter to its top value, so all
 * copies of the limit see charges and seals alike.
 */
#include "host/media/native_source_work/recovery_limit.h"

#include <algorithm>

#include "host/media/native_source_work/ledger.h"

namespace tavric_host::native_source_work {

using Branch = NativeOutputRefusalBranch;

std::string_view name(NativeOutputRefusalBranch branch) noexcept {
  // Indexed by the enumerator's value, so the order must match the enum's declaration.
  static constexpr std::string_view kNames[] = {
      "MissingFrame",       "MissingPricing", "FeedbackRetired",     "UnpriceablePayload",
      "WorkClosed",         "EmptyOutput",    "AccountingUnderflow", "AccountingOverflow",
      "GrantExpired",       "ScopeRetired",   "MissingAllocation",   "AllocationScopeMismatch",
      "MissingService",     "ZeroRate",       "MaximumOverflow",     "CommittedExceedsMaximum",
      "WorkExceedsMaximum", "CommitRefused",
  };
  return kNames[static_cast<std::size_t>(branch)];
}

RecoveryLimit RecoveryLimit::make(ladder_alloc::network::NativeVideoAllowance allowance, Instant send_until,
                                  std::uint64_t original_rate_bps, std::uint64_t original_maximum) {
  return RecoveryLimit{original_rate_bps, original_maximum, std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::move(allowance), send_until};
}

// The order of the tests decides which reason is reported when several apply, and the optional
// figures are tested before they are read.
std::expected<std::uint64_t, NativeOutputRefusalBranch> RecoveryLimit::checked_maximum(
    const Snapshot& s, Instant now, std::uint64_t* maximum_out) const {
  if (s.closed) return std::unexpected(Branch::WorkClosed);
  if (now >= send_until) return std::unexpected(Branch::GrantExpired);
  // The scope writes its own timeline row when it is retired or fenced off.
  if (!allowance.scope_current()) return std::unexpected(Branch::ScopeRetired);
  if (!s.video_allowance) return std::unexpected(Branch::MissingAllocation);
  if (s.video_allowance->allowance.video_scope != allowance.video_scope) {
    return std::unexpected(Branch::AllocationScopeMismatch);
  }
  if (!s.source_service) return std::unexpected(Branch::MissingService);
  // The original rate is part of the minimum, so the result cannot exceed the original maximum,
  // and the zero test below also rules out dividing by a zero original rate.
  const std::uint64_t rate =
      std::min({s.video_allowance->current_video_ip_bps(), original_rate_bps, s.source_service->pacer_bps});
  if (rate == 0) return std::unexpected(Branch::ZeroRate);
  const auto product = static_cast<u128>(original_maximum) * rate;
  // 100,000 bytes granted at 8,000,000 bit/s give 100,000 × 2,000,000 ÷ 8,000,000 = 25,000 at 2
  // Mbit/s, rounded down.
  const u128 quotient = product / original_rate_bps;
  if (quotient > UINT64_MAX) return std::unexpected(Branch::MaximumOverflow);
  const auto maximum = static_cast<std::uint64_t>(quotient);
  // A counter equal to the maximum still passes, though no further byte can then be charged.
  if (committed->load(std::memory_order_acquire) > maximum) {
    if (maximum_out) *maximum_out = maximum;
    return std::unexpected(Branch::CommittedExceedsMaximum);
  }
  return maximum;
}

bool RecoveryLimit::charge(std::uint64_t amount, std::uint64_t maximum) const {
  std::uint64_t seen = committed->load(std::memory_order_acquire);
  for (;;) {
    const auto next = checked_add(seen, amount);
    if (!next || *next > maximum) return false;
    // A failed exchange loads the current count into `seen`, so the sum and the limit are checked
    // again before the next try.
    if (committed->compare_exchange_weak(seen, *next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return true;
    }
  }
}

bool RecoveryLimit::seal_if_uncommitted() const {
  // A default-constructed limit has no counter, so there is nothing to seal and the call succeeds.
  if (!committed) return true;
  std::uint64_t zero = 0;
  return committed->compare_exchange_strong(zero, kSealed, std::memory_order_acq_rel, std::memory_order_acquire);
}

void RecoveryLimit::unseal() const {
  if (!committed) return;
  std::uint64_t sealed = kSealed;
  // Only the sealed value is replaced by 0; any other count stays.
  committed->compare_exchange_strong(sealed, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

}  // namespace tavric_host::native_source_work
