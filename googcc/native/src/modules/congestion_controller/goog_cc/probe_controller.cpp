/*
 * Decides when to send bandwidth probes and at what rates. Its inputs are bitrate limits,
 * estimates, network state, allocation changes and a periodic Process call, and nearly every probe
 * they cause goes through InitiateProbing, which applies the caps and sets the state. The state
 * moves from initial to waiting for a result, where a good enough estimate triggers a higher
 * probe, and to complete, where the periodic and recovery probes are allowed. A separate
 * loss-recovery path arms on a sharp loss-limited drop and sends one probe once the delay-based
 * limit is back. Callers must send the returned clusters themselves.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_controller.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/logging.h"
#include "googcc/native/src/rtc_base/metrics.h"

namespace webrtc {
namespace {

// Used when the caller's maximum is not finite, and after Reset.
constexpr DataRate kDefaultMaxProbingBitrate = DataRate::BitsPerSec(5'000'000);
// Process gives up waiting once more than this has passed since the last probing round.
constexpr TimeDelta kMaxWaitingTimeForProbingResult = TimeDelta::Seconds(1);
constexpr TimeDelta kAlrEndedTimeout = TimeDelta::Seconds(3);
// Despite its name this spaces the probes RequestProbe sends after a drop; the periodic ALR probes
// use the interval from the configuration.
constexpr TimeDelta kMinTimeBetweenAlrProbes = TimeDelta::Seconds(5);
constexpr TimeDelta kBitrateDropTimeout = TimeDelta::Seconds(5);
// A new estimate below 66 percent of the previous one counts as a large drop: from 1,000 kbps,
// anything under 660.
constexpr double kBitrateDropThreshold = 0.66;
constexpr double kProbeFractionAfterDrop = 0.85;
// Margin allowed for a probe to measure low: a probe at 850 kbps is expected to show at least
// 807.5.
constexpr double kProbeUncertainty = 0.05;
constexpr TimeDelta kLossRecoveryFeedbackTimeout = TimeDelta::Seconds(5);
constexpr TimeDelta kLossRecoveryArmedTimeout = TimeDelta::Seconds(60);
constexpr TimeDelta kLossRecoveryDelayLimitedWindow = TimeDelta::Seconds(5);
constexpr double kLossRecoveryDropThreshold = 0.66;

// Matches on the prefix, so a value with more text after Enabled counts too. Without trials the
// answer is false.
bool TrialEnabled(const FieldTrialsView* trials, std::string_view key) {
  return trials != nullptr && trials->Lookup(key).starts_with("Enabled");
}

}  // namespace

ProbeControllerConfig::ProbeControllerConfig(const FieldTrialsView* key_value_config) {
  // The parser objects start from the members' default values, so a key missing from the trial
  // string hands the default straight back when the members are assigned at the end.
  FieldTrialParameter<double> p1("p1", first_exponential_probe_scale);
  FieldTrialOptional<double> p2("p2", second_exponential_probe_scale);
  FieldTrialParameter<double> step_size("step_size", further_exponential_probe_scale);
  FieldTrialParameter<double> further_threshold("further_probe_threshold", further_probe_threshold);
  FieldTrialParameter<bool> abort_further("abort_further", abort_further_probe_if_max_lower_than_current);
  FieldTrialParameter<TimeDelta> initial_probing("initial_probing", repeated_initial_probing_time_period);
  FieldTrialParameter<TimeDelta> initial_duration("initial_probe_duration", initial_probe_duration);
  FieldTrialParameter<TimeDelta> initial_delta("initial_min_probe_delta", initial_min_probe_delta);
  FieldTrialParameter<TimeDelta> alr_interval("alr_interval", alr_probing_interval);
  FieldTrialParameter<double> alr_scale("alr_scale", alr_probe_scale);
  FieldTrialOptional<double> outside_alr("probe_outside_alr_below_fraction_of_max",
                                         probe_outside_alr_below_fraction_of_max);
  FieldTrialParameter<TimeDelta> network_interval("network_state_interval", network_state_estimate_probing_interval);
  FieldTrialParameter<double> lower_ratio("est_lower_than_network_ratio",
                                          probe_if_estimate_lower_than_network_state_estimate_ratio);
  FieldTrialParameter<TimeDelta> lower_interval("est_lower_than_network_interval",
                                                estimate_lower_than_network_state_estimate_probing_interval);
  FieldTrialParameter<double> network_scale("network_state_scale", network_state_probe_scale);
  FieldTrialParameter<TimeDelta> network_duration("network_state_probe_duration", network_state_probe_duration);
  FieldTrialParameter<TimeDelta> network_delta("network_state_min_probe_delta", network_state_min_probe_delta);
  FieldTrialParameter<bool> max_allocation("probe_max_allocation", probe_on_max_allocated_bitrate_change);
  FieldTrialParameter<bool> allocation_without_alr("probe_max_allocation_without_alr",
                                                   probe_max_allocation_without_alr);
  FieldTrialOptional<double> alloc_p1("alloc_p1", first_allocation_probe_scale);
  FieldTrialOptional<double> alloc_p2("alloc_p2", second_allocation_probe_scale);
  FieldTrialParameter<double> alloc_limit("alloc_current_bwe_limit", allocation_probe_limit_by_current_scale);
  FieldTrialParameter<int> min_packets("min_probe_packets_sent", min_probe_packets_sent);
  FieldTrialParameter<TimeDelta> min_duration("min_probe_duration", min_probe_duration);
  FieldTrialParameter<TimeDelta> min_delta("min_probe_delta", min_probe_delta);
  FieldTrialParameter<double> loss_limited_scale("loss_limited_scale", loss_limited_probe_scale);
  FieldTrialParameter<double> skip_fraction("skip_if_est_larger_than_fraction_of_max",
                                            skip_if_estimate_larger_than_fraction_of_max);
  FieldTrialParameter<double> skip_allocated_scale("skip_max_allocated_scale", skip_probe_max_allocated_scale);
  if (key_value_config != nullptr) {
    ParseFieldTrial({&p1,
                     &p2,
                     &step_size,
                     &further_threshold,
                     &abort_further,
                     &initial_probing,
                     &initial_duration,
                     &initial_delta,
                     &alr_interval,
                     &alr_scale,
                     &outside_alr,
                     &network_interval,
                     &lower_ratio,
                     &lower_interval,
                     &network_scale,
                     &network_duration,
                     &network_delta,
                     &max_allocation,
                     &allocation_without_alr,
                     &alloc_p1,
                     &alloc_p2,
                     &alloc_limit,
                     &min_packets,
                     &min_duration,
                     &min_delta,
                     &loss_limited_scale,
                     &skip_fraction,
                     &skip_allocated_scale},
                    key_value_config->Lookup("WebRTC-Bwe-ProbingConfiguration"));
    // Parsed after the main trial into the same objects, so a value given here replaces the one
    // from the general probing configuration. The same goes for the packet count and duration on
    // the next line.
    ParseFieldTrial({&alloc_p1, &alloc_p2, &alloc_limit}, key_value_config->Lookup("WebRTC-Bwe-AllocationProbing"));
    ParseFieldTrial({&min_packets, &min_duration}, key_value_config->Lookup("WebRTC-Bwe-ProbingBehavior"));
  }
  // Runs with or without trials. A new setting needs a parser object, an entry in the list and a
  // copy here; without the copy the parsed value has no effect.
  first_exponential_probe_scale = p1.Get();
  second_exponential_probe_scale = p2.GetOptional();
  further_exponential_probe_scale = step_size.Get();
  further_probe_threshold = further_threshold.Get();
  abort_further_probe_if_max_lower_than_current = abort_further.Get();
  repeated_initial_probing_time_period = initial_probing.Get();
  initial_probe_duration = initial_duration.Get();
  initial_min_probe_delta = initial_delta.Get();
  alr_probing_interval = alr_interval.Get();
  alr_probe_scale = alr_scale.Get();
  probe_outside_alr_below_fraction_of_max = outside_alr.GetOptional();
  network_state_estimate_probing_interval = network_interval.Get();
  probe_if_estimate_lower_than_network_state_estimate_ratio = lower_ratio.Get();
  estimate_lower_than_network_state_estimate_probing_interval = lower_interval.Get();
  network_state_probe_scale = network_scale.Get();
  network_state_probe_duration = network_duration.Get();
  network_state_min_probe_delta = network_delta.Get();
  probe_on_max_allocated_bitrate_change = max_allocation.Get();
  probe_max_allocation_without_alr = allocation_without_alr.Get();
  first_allocation_probe_scale = alloc_p1.GetOptional();
  second_allocation_probe_scale = alloc_p2.GetOptional();
  allocation_probe_limit_by_current_scale = alloc_limit.Get();
  min_probe_packets_sent = min_packets.Get();
  min_probe_duration = min_duration.Get();
  min_probe_delta = min_delta.Get();
  loss_limited_probe_scale = loss_limited_scale.Get();
  skip_if_estimate_larger_than_fraction_of_max = skip_fraction.Get();
  skip_probe_max_allocated_scale = skip_allocated_scale.Get();
}

// Both trial switches are read once here, so later changes to the trials have no effect on this
// object.
ProbeController::ProbeController(const FieldTrialsView* key_value_config, RtcEventLog* event_log)
    : config_(key_value_config),
      event_log_(event_log),
      loss_recovery_enabled_(TrialEnabled(key_value_config, "WebRTC-Bwe-ScreenLossRecoveryIntent")),
      in_rapid_recovery_experiment_(TrialEnabled(key_value_config, "WebRTC-BweRapidRecoveryExperiment")) {}

std::vector<ProbeClusterConfig> ProbeController::SetBitrates(DataRate min_bitrate, DataRate start_bitrate,
                                                             DataRate max_bitrate, Timestamp at_time) {
  // A positive start rate also becomes the current estimate. Without one, the minimum serves as
  // start rate if none is known yet, and the estimate is left alone.
  if (start_bitrate > DataRate::Zero()) {
    start_bitrate_ = start_bitrate;
    estimated_bitrate_ = start_bitrate;
  } else if (start_bitrate_.IsZero()) {
    start_bitrate_ = min_bitrate;
  }
  // Saved before the overwrite because the completed state probes only when the maximum has risen.
  const DataRate old_max_bitrate = max_bitrate_;
  max_bitrate_ = max_bitrate.IsFinite() ? max_bitrate : kDefaultMaxProbingBitrate;

  switch (state_) {
    case State::kInit:
      // If the network is not up yet nothing is sent and the state stays initial;
      // OnNetworkAvailability then starts probing with the start rate stored above.
      if (network_available_) return InitiateExponentialProbing(at_time);
      break;
    case State::kWaitingForProbingResult: break;
    case State::kProbingComplete:
      // Raising the maximum from 2 to 4 Mbps with an estimate of 1.5 Mbps asks for one probe at 4
      // Mbps. With an estimate of zero, or one already at the new maximum, there is nothing to
      // find out.
      if (!estimated_bitrate_.IsZero() && old_max_bitrate < max_bitrate_ && estimated_bitrate_ < max_bitrate_) {
        return InitiateProbing(at_time, {max_bitrate_}, false);
      }
      break;
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::OnMaxTotalAllocatedBitrate(DataRate max_total_allocated_bitrate,
                                                                            Timestamp at_time) {
  const bool in_alr = alr_start_time_.has_value();
  const bool allow_allocation_probe = in_alr || config_.probe_max_allocation_without_alr;
  // Probes only for an increase that the current estimate cannot already carry, and only when no
  // other probing is in progress.
  if (config_.probe_on_max_allocated_bitrate_change && allow_allocation_probe && state_ == State::kProbingComplete &&
      max_total_allocated_bitrate != max_total_allocated_bitrate_ &&
      max_total_allocated_bitrate > max_total_allocated_bitrate_ && estimated_bitrate_ < max_bitrate_ &&
      estimated_bitrate_ < max_total_allocated_bitrate) {
    // Stored before InitiateProbing runs, because that caps probes at twice this value and would
    // otherwise use the old, lower allocation.
    max_total_allocated_bitrate_ = max_total_allocated_bitrate;
    if (!config_.first_allocation_probe_scale) return {};
    const DataRate first_probe_rate = max_total_allocated_bitrate * *config_.first_allocation_probe_scale;
    const DataRate current_bwe_limit = estimated_bitrate_ * config_.allocation_probe_limit_by_current_scale;
    bool limited_by_current_bwe = current_bwe_limit < first_probe_rate;
    // The first probe is already more than the current estimate justifies, so a single probe at
    // the limit is sent and may climb further. With an allocation of 1,000 kbps, a first scale of
    // 1, an estimate of 300 and a limit scale of 2, that is 600 kbps.
    if (limited_by_current_bwe) return InitiateProbing(at_time, {current_bwe_limit}, true);
    std::vector<DataRate> probes = {first_probe_rate};
    if (config_.second_allocation_probe_scale) {
      DataRate second_probe_rate = max_total_allocated_bitrate * *config_.second_allocation_probe_scale;
      limited_by_current_bwe = current_bwe_limit < second_probe_rate;
      if (limited_by_current_bwe) second_probe_rate = current_bwe_limit;
      // After the cap the second probe may be no higher than the first, and then it would tell
      // nothing new.
      if (second_probe_rate > first_probe_rate) probes.push_back(second_probe_rate);
    }
    // Climbing on is allowed only if the second probe was cut by the current estimate. With 1,000
    // kbps allocated, scales 1 and 2, and a limit of 1,400, the probes are 1,000 and 1,400 and may
    // continue; with a limit of 2,000 or more they stop.
    return InitiateProbing(at_time, probes, limited_by_current_bwe && config_.second_allocation_probe_scale);
  }
  // A non-zero allocation moves the end of the repeated initial probing window to now.
  if (!max_total_allocated_bitrate.IsZero()) last_allowed_repeated_initial_probe_ = at_time;
  max_total_allocated_bitrate_ = max_total_allocated_bitrate;
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::OnNetworkAvailability(NetworkAvailability msg) {
  if (!msg.network_available) {
    DisarmLossRecovery();
    // Results of probes in flight are no longer awaited. An infinite minimum makes sure no later
    // estimate continues that round.
    if (state_ == State::kWaitingForProbingResult) {
      state_ = State::kProbingComplete;
      min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
    }
  }
  network_available_ = msg.network_available;
  // Counterpart of the initial case in SetBitrates: whichever of the network and the start rate
  // comes last starts the first probes. Coming back after probing has completed starts nothing.
  if (network_available_ && state_ == State::kInit && !start_bitrate_.IsZero()) {
    return InitiateExponentialProbing(msg.at_time);
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::InitiateExponentialProbing(Timestamp at_time) {
  std::vector<DataRate> probes = {start_bitrate_ * config_.first_exponential_probe_scale};
  // A second scale that is absent, zero or negative leaves a single initial probe.
  if (config_.second_exponential_probe_scale && *config_.second_exponential_probe_scale > 0) {
    probes.push_back(start_bitrate_ * *config_.second_exponential_probe_scale);
  }
  // The window is set before the probes are created, since CreateProbeClusterConfig picks the
  // initial duration and spacing by it. Once an allocation is known, no window is opened.
  if (repeated_initial_probing_enabled_ && max_total_allocated_bitrate_.IsZero()) {
    last_allowed_repeated_initial_probe_ = at_time + config_.repeated_initial_probing_time_period;
    GOOGCC_LOG(LS_INFO) << "Repeated initial probing enabled, last allowed probe: "
                        << ToString(last_allowed_repeated_initial_probe_) << " now: " << ToString(at_time);
  }
  return InitiateProbing(at_time, probes, true);
}

std::vector<ProbeClusterConfig> ProbeController::SetEstimatedBitrate(DataRate bitrate, BandwidthLimitedCause cause,
                                                                     Timestamp at_time) {
  // Stored first because InitiateProbing, which may run below, refuses or caps probes according to
  // this cause.
  bandwidth_limited_cause_ = cause;
  // Compares with the previous estimate, so it must precede the assignment. A fall from 1,000 to
  // 600 kbps stores 1,000 as the rate RequestProbe may try to regain.
  if (bitrate < estimated_bitrate_ * kBitrateDropThreshold) {
    time_of_last_large_drop_ = at_time;
    bitrate_before_last_large_drop_ = estimated_bitrate_;
  }
  estimated_bitrate_ = bitrate;

  if (state_ == State::kWaitingForProbingResult) {
    // The current estimate is beyond what the maximum or twice the allocation permits, so climbing
    // would be pointless. The state stays waiting until Process times it out; the infinite minimum
    // just blocks the next step.
    if (config_.abort_further_probe_if_max_lower_than_current &&
        (bitrate > max_bitrate_ ||
         (!max_total_allocated_bitrate_.IsZero() && bitrate > 2 * max_total_allocated_bitrate_))) {
      min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
    }
    DataRate network_state_estimate_probe_further_limit = DataRate::PlusInfinity();
    if (config_.network_state_estimate_probing_interval.IsFinite() && network_estimate_ &&
        network_estimate_->link_capacity_upper.IsFinite()) {
      network_state_estimate_probe_further_limit =
          network_estimate_->link_capacity_upper * config_.further_probe_threshold;
    }
    GOOGCC_LOG(LS_INFO) << "Measured bitrate: " << ToString(bitrate)
                        << " Minimum to probe further: " << ToString(min_bitrate_to_probe_further_)
                        << " upper limit: " << ToString(network_state_estimate_probe_further_limit);
    // With a minimum of 630 kbps and a step scale of 2, a measured 700 kbps leads to a probe at
    // 1,400, whose own target sets the next minimum. An estimate at or below the minimum leaves
    // the state waiting, as a later one may still pass.
    if (bitrate > min_bitrate_to_probe_further_ && bitrate <= network_state_estimate_probe_further_limit) {
      return InitiateProbing(at_time, {bitrate * config_.further_exponential_probe_scale}, true);
    }
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::RequestProbe(Timestamp at_time) {
  // Called after the delay-based estimator came back from overuse: a probe
  // tells whether the drop was real.
  const bool in_alr = alr_start_time_.has_value();
  const bool alr_ended_recently = alr_end_time_.has_value() && at_time - *alr_end_time_ < kAlrEndedTimeout;
  // The rapid recovery trial lifts the condition of being in ALR or having left it less than 3
  // seconds ago.
  if (in_alr || alr_ended_recently || in_rapid_recovery_experiment_) {
    if (state_ == State::kProbingComplete) {
      // After a drop from 1,000 kbps the probe is 850 and its lowest plausible result 807.5. If
      // the estimate is already at or above that, the probe could not improve on it and is not
      // sent.
      const DataRate suggested_probe = bitrate_before_last_large_drop_ * kProbeFractionAfterDrop;
      const DataRate min_expected_probe_result = suggested_probe * (1 - kProbeUncertainty);
      const TimeDelta time_since_drop = at_time - time_of_last_large_drop_;
      const TimeDelta time_since_probe = at_time - last_bwe_drop_probing_time_;
      if (min_expected_probe_result > estimated_bitrate_ && time_since_drop < kBitrateDropTimeout &&
          time_since_probe > kMinTimeBetweenAlrProbes) {
        GOOGCC_LOG(LS_INFO) << "Detected big bandwidth drop, start probing.";
        metrics::HistogramAdd(metrics::HistogramFactoryGetCounts("WebRTC.BWE.BweDropProbingIntervalInS", 1, 10000, 50),
                              static_cast<int>(time_since_probe.seconds()));
        // Restarts the spacing even if InitiateProbing then returns no probe.
        last_bwe_drop_probing_time_ = at_time;
        // No further probing: the aim is to confirm an earlier rate, not to search for a higher
        // one.
        return InitiateProbing(at_time, {suggested_probe}, false);
      }
    }
  }
  return {};
}

// Returns to the initial state with no start rate, so SetBitrates has to supply one before probing
// resumes. The ALR start, the allocation, network availability and the cluster counter are kept,
// so ids are not reused. Setting the drop times to now holds back the first drop probe for more
// than 5 seconds.
void ProbeController::Reset(Timestamp at_time) {
  bandwidth_limited_cause_ = BandwidthLimitedCause::kDelayBasedLimited;
  state_ = State::kInit;
  min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  time_last_probing_initiated_ = Timestamp::Zero();
  estimated_bitrate_ = DataRate::Zero();
  network_estimate_.reset();
  start_bitrate_ = DataRate::Zero();
  max_bitrate_ = kDefaultMaxProbingBitrate;
  last_bwe_drop_probing_time_ = at_time;
  alr_end_time_.reset();
  time_of_last_large_drop_ = at_time;
  bitrate_before_last_large_drop_ = DataRate::Zero();
  loss_recovery_armed_ = false;
  loss_recovery_last_target_ = DataRate::Zero();
  loss_recovery_last_feedback_ = Timestamp::MinusInfinity();
  loss_recovery_delay_limited_since_ = Timestamp::MinusInfinity();
}

bool ProbeController::TimeForAlrProbe(Timestamp at_time) const {
  if (!enable_periodic_alr_probing_) return false;
  const bool in_alr = alr_start_time_.has_value();
  // Lets periodic probes run without ALR while the estimate is low: with a fraction of 0.5 and a
  // maximum of 2 Mbps, below 1 Mbps.
  const bool outside_alr_allowed = config_.probe_outside_alr_below_fraction_of_max.has_value() &&
                                   estimated_bitrate_ < max_bitrate_ * *config_.probe_outside_alr_below_fraction_of_max;
  if (!in_alr && !outside_alr_allowed) return false;
  // In ALR the interval runs from the later of its start and the last probing round. With an
  // interval of 5 seconds, ALR from second 12 and a probe at second 10, the next is due at second
  // 17.
  const Timestamp last =
      in_alr ? std::max(*alr_start_time_, time_last_probing_initiated_) : time_last_probing_initiated_;
  return last + config_.alr_probing_interval <= at_time;
}

bool ProbeController::TimeForNetworkStateProbe(Timestamp at_time) const {
  if (!network_estimate_ || !network_estimate_->link_capacity_upper.IsFinite()) return false;
  const DataRate capacity = network_estimate_->link_capacity_upper;
  TimeDelta interval = TimeDelta::PlusInfinity();
  // An estimate well below the link capacity gets its own interval, provided the delay-based limit
  // is what holds it down. Otherwise any estimate below capacity uses the general interval, and
  // one at or above capacity gets no probe of this kind.
  if (bandwidth_limited_cause_ == BandwidthLimitedCause::kDelayBasedLimited &&
      estimated_bitrate_ < capacity * config_.probe_if_estimate_lower_than_network_state_estimate_ratio &&
      config_.estimate_lower_than_network_state_estimate_probing_interval.IsFinite()) {
    interval = config_.estimate_lower_than_network_state_estimate_probing_interval;
  } else if (estimated_bitrate_ < capacity && config_.network_state_estimate_probing_interval.IsFinite()) {
    interval = config_.network_state_estimate_probing_interval;
  } else {
    return false;
  }
  return time_last_probing_initiated_ + interval <= at_time;
}

// Also clears the last target and feedback time. The next feedback therefore finds no target to
// compare with and can only set one, not arm again at once. The arming time may go stale since it
// is read only while armed.
void ProbeController::DisarmLossRecovery() {
  loss_recovery_armed_ = false;
  loss_recovery_delay_limited_since_ = Timestamp::MinusInfinity();
  loss_recovery_last_target_ = DataRate::Zero();
  loss_recovery_last_feedback_ = Timestamp::MinusInfinity();
}

void ProbeController::ExpireLossRecovery(Timestamp at_time) {
  if (!loss_recovery_armed_) return;
  // The infinite times are tested first so that the subtractions work on finite values. The limits
  // are strict: feedback exactly 5 seconds old, or arming exactly 60 seconds ago, still holds.
  const bool expired = at_time.IsPlusInfinity() || loss_recovery_last_feedback_.IsMinusInfinity() ||
                       loss_recovery_armed_at_.IsMinusInfinity() ||
                       at_time - loss_recovery_last_feedback_ > kLossRecoveryFeedbackTimeout ||
                       at_time - loss_recovery_armed_at_ > kLossRecoveryArmedTimeout;
  if (expired) DisarmLossRecovery();
}

std::vector<ProbeClusterConfig> ProbeController::Process(Timestamp at_time) {
  ExpireLossRecovery(at_time);
  // Control continues below after the timeout, so the same call can already start a periodic
  // probe.
  if (at_time - time_last_probing_initiated_ > kMaxWaitingTimeForProbingResult &&
      state_ == State::kWaitingForProbingResult) {
    GOOGCC_LOG(LS_INFO) << "kWaitingForProbingResult: timeout";
    state_ = State::kProbingComplete;
    min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  }
  if (estimated_bitrate_.IsZero() || state_ != State::kProbingComplete) return {};
  // Until the window closes, the first exponential scale is applied to the current estimate, with
  // at least a second between rounds.
  if (InRepeatedInitialProbingWindow(at_time) && at_time - time_last_probing_initiated_ >= TimeDelta::Seconds(1)) {
    return InitiateProbing(at_time, {estimated_bitrate_ * config_.first_exponential_probe_scale}, true);
  }
  // The two triggers share one probe rate, the estimate times the ALR scale, and both may climb
  // further.
  if (TimeForAlrProbe(at_time) || TimeForNetworkStateProbe(at_time)) {
    return InitiateProbing(at_time, {estimated_bitrate_ * config_.alr_probe_scale}, true);
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::OnLossRecoveryFeedback(DataRate target_rate,
                                                                        BandwidthLimitedCause cause, Timestamp at_time,
                                                                        bool in_alr) {
  if (!loss_recovery_enabled_ || !network_available_) return {};
  if (in_alr) {
    // The baseline is written after disarming because disarming zeroes it. In ALR the target is
    // still tracked, so a drop can be judged once ALR ends.
    DisarmLossRecovery();
    loss_recovery_last_target_ = target_rate;
    loss_recovery_last_feedback_ = at_time;
    return {};
  }
  // Runs before the drop test: if the armed state has expired, the old target is cleared with it
  // and this feedback cannot be measured against it.
  ExpireLossRecovery(at_time);
  // Compares consecutive feedback, not a peak: 1,000 to 650 kbps arms, while 1,000 to 700 to 500
  // does not, as each step stays above 66 percent. A zero target means there is no baseline. A
  // further sharp drop while armed restarts the 60 seconds.
  if (cause == BandwidthLimitedCause::kLossLimitedBwe && loss_recovery_last_target_ >= DataRate::BitsPerSec(1) &&
      target_rate < loss_recovery_last_target_ * kLossRecoveryDropThreshold) {
    loss_recovery_armed_ = true;
    loss_recovery_armed_at_ = at_time;
    loss_recovery_delay_limited_since_ = Timestamp::MinusInfinity();
    loss_recovery_last_target_ = target_rate;
    loss_recovery_last_feedback_ = at_time;
    return {};
  }
  loss_recovery_last_target_ = target_rate;
  loss_recovery_last_feedback_ = at_time;
  if (!loss_recovery_armed_) return {};
  if (cause != BandwidthLimitedCause::kDelayBasedLimited) {
    // Before the delay-based limit first returns, other causes are simply waited out. Once it has
    // returned, falling back to another cause ends this recovery, and the baseline stored above is
    // cleared with it.
    if (!loss_recovery_delay_limited_since_.IsMinusInfinity()) DisarmLossRecovery();
    return {};
  }
  // Starts the 5-second window on the first delay-limited feedback and lets it run on for the
  // following ones.
  if (loss_recovery_delay_limited_since_.IsMinusInfinity()) loss_recovery_delay_limited_since_ = at_time;
  if (at_time - loss_recovery_delay_limited_since_ > kLossRecoveryDelayLimitedWindow) {
    DisarmLossRecovery();
    return {};
  }
  // Checks the cause passed to SetEstimatedBitrate as well as the argument, because
  // InitiateProbing acts on the stored one.
  if (state_ == State::kProbingComplete && bandwidth_limited_cause_ == BandwidthLimitedCause::kDelayBasedLimited) {
    std::vector<ProbeClusterConfig> probes =
        InitiateProbing(at_time, {estimated_bitrate_ * config_.loss_limited_probe_scale}, false);
    // If InitiateProbing refuses, recovery stays armed and the next feedback tries again until the
    // window closes. A probe that is sent uses the recovery up.
    if (!probes.empty()) DisarmLossRecovery();
    return probes;
  }
  return {};
}

std::vector<ProbeClusterConfig> ProbeController::InitiateProbing(Timestamp now,
                                                                 const std::vector<DataRate>& bitrates_to_probe,
                                                                 bool probe_further) {
  // A fraction of zero turns this check off. With a maximum of 1,000 kbps and a fraction of 0.9,
  // an estimate of 950 is close enough to the top, so the round ends as complete without a probe.
  if (config_.skip_if_estimate_larger_than_fraction_of_max > 0) {
    const DataRate network_estimate =
        network_estimate_ ? network_estimate_->link_capacity_upper : DataRate::PlusInfinity();
    DataRate max_probe_rate = max_bitrate_;
    if (!max_total_allocated_bitrate_.IsZero()) {
      max_probe_rate = std::min(max_probe_rate, max_total_allocated_bitrate_ * config_.skip_probe_max_allocated_scale);
    }
    // The lower of the two estimates must pass the limit, so a low link capacity keeps probing
    // possible even when the current estimate is high.
    if (std::min(network_estimate, estimated_bitrate_) >
        max_probe_rate * config_.skip_if_estimate_larger_than_fraction_of_max) {
      state_ = State::kProbingComplete;
      min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
      return {};
    }
  }

  DataRate max_probe_bitrate = max_bitrate_;
  if (!max_total_allocated_bitrate_.IsZero()) {
    // Probing far above what the streams can use wastes the link.
    max_probe_bitrate = std::min(max_probe_bitrate, max_total_allocated_bitrate_ * 2);
  }
  switch (bandwidth_limited_cause_) {
    case BandwidthLimitedCause::kLossLimitedBwe:
    case BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased:
    case BandwidthLimitedCause::kRttBasedBackOffHighRtt:
      GOOGCC_LOG(LS_INFO) << "Not sending probe in bandwidth limited state. "
                          << static_cast<int>(bandwidth_limited_cause_);
      // Leaves before the state and the time of the last round change, so a round still waiting
      // goes on waiting and an initial state stays initial.
      return {};
    case BandwidthLimitedCause::kLossLimitedBweIncreasing:
      // Probing is allowed while recovering from loss, but no further above the estimate than the
      // loss-limited scale.
      max_probe_bitrate = std::min(max_probe_bitrate, estimated_bitrate_ * config_.loss_limited_probe_scale);
      break;
    case BandwidthLimitedCause::kDelayBasedLimited: break;
  }
  if (config_.network_state_estimate_probing_interval.IsFinite() && network_estimate_ &&
      network_estimate_->link_capacity_upper.IsFinite()) {
    if (network_estimate_->link_capacity_upper.IsZero()) {
      GOOGCC_LOG(LS_INFO) << "Not sending probe, Network state estimate is zero";
      return {};
    }
    // The capacity cap never goes below the current estimate, so an estimate that has passed the
    // scaled capacity can still be confirmed.
    max_probe_bitrate = std::min(
        max_probe_bitrate,
        std::max(estimated_bitrate_, network_estimate_->link_capacity_upper * config_.network_state_probe_scale));
  }

  std::vector<ProbeClusterConfig> pending_probes;
  for (DataRate bitrate : bitrates_to_probe) {
    // A probe at the cap already tests the highest allowed rate, so climbing on is ruled out for
    // the whole round. With a cap of 1,000 kbps, requests for 900 and 1,800 become 900 and 1,000.
    if (bitrate >= max_probe_bitrate) {
      bitrate = max_probe_bitrate;
      probe_further = false;
    }
    pending_probes.push_back(CreateProbeClusterConfig(now, bitrate));
  }
  time_last_probing_initiated_ = now;
  if (probe_further && !pending_probes.empty()) {
    state_ = State::kWaitingForProbingResult;
    // Taken from the last probe in the list after capping: a target of 900 kbps and a threshold of
    // 0.7 mean the estimate must exceed 630 to continue.
    min_bitrate_to_probe_further_ = pending_probes.back().target_data_rate * config_.further_probe_threshold;
  } else {
    // Also the path for a single probe that is not to be followed up; its result still arrives
    // through SetEstimatedBitrate but starts nothing.
    state_ = State::kProbingComplete;
    min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  }
  return pending_probes;
}

ProbeClusterConfig ProbeController::CreateProbeClusterConfig(Timestamp at_time, DataRate bitrate) {
  ProbeClusterConfig config;
  config.at_time = at_time;
  config.target_data_rate = bitrate;
  // The network-state duration and spacing apply when the probe stays within the known capacity.
  // Failing that, the initial settings apply inside the repeated initial window, and the general
  // ones otherwise.
  if (network_estimate_ && config_.network_state_estimate_probing_interval.IsFinite() &&
      network_estimate_->link_capacity_upper.IsFinite() && network_estimate_->link_capacity_upper >= bitrate) {
    config.target_duration = config_.network_state_probe_duration;
    config.min_probe_delta = config_.network_state_min_probe_delta;
  } else if (InRepeatedInitialProbingWindow(at_time)) {
    config.target_duration = config_.initial_probe_duration;
    config.min_probe_delta = config_.initial_min_probe_delta;
  } else {
    config.target_duration = config_.min_probe_duration;
    config.min_probe_delta = config_.min_probe_delta;
  }
  config.target_probe_count = config_.min_probe_packets_sent;
  // Each cluster takes a new id, and Reset does not restart the count.
  config.id = next_probe_cluster_id_++;
  if (event_log_ != nullptr) {
    // Derived for the event alone, as rate times duration: 800 kbps for 15 ms is 1,500 bytes. A
    // size that is not finite is logged as 0, and both numbers are limited to the range of their
    // 32-bit event fields.
    const DataSize min_bytes = bitrate * config.target_duration;
    event_log_->Log(std::make_unique<RtcEventProbeClusterCreated>(
        config.id, static_cast<int32_t>(std::min<int64_t>(bitrate.bps(), INT32_MAX)),
        static_cast<uint32_t>(config.target_probe_count),
        static_cast<uint32_t>(std::clamp<int64_t>(min_bytes.IsFinite() ? min_bytes.bytes() : 0, 0, UINT32_MAX))));
  }
  return config;
}

}  // namespace webrtc
