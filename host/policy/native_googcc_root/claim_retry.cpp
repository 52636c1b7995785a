/*
 * Decides whether a refused claim may be tried again or ends idle recovery, using a deadline, a
 * refusal count and a terminal flag. presented sets the deadline, refused counts up to it and sets
 * the flag past it, and acquired or clear drops the deadline and count but leaves the flag as it
 * is.
 */
#include "host/policy/native_googcc_root/claim_retry.h"

#include <limits>

#include "host/media/native_recovery_timeline/timeline.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_root {
namespace {

constexpr const char* kRecoveryTarget = "tavric_host::native_googcc_root";

void record_terminal(std::uint64_t root, std::uint8_t code) {
  // The row is recorded before freeze is called on its root.
  native_recovery_timeline::record(root, 3, code, {});
  if (const auto timeline = native_recovery_timeline::current()) timeline->freeze(root);
}

}  // namespace

void ClaimRetry::presented(Instant at) {
  retry_until_.reset();
  // Guards the addition near the clock's maximum, where no window is opened. refusals_ is kept, so
  // a later key extends a running retry.
  if (at <= Instant::max() - kClaimRetryWindow) retry_until_ = at + kClaimRetryWindow;
}

bool ClaimRetry::window_open(Instant now) const noexcept {
  return refusals_ > 0 && retry_until_ && now < *retry_until_;
}

std::expected<void, std::string> ClaimRetry::refused(Instant now) {
  if (retry_until_ && now < *retry_until_) {
    // Saturates, since wrapping round to 1 would log the first-refusal warning again.
    if (refusals_ != std::numeric_limits<std::uint32_t>::max()) ++refusals_;
    if (refusals_ == 1) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*retry_until_ - now).count();
      TAVRIC_WARN(kRecoveryTarget, "native recovery claim refused after a presented key, retrying",
                  {"retry_ms_left", static_cast<std::uint64_t>(left)});
    }
    return {};
  }
  if (refusals_ > 0) TAVRIC_WARN(kRecoveryTarget, "native recovery claim retry window ended", {"refusals", refusals_});
  terminal_ = true;
  record_terminal(timeline_root_, 78);
  return std::unexpected(std::string("idle source revalidation could not acquire existing recovery custody"));
}

void ClaimRetry::acquired(std::uint64_t serial) {
  if (refusals_ > 0) {
    // Logged before clear() sets refusals_ to 0.
    TAVRIC_INFO(kRecoveryTarget, "native recovery claim acquired after refusals", {"refusals", refusals_},
                {"serial", serial});
  }
  clear();
}

void ClaimRetry::clear() noexcept {
  retry_until_.reset();
  refusals_ = 0;
}

std::expected<void, std::string> ClaimRetry::check_not_terminal() const {
  if (!terminal_) return {};
  native_recovery_timeline::record(timeline_root_, 3, 77, {});
  return std::unexpected(std::string("idle source recovery is terminal when service was requested"));
}

}  // namespace tavric_host::native_googcc_root
