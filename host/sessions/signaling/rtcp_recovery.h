// The session's rate-recovery machine behind the controller's seam: the
// native send path's `Recovery`, made at the first evaluation from the
// target the session had then, reading each window's whole evidence and
// the send book's probe tally.
//
//   RtcpRecovery recovery;
//   auto outcome = recovery.update_desktop(sample, now, current, top, counters, idle);
//   // outcome.plan: the probe to publish; outcome.publish: the probe ended
#pragma once

#include <optional>

#include "host/policy/native_rtp_feedback/recovery.h"
#include "host/sessions/signaling/native_rtp_controller.h"

namespace tavric_host::signaling {

class RtcpRecovery final : public RateRecovery {
 public:
  RtcpRecovery() = default;
  // Tests: the machine's switches instead of the environment's.
  explicit RtcpRecovery(native_rtp_feedback::RecoverySwitches switches) : switches_(switches) {}

  RecoveryOutcome update(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                         std::uint32_t top) override;
  RecoveryOutcome update_desktop(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                                 std::uint32_t top, const RateCounters& counters, bool idle) override;
  std::optional<RecoveryOutcome> expire_desktop(Instant now, std::uint32_t current,
                                                const RateCounters& counters) override;
  std::optional<RecoveryOutcome> verify(const RecoveryOutcome& expired, bool was_running,
                                        std::optional<std::uint64_t> probe, const RateCounters& counters,
                                        Instant now) override;
  bool probe_running() const override { return machine_ && machine_->probing(); }
  bool probe_has_deadline() const override { return machine_ && machine_->probe_series(); }
  std::optional<std::uint64_t> probe_id() const override;

 private:
  native_rtp_feedback::Recovery& machine(Instant now, std::uint32_t current);

  std::optional<native_rtp_feedback::RecoverySwitches> switches_;
  std::optional<native_rtp_feedback::Recovery> machine_;
  // The step a timer expiry ended, kept for its verification.
  std::optional<native_rtp_feedback::RecoveryStep> expired_;
};

}  // namespace tavric_host::signaling
