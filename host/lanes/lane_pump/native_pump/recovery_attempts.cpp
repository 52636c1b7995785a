#include "host/lanes/lane_pump/native_pump/recovery_attempts.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_pump {

namespace rp = recovery_publication;
namespace {
constexpr std::string_view kRecoveryTarget = "tavric_host::pump_b3::native_pump";
}  // namespace

bool RecoveryAttempts::request_observed(KeyReason reason, native_present::Instant now) {
  if (!enabled()) return false;
  if (attempt_) {
    if (reason == KeyReason::NativeLag) return false;
    if (!attempt_->terminal() && attempt_->receipt().snapshot().output == rp::NativeOutput::Pending) return false;
  }
  auto armed = arm_(reason);
  if (!armed || !armed->receipt.valid()) return false;
  // One receipt stands for a generation's recovery: arming it again is the
  // same recovery, still followed by the attempt that holds it.
  if (attempt_ && attempt_->receipt().same(armed->receipt)) return false;
  native_recovery::Authority authority;
  if (armed->is_current) authority = std::make_shared<const std::function<bool()>>(std::move(armed->is_current));
  auto next = std::make_unique<native_recovery::Attempt>(armed->receipt, std::move(authority), *watch_, now);
  if (auto older = std::exchange(attempt_, std::move(next)); older && !older->terminal()) {
    older->complete("superseded-unconfirmed");
  }
  return true;
}

RecoveryResult RecoveryAttempts::observe_au(const video_au::BaseAu& unit) {
  if (!attempt_ || attempt_->terminal()) return {};
  return attempt_->observe_au(unit);
}

void RecoveryAttempts::first_written(std::uint32_t fid) {
  if (attempt_) attempt_->first_written(fid);
}

RecoveryResult RecoveryAttempts::full_write(std::uint64_t source, std::uint32_t fid, std::uint32_t rtp_ts,
                                            native_present::Instant now) {
  if (!attempt_) return {};
  if (!attempt_->terminal()) {
    TAVRIC_INFO(kRecoveryTarget, "native recovery key written", {"attempt", attempt_->key()}, {"src_gen", source},
                {"fid", std::uint64_t{fid}}, {"rtp_ts", std::uint64_t{rtp_ts}});
    if (auto recorded = attempt_->full_write(source, fid, *ledger_); !recorded) return recorded;
  }
  return poll(now);
}

RecoveryResult RecoveryAttempts::poll(native_present::Instant now) {
  if (!attempt_) return {};
  auto polled = attempt_->poll(*ledger_, now);
  if (!polled) return std::unexpected(std::move(polled.error()));
  if (*polled) attempt_.reset();
  return {};
}

}  // namespace tavric_host::lane_pump::native_pump
