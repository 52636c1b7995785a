/*
 * Feeds delivery samples and probe counters into one `Recovery` machine and repackages its steps
 * as `RecoveryOutcome`. The machine is built by the first update call; until then the probe
 * queries and the expiry path report nothing. An expiry takes two calls: `expire_desktop` keeps
 * the step it got, and `verify` consumes that step once, so their order matters.
 */
#include "host/sessions/signaling/rtcp_recovery.h"

#include <string>
#include <utility>

namespace tavric_host::signaling {
namespace {

std::optional<native_rtp_feedback::DeliveryEvidence> evidence_of(const std::optional<DeliverySample>& sample) {
  if (!sample) return std::nullopt;
  return sample->evidence;
}

RecoveryOutcome outcome_of(const native_rtp_feedback::RecoveryStep& step) {
  RecoveryOutcome outcome{
      .target_bps = step.rate, .state = std::string(step.reason), .plan = step.plan, .publish = step.ended_probe};
  // Without a plan, `probe_id` and `probe_bps` keep the defaults of `RecoveryOutcome`.
  if (step.plan) {
    outcome.probe_id = step.plan->probe_id;
    outcome.probe_bps = step.plan->rate_bps;
  }
  return outcome;
}

}  // namespace

// `now` and `current` seed the machine only on the call that builds it; later calls ignore both.
native_rtp_feedback::Recovery& RtcpRecovery::machine(Instant now, std::uint32_t current) {
  if (!machine_) {
    if (switches_) {
      machine_.emplace(now, current, *switches_);
    } else {
      machine_.emplace(now, current);
    }
  }
  return *machine_;
}

std::optional<std::uint64_t> RtcpRecovery::probe_id() const {
  // `probe_running` is true only when the machine exists, which makes the dereference below valid.
  if (!probe_running()) return std::nullopt;
  return machine_->probe_id();
}

RecoveryOutcome RtcpRecovery::update(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                                     std::uint32_t top) {
  const auto step = machine(now, current).update(evidence_of(sample), now, current, top);
  return {.target_bps = step.rate, .state = std::string(step.reason)};
}

RecoveryOutcome RtcpRecovery::update_desktop(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                                             std::uint32_t top, const RateCounters& counters, bool idle) {
  return outcome_of(machine(now, current).update_desktop(evidence_of(sample), now, current, top, counters.tally, idle));
}

std::optional<RecoveryOutcome> RtcpRecovery::expire_desktop(Instant now, std::uint32_t current,
                                                            const RateCounters& counters) {
  // Clears a leftover step first, so that `verify` cannot act on an earlier expiry.
  expired_.reset();
  if (!machine_) return std::nullopt;
  expired_ = machine_->expire_desktop_inner(now, counters.tally, current);
  if (!expired_) return std::nullopt;
  return outcome_of(*expired_);
}

std::optional<RecoveryOutcome> RtcpRecovery::verify(const RecoveryOutcome& expired, bool was_running,
                                                    std::optional<std::uint64_t> probe, const RateCounters& counters,
                                                    Instant now) {
  if (!machine_ || !expired_) return std::nullopt;
  // The exchange empties `expired_` as the step is taken, so a second `verify` for the same expiry
  // returns nothing.
  const auto step = *std::exchange(expired_, std::nullopt);
  machine_->verification_decision(step, was_running, static_cast<std::uint32_t>(probe.value_or(0)), counters.tally,
                                  now);
  return expired;
}

}  // namespace tavric_host::signaling
