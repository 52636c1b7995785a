/*
 * Estimates the bandwidth a lossy link can carry by fitting a loss model to a ring of recent
 * observations. UpdateBandwidthEstimate drives the work: PushBackObservation gathers packet
 * results until they span enough send time, FindBestCandidate scores scaled bandwidths by
 * likelihood, and guards, ramp-up caps and instant bounds trim the winner before UpdateResult
 * chooses the state. The clock is the newest packet send time, so holds and windows advance only
 * when observations complete. The model's own estimate and the published result are kept apart,
 * because a hold can publish less than the model found. An empty config_ means disabled, and most
 * private helpers dereference it without checking.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/loss_based_bwe_v2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "googcc/native/src/rtc_base/experiments/field_trial_list.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {

// Length of the first hold after a decrease. UpdateResult returns to it whenever loss stops being
// the limit.
constexpr TimeDelta kInitHoldDuration = TimeDelta::Millis(300);
// Ceiling for the hold duration, which is multiplied each time a new hold begins.
constexpr TimeDelta kMaxHoldDuration = TimeDelta::Seconds(60);
// The floor and ceiling keep a probability off exactly 0 and 1, where the logarithms in
// GetObjective and the divisions in GetDerivatives would become infinite.
constexpr double kLossProbabilityFloor = 1.0e-6;
constexpr double kLossProbabilityCeiling = 1.0 - 1.0e-6;

// Rounds half away from zero and saturates at the infinities.
DataRate RateFromDouble(double bps) {
  // NaN fails both range comparisons below and would reach the integer cast, whose result is then
  // undefined, so it is caught first.
  if (std::isnan(bps)) return DataRate::Zero();
  // The limit sits just under the largest int64_t, about 9.22e18, so the cast below cannot
  // overflow.
  if (bps >= 9.2e18) return DataRate::PlusInfinity();
  if (bps <= -9.2e18) return DataRate::MinusInfinity();
  return DataRate::BitsPerSec(static_cast<int64_t>(std::round(bps)));
}

// Models the chance that a packet is lost: the inherent loss, plus the share of traffic above the
// bandwidth. With inherent loss 0.01, a bandwidth of 800 kbps and a sending rate of 1000 kbps it
// gives 0.01 + 0.99 x 200 / 1000 = 0.208. Below the bandwidth only the inherent loss counts, and
// the same holds after the warning when either rate is not finite.
double LossProbability(double inherent_loss, DataRate loss_limited_bandwidth, DataRate sending_rate) {
  if (inherent_loss < 0.0 || inherent_loss > 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The inherent loss must be in [0,1]: " << inherent_loss;
    inherent_loss = std::clamp(inherent_loss, 0.0, 1.0);
  }
  if (!sending_rate.IsFinite()) {
    GOOGCC_LOG(LS_WARNING) << "The sending rate must be finite: " << ToString(sending_rate);
  }
  if (!loss_limited_bandwidth.IsFinite()) {
    GOOGCC_LOG(LS_WARNING) << "The loss limited bandwidth must be finite: " << ToString(loss_limited_bandwidth);
  }
  double probability = inherent_loss;
  if (sending_rate.IsFinite() && loss_limited_bandwidth.IsFinite() && sending_rate > loss_limited_bandwidth) {
    // The excess is scaled by 1 - inherent_loss because packets already lost for other reasons
    // cannot be lost again to overload. The strict comparison above also keeps the divisor
    // positive for a non-negative bandwidth.
    const double excess = (1.0 - inherent_loss) * static_cast<double>((sending_rate - loss_limited_bandwidth).bps());
    probability += std::round(excess) / static_cast<double>(sending_rate.bps());
  }
  return std::clamp(probability, kLossProbabilityFloor, kLossProbabilityCeiling);
}

// Sending slot amounts: kilobytes with byte accounting, packets otherwise.
struct SlotAmounts {
  double lost;
  double received;
  double total;
};

// Picks the unit for the likelihood sums. Objective, bias and both derivatives are linear in these
// amounts, so the unit scales them alike and does not by itself favour a candidate; what changes
// is that large packets weigh more when bytes are counted.
SlotAmounts AmountsOf(const LossBasedBweV2::Observation& observation, bool use_bytes) {
  if (use_bytes) {
    const double size_kb = static_cast<double>(observation.size.bytes()) / 1000.0;
    const double lost_kb = static_cast<double>(observation.lost_size.bytes()) / 1000.0;
    return {lost_kb, static_cast<double>((observation.size - observation.lost_size).bytes()) / 1000.0, size_kb};
  }
  return {static_cast<double>(observation.num_lost_packets), static_cast<double>(observation.num_received_packets),
          static_cast<double>(observation.num_packets)};
}

// Every key of the trial with its default, parsed in one pass.
struct ConfigParameters {
  // Must stay the first member: members are initialised in declaration order, and the parameters
  // below read their default values from it.
  LossBasedBweV2::Config defaults;
  // On unless the trial turns it off. ToConfig does not carry this flag; CreateConfig reads it
  // directly and expresses "off" as an absent config.
  FieldTrialParameter<bool> enabled{"Enabled", true};
  FieldTrialParameter<double> rampup_factor{"BwRampupUpperBoundFactor", defaults.bandwidth_rampup_upper_bound_factor};
  FieldTrialParameter<double> rampup_factor_in_hold{"BwRampupUpperBoundInHoldFactor",
                                                    defaults.bandwidth_rampup_upper_bound_factor_in_hold};
  FieldTrialParameter<double> hold_threshold{"BwRampupUpperBoundHoldThreshold",
                                             defaults.bandwidth_rampup_hold_threshold};
  FieldTrialParameter<double> accel_max_factor{"BwRampupAccelMaxFactor", defaults.rampup_acceleration_max_factor};
  FieldTrialParameter<TimeDelta> accel_maxout_time{"BwRampupAccelMaxoutTime", defaults.rampup_acceleration_maxout_time};
  FieldTrialList<double> candidate_factors{"CandidateFactors", defaults.candidate_factors};
  FieldTrialParameter<double> higher_bw_bias{"HigherBwBiasFactor", defaults.higher_bandwidth_bias_factor};
  FieldTrialParameter<double> higher_log_bw_bias{"HigherLogBwBiasFactor", defaults.higher_log_bandwidth_bias_factor};
  FieldTrialParameter<double> inherent_lower{"InherentLossLowerBound", defaults.inherent_loss_lower_bound};
  FieldTrialParameter<double> loss_threshold{"LossThresholdOfHighBandwidthPreference",
                                             defaults.loss_threshold_of_high_bandwidth_preference};
  FieldTrialParameter<double> preference_smoothing{"BandwidthPreferenceSmoothingFactor",
                                                   defaults.bandwidth_preference_smoothing_factor};
  FieldTrialParameter<DataRate> inherent_upper_balance{"InherentLossUpperBoundBwBalance",
                                                       defaults.inherent_loss_upper_bound_bandwidth_balance};
  FieldTrialParameter<double> inherent_upper_offset{"InherentLossUpperBoundOffset",
                                                    defaults.inherent_loss_upper_bound_offset};
  FieldTrialParameter<double> initial_inherent{"InitialInherentLossEstimate", defaults.initial_inherent_loss_estimate};
  FieldTrialParameter<int> newton_iterations{"NewtonIterations", defaults.newton_iterations};
  FieldTrialParameter<double> newton_step{"NewtonStepSize", defaults.newton_step_size};
  FieldTrialParameter<bool> acked_candidate{"AckedRateCandidate", defaults.append_acknowledged_rate_candidate};
  FieldTrialParameter<bool> delay_candidate{"DelayBasedCandidate", defaults.append_delay_based_estimate_candidate};
  FieldTrialParameter<bool> upper_candidate_in_alr{"UpperBoundCandidateInAlr",
                                                   defaults.append_upper_bound_candidate_in_alr};
  FieldTrialParameter<TimeDelta> observation_duration{"ObservationDurationLowerBound",
                                                      defaults.observation_duration_lower_bound};
  FieldTrialParameter<int> window_size{"ObservationWindowSize", defaults.observation_window_size};
  FieldTrialParameter<double> rate_smoothing{"SendingRateSmoothingFactor", defaults.sending_rate_smoothing_factor};
  FieldTrialParameter<double> instant_weight{"InstantUpperBoundTemporalWeightFactor",
                                             defaults.instant_upper_bound_temporal_weight_factor};
  FieldTrialParameter<DataRate> instant_balance{"InstantUpperBoundBwBalance",
                                                defaults.instant_upper_bound_bandwidth_balance};
  FieldTrialParameter<double> instant_offset{"InstantUpperBoundLossOffset", defaults.instant_upper_bound_loss_offset};
  FieldTrialParameter<double> temporal_weight{"TemporalWeightFactor", defaults.temporal_weight_factor};
  FieldTrialParameter<double> backoff_lower{"BwBackoffLowerBoundFactor", defaults.bandwidth_backoff_lower_bound_factor};
  FieldTrialParameter<double> max_increase{"MaxIncreaseFactor", defaults.max_increase_factor};
  FieldTrialParameter<TimeDelta> delayed_increase{"DelayedIncreaseWindow", defaults.delayed_increase_window};
  FieldTrialParameter<bool> loss_guard{"NotIncreaseIfInherentLossLessThanAverageLoss",
                                       defaults.not_increase_if_inherent_loss_less_than_average_loss};
  FieldTrialParameter<bool> no_acked_in_alr{"NotUseAckedRateInAlr", defaults.not_use_acked_rate_in_alr};
  FieldTrialParameter<bool> start_phase{"UseInStartPhase", defaults.use_in_start_phase};
  FieldTrialParameter<int> min_observations{"MinNumObservations", defaults.min_num_observations};
  FieldTrialParameter<double> lower_by_acked{"LowerBoundByAckedRateFactor", defaults.lower_bound_by_acked_rate_factor};
  FieldTrialParameter<double> hold_factor{"HoldDurationFactor", defaults.hold_duration_factor};
  FieldTrialParameter<bool> byte_loss{"UseByteLossRate", defaults.use_byte_loss_rate};
  FieldTrialParameter<TimeDelta> padding{"PaddingDuration", defaults.padding_duration};
  FieldTrialParameter<bool> bound_best{"BoundBestCandidate", defaults.bound_best_candidate};
  FieldTrialParameter<double> median_factor{"MedianSendingRateFactor", defaults.median_sending_rate_factor};

  // Only parameters listed here are handed to the parser. One that is declared but left out of the
  // list would keep its default whatever the trial string says.
  void Parse(const FieldTrialsView& view) {
    ParseFieldTrial({&enabled,
                     &rampup_factor,
                     &rampup_factor_in_hold,
                     &hold_threshold,
                     &accel_max_factor,
                     &accel_maxout_time,
                     &candidate_factors,
                     &higher_bw_bias,
                     &higher_log_bw_bias,
                     &inherent_lower,
                     &loss_threshold,
                     &preference_smoothing,
                     &inherent_upper_balance,
                     &inherent_upper_offset,
                     &initial_inherent,
                     &newton_iterations,
                     &newton_step,
                     &acked_candidate,
                     &delay_candidate,
                     &upper_candidate_in_alr,
                     &observation_duration,
                     &window_size,
                     &rate_smoothing,
                     &instant_weight,
                     &instant_balance,
                     &instant_offset,
                     &temporal_weight,
                     &backoff_lower,
                     &max_increase,
                     &delayed_increase,
                     &loss_guard,
                     &no_acked_in_alr,
                     &start_phase,
                     &min_observations,
                     &lower_by_acked,
                     &hold_factor,
                     &byte_loss,
                     &padding,
                     &bound_best,
                     &median_factor},
                    view.Lookup("WebRTC-Bwe-LossBasedBweV2"));
  }

  // Copies the parsed values into the plain config. A field without a line here would silently
  // stay at its built-in default, so a new key needs a declaration, an entry in Parse and a line
  // in this method.
  LossBasedBweV2::Config ToConfig() const {
    LossBasedBweV2::Config config;
    config.bandwidth_rampup_upper_bound_factor = rampup_factor.Get();
    config.bandwidth_rampup_upper_bound_factor_in_hold = rampup_factor_in_hold.Get();
    config.bandwidth_rampup_hold_threshold = hold_threshold.Get();
    config.rampup_acceleration_max_factor = accel_max_factor.Get();
    config.rampup_acceleration_maxout_time = accel_maxout_time.Get();
    config.candidate_factors = candidate_factors.Get();
    config.higher_bandwidth_bias_factor = higher_bw_bias.Get();
    config.higher_log_bandwidth_bias_factor = higher_log_bw_bias.Get();
    config.inherent_loss_lower_bound = inherent_lower.Get();
    config.loss_threshold_of_high_bandwidth_preference = loss_threshold.Get();
    config.bandwidth_preference_smoothing_factor = preference_smoothing.Get();
    config.inherent_loss_upper_bound_bandwidth_balance = inherent_upper_balance.Get();
    config.inherent_loss_upper_bound_offset = inherent_upper_offset.Get();
    config.initial_inherent_loss_estimate = initial_inherent.Get();
    config.newton_iterations = newton_iterations.Get();
    config.newton_step_size = newton_step.Get();
    config.append_acknowledged_rate_candidate = acked_candidate.Get();
    config.append_delay_based_estimate_candidate = delay_candidate.Get();
    config.append_upper_bound_candidate_in_alr = upper_candidate_in_alr.Get();
    config.observation_duration_lower_bound = observation_duration.Get();
    config.observation_window_size = window_size.Get();
    config.sending_rate_smoothing_factor = rate_smoothing.Get();
    config.instant_upper_bound_temporal_weight_factor = instant_weight.Get();
    config.instant_upper_bound_bandwidth_balance = instant_balance.Get();
    config.instant_upper_bound_loss_offset = instant_offset.Get();
    config.temporal_weight_factor = temporal_weight.Get();
    config.bandwidth_backoff_lower_bound_factor = backoff_lower.Get();
    config.max_increase_factor = max_increase.Get();
    config.delayed_increase_window = delayed_increase.Get();
    config.not_increase_if_inherent_loss_less_than_average_loss = loss_guard.Get();
    config.not_use_acked_rate_in_alr = no_acked_in_alr.Get();
    config.use_in_start_phase = start_phase.Get();
    config.min_num_observations = min_observations.Get();
    config.lower_bound_by_acked_rate_factor = lower_by_acked.Get();
    config.hold_duration_factor = hold_factor.Get();
    config.use_byte_loss_rate = byte_loss.Get();
    config.padding_duration = padding.Get();
    config.bound_best_candidate = bound_best.Get();
    config.median_sending_rate_factor = median_factor.Get();
    return config;
  }
};

// A failed rule clears the flag and the checks go on, so one bad trial string reports all its
// rampup and candidate mistakes at once.
bool RampupAndCandidateSettingsValid(const LossBasedBweV2::Config& config) {
  bool valid = true;
  // This factor times the acknowledged rate caps a rising estimate in UpdateBandwidthEstimate. At
  // 1 or less the cap could not lift the estimate above what is already being acknowledged.
  if (config.bandwidth_rampup_upper_bound_factor <= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The bandwidth rampup upper bound factor must be greater than 1: "
                           << config.bandwidth_rampup_upper_bound_factor;
    valid = false;
  }
  if (config.bandwidth_rampup_upper_bound_factor_in_hold <= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The bandwidth rampup upper bound factor in hold must be greater than 1: "
                           << config.bandwidth_rampup_upper_bound_factor_in_hold;
    valid = false;
  }
  if (config.bandwidth_rampup_hold_threshold < 0.0) {
    GOOGCC_LOG(LS_WARNING) << "The bandwidth rampup hold threshold mustmust be non-negative.: "
                           << config.bandwidth_rampup_hold_threshold;
    valid = false;
  }
  if (config.rampup_acceleration_max_factor < 0.0) {
    GOOGCC_LOG(LS_WARNING) << "The rampup acceleration max factor must be non-negative.: "
                           << config.rampup_acceleration_max_factor;
    valid = false;
  }
  // GetCandidateBandwidthUpperBound divides by this time, so zero has to be refused.
  if (config.rampup_acceleration_maxout_time <= TimeDelta::Zero()) {
    GOOGCC_LOG(LS_WARNING) << "The rampup acceleration maxout time must be above zero: "
                           << config.rampup_acceleration_maxout_time.seconds();
    valid = false;
  }
  for (double factor : config.candidate_factors) {
    if (factor <= 0.0) {
      GOOGCC_LOG(LS_WARNING) << "All candidate factors must be greater than zero: " << factor;
      valid = false;
    }
  }
  // A factor of 1.0 merely repeats the current estimate, so the search needs at least one other
  // source to move. The upper bound candidate does not count as one: it is added only when in_alr
  // is set and can only lie below the current estimate.
  if (!config.append_acknowledged_rate_candidate && !config.append_delay_based_estimate_candidate &&
      std::none_of(config.candidate_factors.begin(), config.candidate_factors.end(),
                   [](double factor) { return factor != 1.0; })) {
    GOOGCC_LOG(LS_WARNING) << "The configuration does not allow generating candidates. Specify a candidate factor "
                              "other than 1.0, allow the acknowledged rate to be a candidate, and/or allow the delay "
                              "based estimate to be a candidate.";
    valid = false;
  }
  return valid;
}

// Checks the values used by the likelihood, its bandwidth bias and the Newton search, again
// without stopping at the first failure.
bool LossModelSettingsValid(const LossBasedBweV2::Config& config) {
  bool valid = true;
  if (config.higher_bandwidth_bias_factor < 0.0) {
    GOOGCC_LOG(LS_WARNING) << "The higher bandwidth bias factor must be non-negative: "
                           << config.higher_bandwidth_bias_factor;
    valid = false;
  }
  if (config.inherent_loss_lower_bound < 0.0 || config.inherent_loss_lower_bound >= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The inherent loss lower bound must be in [0, 1): " << config.inherent_loss_lower_bound;
    valid = false;
  }
  if (config.loss_threshold_of_high_bandwidth_preference < 0.0 ||
      config.loss_threshold_of_high_bandwidth_preference >= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The loss threshold of high bandwidth preference must be in [0, 1): "
                           << config.loss_threshold_of_high_bandwidth_preference;
    valid = false;
  }
  // GetObjective divides by this factor plus the distance between average loss and threshold. A
  // positive value keeps that divisor above zero when the two are equal.
  if (config.bandwidth_preference_smoothing_factor <= 0.0 || config.bandwidth_preference_smoothing_factor > 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The bandwidth preference smoothing factor must be in (0, 1]: "
                           << config.bandwidth_preference_smoothing_factor;
    valid = false;
  }
  if (config.inherent_loss_upper_bound_bandwidth_balance <= DataRate::Zero()) {
    GOOGCC_LOG(LS_WARNING) << "The inherent loss upper bound bandwidth balance must be positive: "
                           << ToString(config.inherent_loss_upper_bound_bandwidth_balance);
    valid = false;
  }
  // Keeps the clamp in GetFeasibleInherentLoss in order: its ceiling is this offset plus a
  // positive term, limited to 1, so it cannot drop under the lower bound.
  if (config.inherent_loss_upper_bound_offset < config.inherent_loss_lower_bound ||
      config.inherent_loss_upper_bound_offset >= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The inherent loss upper bound must be greater than or equal to the inherent loss "
                              "lower bound, which is "
                           << config.inherent_loss_lower_bound
                           << ", and less than 1: " << config.inherent_loss_upper_bound_offset;
    valid = false;
  }
  if (config.initial_inherent_loss_estimate < 0.0 || config.initial_inherent_loss_estimate >= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The initial inherent loss estimate must be in [0, 1): "
                           << config.initial_inherent_loss_estimate;
    valid = false;
  }
  if (config.newton_iterations <= 0) {
    GOOGCC_LOG(LS_WARNING) << "The number of Newton iterations must be positive: " << config.newton_iterations;
    valid = false;
  }
  // The sign matters: FindBestCandidate subtracts step x first / second with a negative second
  // derivative, so a positive step climbs towards higher likelihood and a negative one would walk
  // away from it.
  if (config.newton_step_size <= 0.0) {
    GOOGCC_LOG(LS_WARNING) << "The Newton step size must be positive: " << config.newton_step_size;
    valid = false;
  }
  return valid;
}

// Checks the values that shape the observation window, its weights and the bounds applied to the
// result.
bool ObservationSettingsValid(const LossBasedBweV2::Config& config) {
  bool valid = true;
  if (config.observation_duration_lower_bound <= TimeDelta::Zero()) {
    GOOGCC_LOG(LS_WARNING) << "The observation duration lower bound must be positive: "
                           << ToString(config.observation_duration_lower_bound);
    valid = false;
  }
  if (config.observation_window_size < 2) {
    GOOGCC_LOG(LS_WARNING) << "The observation window size must be at least 2: " << config.observation_window_size;
    valid = false;
  }
  // At 1 the smoothed sending rate would ignore new measurements altogether; 0 is allowed and
  // turns the smoothing off.
  if (config.sending_rate_smoothing_factor < 0.0 || config.sending_rate_smoothing_factor >= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The sending rate smoothing factor must be in [0, 1): "
                           << config.sending_rate_smoothing_factor;
    valid = false;
  }
  // Weights are powers of this factor by age. Within (0, 1] they are positive and never grow with
  // age, so an older observation cannot outweigh a newer one.
  if (config.instant_upper_bound_temporal_weight_factor <= 0.0 ||
      config.instant_upper_bound_temporal_weight_factor > 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The instant upper bound temporal weight factor must be in (0, 1]"
                           << config.instant_upper_bound_temporal_weight_factor;
    valid = false;
  }
  // This balance is divided by the excess loss to form the instant upper bound, so it must be
  // positive for the bound to be a usable rate.
  if (config.instant_upper_bound_bandwidth_balance <= DataRate::Zero()) {
    GOOGCC_LOG(LS_WARNING) << "The instant upper bound bandwidth balance must be positive: "
                           << ToString(config.instant_upper_bound_bandwidth_balance);
    valid = false;
  }
  if (config.instant_upper_bound_loss_offset < 0.0 || config.instant_upper_bound_loss_offset >= 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The instant upper bound loss offset must be in [0, 1): "
                           << config.instant_upper_bound_loss_offset;
    valid = false;
  }
  // Same range as the instant weight factor, for the separate set of weights used in the
  // likelihood.
  if (config.temporal_weight_factor <= 0.0 || config.temporal_weight_factor > 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The temporal weight factor must be in (0, 1]: " << config.temporal_weight_factor;
    valid = false;
  }
  if (config.bandwidth_backoff_lower_bound_factor > 1.0) {
    GOOGCC_LOG(LS_WARNING) << "The bandwidth backoff lower bound factor must not be greater than 1: "
                           << config.bandwidth_backoff_lower_bound_factor;
    valid = false;
  }
  if (config.max_increase_factor <= 0.0) {
    GOOGCC_LOG(LS_WARNING) << "The maximum increase factor must be positive: " << config.max_increase_factor;
    valid = false;
  }
  // This is how long one increase limit stays in force after UpdateResult sets it; without a
  // positive length the limit could not hold back an increase.
  if (config.delayed_increase_window <= TimeDelta::Zero()) {
    GOOGCC_LOG(LS_WARNING) << "The delayed increase window must be positive: " << config.delayed_increase_window.ms();
    valid = false;
  }
  if (config.min_num_observations <= 0) {
    GOOGCC_LOG(LS_WARNING) << "The min number of observations must be positive: " << config.min_num_observations;
    valid = false;
  }
  if (config.lower_bound_by_acked_rate_factor < 0.0) {
    GOOGCC_LOG(LS_WARNING) << "The estimate lower bound by acknowledged rate factor must be non-negative: "
                           << config.lower_bound_by_acked_rate_factor;
    valid = false;
  }
  return valid;
}

}  // namespace

// A null view means no trial at all: the defaults apply, and since the enabled flag defaults to
// true the estimator is then on. Validity is not checked here; the constructor does that
// separately.
std::optional<LossBasedBweV2::Config> LossBasedBweV2::CreateConfig(const FieldTrialsView* key_value_config) {
  ConfigParameters parameters;
  if (key_value_config != nullptr) parameters.Parse(*key_value_config);
  const auto& enabled = parameters.enabled;
  if (!enabled.Get()) {
    GOOGCC_LOG(LS_VERBOSE) << "The configuration does not specify that the estimator should be enabled, disabling it.";
    return std::nullopt;
  }
  return parameters.ToConfig();
}

bool LossBasedBweV2::IsConfigValid(const Config& config) {
  // Every failing rule logs its own warning, so all groups run.
  const bool rampup = RampupAndCandidateSettingsValid(config);
  const bool loss_model = LossModelSettingsValid(config);
  const bool observations = ObservationSettingsValid(config);
  return rampup && loss_model && observations;
}

// Leaves the object disabled, with config_ empty, when the trial switches it off or a value is out
// of range. The window and weight tables are sized only for a valid config, so code that indexes
// them must not run while disabled.
LossBasedBweV2::LossBasedBweV2(const FieldTrialsView* key_value_config) : config_(CreateConfig(key_value_config)) {
  if (!config_) return;
  if (!IsConfigValid(*config_)) {
    GOOGCC_LOG(LS_WARNING) << "The configuration is not valid, disabling the estimator.";
    config_.reset();
    return;
  }
  // Only the inherent loss gets a start value. The bandwidth comes later, from
  // SetBandwidthEstimate or from the first finite delay based estimate passed to
  // UpdateBandwidthEstimate.
  current_best_estimate_.inherent_loss = config_->initial_inherent_loss_estimate;
  const auto window = static_cast<size_t>(config_->observation_window_size);
  observations_.assign(window, Observation{});
  instant_upper_bound_temporal_weights_.resize(window);
  temporal_weights_.resize(window);
  // Precomputes the weights by age, with index 0 for the newest observation. A factor of 0.9 gives
  // 1, 0.9, 0.81 and so on.
  for (size_t i = 0; i < window; ++i) {
    instant_upper_bound_temporal_weights_[i] =
        std::pow(config_->instant_upper_bound_temporal_weight_factor, static_cast<double>(i));
    temporal_weights_[i] = std::pow(config_->temporal_weight_factor, static_cast<double>(i));
  }
  hold_duration_ = kInitHoldDuration;
}

// A result may be used only when the estimator is enabled, has a finite bandwidth to start from
// and has completed enough observations. The enabled test comes first because the last condition
// reads config_.
bool LossBasedBweV2::IsReady() const {
  return IsEnabled() && current_best_estimate_.loss_limited_bandwidth.IsFinite() &&
         num_observations_ >= config_->min_num_observations;
}

// Returns the last published result, or a stand-by answer with a logged reason while the estimator
// is not ready. It computes nothing, so repeated calls between updates agree.
LossBasedResult LossBasedBweV2::GetLossBasedResult() const {
  if (!IsReady()) {
    if (!IsEnabled()) {
      GOOGCC_LOG(LS_WARNING) << "The estimator must be enabled before it can be used.";
    } else {
      if (!current_best_estimate_.loss_limited_bandwidth.IsFinite()) {
        GOOGCC_LOG(LS_WARNING) << "The estimator must be initialized before it can be used.";
      }
      if (num_observations_ <= config_->min_num_observations) {
        GOOGCC_LOG(LS_WARNING) << "The estimator must receive enough loss statistics before it can be used.";
      }
    }
    // The stand-by answer is the latest delay based estimate, or plus infinity when there is none,
    // which means that loss sets no limit.
    return {delay_based_estimate_.IsFinite() ? delay_based_estimate_ : DataRate::PlusInfinity(),
            LossBasedState::kDelayBasedEstimate};
  }
  return loss_based_result_;
}

// The rate feeds the lower bound, so that bound is refreshed at once rather than at the next
// observation. A rate that is not finite is dropped and the previous one stays in use.
void LossBasedBweV2::SetAcknowledgedBitrate(DataRate acknowledged_bitrate) {
  if (!acknowledged_bitrate.IsFinite()) {
    GOOGCC_LOG(LS_WARNING) << "The acknowledged bitrate must be finite: " << ToString(acknowledged_bitrate);
    return;
  }
  acknowledged_bitrate_ = acknowledged_bitrate;
  CalculateInstantLowerBound();
}

// Overrides both the model's bandwidth and the published result, so the next search starts from
// this value. The observations, the inherent loss and any hold or padding state are left as they
// were.
void LossBasedBweV2::SetBandwidthEstimate(DataRate bandwidth_estimate) {
  if (!bandwidth_estimate.IsFinite()) {
    GOOGCC_LOG(LS_WARNING) << "The bandwidth estimate must be finite: " << ToString(bandwidth_estimate);
    return;
  }
  current_best_estimate_.loss_limited_bandwidth = bandwidth_estimate;
  loss_based_result_ = {bandwidth_estimate, LossBasedState::kDelayBasedEstimate};
}

// The two limits are taken independently: one that is not finite is logged and skipped while the
// other still applies.
void LossBasedBweV2::SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate) {
  if (min_bitrate.IsFinite()) {
    min_bitrate_ = min_bitrate;
    // The lower bound depends on the minimum and is rebuilt here. The cached upper bound is
    // rebuilt when the next observation completes.
    CalculateInstantLowerBound();
  } else {
    GOOGCC_LOG(LS_WARNING) << "The min bitrate must be finite: " << ToString(min_bitrate);
  }
  if (max_bitrate.IsFinite()) {
    max_bitrate_ = max_bitrate;
  } else {
    GOOGCC_LOG(LS_WARNING) << "The max bitrate must be finite: " << ToString(max_bitrate);
  }
}

// The bound is the larger of the minimum bitrate and a share of the acknowledged rate. With 1000
// kbps acknowledged, a factor of 0.5 and a minimum of 30 kbps it is 500 kbps. The setters may be
// called on a disabled estimator, hence the check for a config.
void LossBasedBweV2::CalculateInstantLowerBound() {
  if (!config_) return;
  DataRate lower = DataRate::Zero();
  // A factor of zero switches the acknowledged share off and leaves only the minimum bitrate.
  if (acknowledged_bitrate_ && acknowledged_bitrate_->IsFinite() && config_->lower_bound_by_acked_rate_factor > 0.0) {
    lower = *acknowledged_bitrate_ * config_->lower_bound_by_acked_rate_factor;
  }
  if (min_bitrate_.IsFinite()) lower = std::max(lower, min_bitrate_);
  cached_instant_lower_bound_ = lower;
}

// Turns the average loss into a ceiling that falls as loss grows. With a balance of 100 kbps and
// an offset of 0.05, a loss of 0.15 gives 100 / 0.10 = 1000 kbps, and a loss of 0.25 gives 500
// kbps.
void LossBasedBweV2::CalculateInstantUpperBound() {
  DataRate upper = max_bitrate_;
  // At or below the offset the maximum bitrate applies instead, which also keeps the divisor from
  // being zero or negative.
  if (average_reported_loss_ratio_ > config_->instant_upper_bound_loss_offset) {
    upper = RateFromDouble(static_cast<double>(config_->instant_upper_bound_bandwidth_balance.bps()) /
                           (average_reported_loss_ratio_ - config_->instant_upper_bound_loss_offset));
  }
  cached_instant_upper_bound_ = upper;
}

// The index is the observation's age: after 25 observations, id 24 has age 0 and id 20 has age 4.
// The slot must be initialised, and num_observations_ must already include the newest one, or the
// index would fall outside the table.
double LossBasedBweV2::InstantWeight(const Observation& observation) const {
  return instant_upper_bound_temporal_weights_[static_cast<size_t>(num_observations_ - 1 - observation.id)];
}

// Uses the same age rule as InstantWeight, but with the table that weighs observations in the
// likelihood.
double LossBasedBweV2::LikelihoodWeight(const Observation& observation) const {
  return temporal_weights_[static_cast<size_t>(num_observations_ - 1 - observation.id)];
}

// Adds a report to the partial observation and returns true only when that completes a new one. On
// false the accumulated packets normally stay and join the next report. The caller must have
// checked that the estimator is enabled.
bool LossBasedBweV2::PushBackObservation(const std::vector<PacketResult>& packet_results) {
  if (packet_results.empty()) return false;
  partial_observation_.num_packets += static_cast<int>(packet_results.size());
  Timestamp earliest = Timestamp::PlusInfinity();
  Timestamp latest = Timestamp::MinusInfinity();
  for (const PacketResult& packet : packet_results) {
    // Losses are keyed by sequence number so that a later report can correct an earlier one: a
    // packet first reported lost and then received within the same partial observation is taken
    // off again.
    const int64_t sequence = packet.sent_packet.sequence_number;
    if (!packet.IsReceived()) {
      partial_observation_.lost_packets.emplace(sequence, packet.sent_packet.size);
    } else {
      partial_observation_.lost_packets.erase(sequence);
    }
    partial_observation_.size += packet.sent_packet.size;
    earliest = std::min(earliest, packet.sent_packet.send_time);
    latest = std::max(latest, packet.sent_packet.send_time);
  }
  // The very first observation is measured from its own earliest packet. Later ones run from the
  // latest send time of the previous observation, so the gap between two observations is counted
  // too.
  if (last_send_time_most_recent_observation_.IsInfinite()) last_send_time_most_recent_observation_ = earliest;
  // A report without finite send times spans no measurable time: it cannot
  // give a sending rate, so its packets wait for the next observation.
  if (!latest.IsFinite() || !last_send_time_most_recent_observation_.IsFinite()) return false;
  const TimeDelta duration = latest - last_send_time_most_recent_observation_;
  // The span becomes the divisor for the sending rate. Reordered reports can make it zero or
  // negative, and a very short span would give a noisy rate, so in both cases collection
  // continues.
  if (duration <= TimeDelta::Zero() || duration < config_->observation_duration_lower_bound) return false;

  last_send_time_most_recent_observation_ = latest;
  // Bytes x 8,000,000 / microseconds gives bits per second: 50,000 bytes over 250,000 us is
  // 1,600,000 bps. If the product does not fit in 64 bits, the rate stays at plus infinity.
  int64_t bits = 0;
  DataRate sending_rate = DataRate::PlusInfinity();
  if (!__builtin_mul_overflow(partial_observation_.size.bytes(), int64_t{8'000'000}, &bits)) {
    sending_rate = DataRate::BitsPerSec(bits / duration.us());
  }
  // Blends with the previous observation's rate, which was itself blended, so older rates fade out
  // exponentially. With a factor of 0.5, a previous 1000 kbps and a new 2000 kbps give 1500 kbps.
  // The first observation has nothing to blend with.
  if (num_observations_ > 0) {
    const Observation& previous =
        observations_[static_cast<size_t>((num_observations_ - 1) % config_->observation_window_size)];
    const double factor = config_->sending_rate_smoothing_factor;
    sending_rate = previous.sending_rate * factor + sending_rate * (1.0 - factor);
  }

  // The window is a ring: the slot is the running count modulo the window size, so once full, each
  // new observation overwrites the oldest. With a size of 20, observation 20 lands in slot 0.
  Observation& slot = observations_[static_cast<size_t>(num_observations_ % config_->observation_window_size)];
  slot.num_packets = partial_observation_.num_packets;
  slot.num_lost_packets = static_cast<int>(partial_observation_.lost_packets.size());
  slot.num_received_packets = slot.num_packets - slot.num_lost_packets;
  slot.sending_rate = sending_rate;
  slot.size = partial_observation_.size;
  slot.lost_size = DataSize::Zero();
  for (const auto& [sequence, size] : partial_observation_.lost_packets) slot.lost_size += size;
  // The id is the count before the increment, and the increment must precede the averages below:
  // the weights compute age as count - 1 - id, which would be -1 for this slot otherwise.
  slot.id = num_observations_;
  ++num_observations_;
  partial_observation_ = PartialObservation{};

  // The order matters, because the upper bound is derived from the average just stored.
  average_reported_loss_ratio_ = CalculateAverageReportedLossRatio();
  CalculateInstantUpperBound();
  return true;
}

// The choice between bytes and packets follows the same setting as AmountsOf, so the average and
// the likelihood use the same measure.
double LossBasedBweV2::CalculateAverageReportedLossRatio() const {
  return config_->use_byte_loss_rate ? CalculateAverageReportedByteLossRatio()
                                     : CalculateAverageReportedPacketLossRatio();
}

// Divides weighted losses by weighted packets, rather than averaging the slots' ratios, so a slot
// with more packets has more influence. Gives 0 while nothing has been observed.
double LossBasedBweV2::CalculateAverageReportedPacketLossRatio() const {
  double packets = 0.0;
  double lost = 0.0;
  for (const Observation& observation : observations_) {
    if (!observation.IsInitialized()) continue;
    const double weight = InstantWeight(observation);
    packets += weight * observation.num_packets;
    lost += weight * observation.num_lost_packets;
  }
  return packets > 0.0 ? lost / packets : 0.0;
}

// Weighted lost bytes over weighted bytes, with one refinement: the lossiest and the least lossy
// slot are left out when the lossiest one was not sent unusually fast. Heavy loss at an ordinary
// rate is then treated as an outlier, while heavy loss at a high rate still counts as a sign of
// overload.
double LossBasedBweV2::CalculateAverageReportedByteLossRatio() const {
  if (num_observations_ <= 0) return 0.0;
  DataSize total = DataSize::Zero();
  DataSize lost_total = DataSize::Zero();
  double max_ratio = 0.0;
  double min_ratio = 1.0;
  bool have_max = false;
  DataSize max_size = DataSize::Zero();
  DataSize max_lost = DataSize::Zero();
  DataRate max_rate = DataRate::Zero();
  DataSize min_size = DataSize::Zero();
  DataSize min_lost = DataSize::Zero();
  for (const Observation& observation : observations_) {
    if (!observation.IsInitialized()) continue;
    const double weight = InstantWeight(observation);
    const DataSize weighted_size = observation.size * weight;
    const DataSize weighted_lost = observation.lost_size * weight;
    total += weighted_size;
    lost_total += weighted_lost;
    // The ratio ranks slots by their own loss, so it uses the unweighted sizes. An empty slot
    // counts as having no loss, which avoids dividing by zero.
    const double ratio = observation.size.IsZero() ? 0.0 : observation.lost_size / observation.size;
    // With three observations or fewer no slot is singled out, have_max stays false and the full
    // sums are used.
    if (num_observations_ > 3) {
      // The comparison is strict and starts from zero, so a slot without loss cannot become the
      // lossiest one, and among equal ratios the first in the ring is kept.
      if (ratio > max_ratio) {
        max_ratio = ratio;
        have_max = true;
        max_size = weighted_size;
        max_lost = weighted_lost;
        max_rate = observation.sending_rate;
      }
      if (ratio < min_ratio) {
        min_ratio = ratio;
        min_size = weighted_size;
        min_lost = weighted_lost;
      }
    }
  }
  // Without a lossy slot there is no outlier to leave out.
  if (have_max && max_rate < GetMedianSendingRate() * config_->median_sending_rate_factor &&
      total != max_size + min_size) {
    // The condition above makes sure that something is left after removing the two slots, so the
    // divisor is not zero.
    return static_cast<double>((lost_total - max_lost - min_lost).bytes()) /
           static_cast<double>((total - max_size - min_size).bytes());
  }
  if (total.IsZero()) return 0.0;
  return static_cast<double>(lost_total.bytes()) / static_cast<double>(total.bytes());
}

// Supplies the reference rate for the outlier test. Zero and infinite rates are left out because
// they would shift the middle without describing real traffic. With no usable rate the result is
// zero, and then no slot can lie below it, so nothing is left out of the average.
DataRate LossBasedBweV2::GetMedianSendingRate() const {
  std::vector<DataRate> rates;
  for (const Observation& observation : observations_) {
    if (!observation.IsInitialized() || !observation.sending_rate.IsFinite() || observation.sending_rate.IsZero())
      continue;
    rates.push_back(observation.sending_rate);
  }
  if (rates.empty()) return DataRate::Zero();
  std::sort(rates.begin(), rates.end());
  // For an even count this is the upper of the two middle entries. Rates of 100, 200, 400 and 800
  // kbps give index 2, and the median is (200 + 400) / 2 = 300 kbps.
  const size_t middle = rates.size() / 2;
  if (rates.size() % 2 == 1) return rates[middle];
  return DataRate::BitsPerSec((rates[middle - 1].bps() + rates[middle].bps()) / 2);
}

// Limits inherent loss to what is plausible at a given bandwidth, with a ceiling that falls as
// bandwidth rises. For an offset of 0.05 and a balance of 100 kbps, 1000 kbps allows up to 0.15,
// while 100 kbps would give 1.05 and is cut to 1. High bandwidth therefore cannot be justified by
// blaming all loss on the link itself.
double LossBasedBweV2::GetFeasibleInherentLoss(double inherent_loss, DataRate bandwidth) const {
  double ceiling = 1.0;
  // Zero bandwidth cannot be divided by and simply leaves the ceiling at 1.
  if (!bandwidth.IsZero()) {
    ceiling = std::min(1.0, config_->inherent_loss_upper_bound_offset +
                                config_->inherent_loss_upper_bound_bandwidth_balance / bandwidth);
  }
  return std::min(std::max(inherent_loss, config_->inherent_loss_lower_bound), ceiling);
}

// Limits how far candidates may reach. The base is the maximum bitrate, or the current window's
// increase limit while loss is in control, and a bonus grows with the time since the last
// reduction. With 1000 kbps acknowledged, a max factor of 0.5 and 30 s passed out of a 60 s maxout
// time, the bonus is 1000 x 0.25 = 250 kbps.
DataRate LossBasedBweV2::GetCandidateBandwidthUpperBound() const {
  DataRate upper = max_bitrate_;
  if (IsInLossLimitedState() && bandwidth_limit_in_current_window_.IsFinite()) {
    upper = bandwidth_limit_in_current_window_;
  }
  if (!acknowledged_bitrate_ || config_->rampup_acceleration_max_factor <= 0.0) return upper;
  if (upper.IsPlusInfinity()) return upper;
  const TimeDelta maxout = config_->rampup_acceleration_maxout_time;
  TimeDelta since_reduction = last_send_time_most_recent_observation_ - last_time_estimate_reduced_;
  // If either time is unset the difference means nothing. It is taken as "reduced long ago", which
  // grants the full bonus.
  if (last_send_time_most_recent_observation_.IsInfinite() || last_time_estimate_reduced_.IsInfinite()) {
    since_reduction = TimeDelta::PlusInfinity();
  }
  // A reduction stamped later than the newest send time must not turn the bonus into a penalty.
  since_reduction = std::max(since_reduction, TimeDelta::Zero());
  const TimeDelta scaled = std::min(since_reduction, maxout) * config_->rampup_acceleration_max_factor;
  return upper + *acknowledged_bitrate_ * (scaled / maxout);
}

// Builds the set of bandwidths to try around the current estimate, each paired with a starting
// inherent loss. Nothing is removed as a duplicate; equal candidates only cost extra work in the
// search.
std::vector<LossBasedBweV2::ChannelParameters> LossBasedBweV2::GetCandidates(bool in_alr) const {
  const DataRate best = current_best_estimate_.loss_limited_bandwidth;
  std::vector<DataRate> bandwidths;
  // The three extra places are for the acknowledged rate, the delay based estimate and the instant
  // upper bound.
  bandwidths.reserve(config_->candidate_factors.size() + 3);
  for (double factor : config_->candidate_factors) bandwidths.push_back(best * factor);
  if (acknowledged_bitrate_ && config_->append_acknowledged_rate_candidate) {
    // Recent padding means the acknowledged rate was measured with extra traffic on the link, so
    // it is accepted even when in_alr is set and the config would otherwise rule it out.
    const bool padding_recent =
        config_->padding_duration > TimeDelta::Zero() &&
        last_padding_time_ + config_->padding_duration >= last_send_time_most_recent_observation_;
    if (!in_alr || !config_->not_use_acked_rate_in_alr || padding_recent) {
      bandwidths.push_back(*acknowledged_bitrate_ * config_->bandwidth_backoff_lower_bound_factor);
    }
  }
  // Offered only as a way up. A delay based estimate below the current one needs no candidate,
  // since UpdateBandwidthEstimate caps the result with it anyway.
  if (delay_based_estimate_.IsFinite() && config_->append_delay_based_estimate_candidate &&
      best < delay_based_estimate_) {
    bandwidths.push_back(delay_based_estimate_);
  }
  if (in_alr && config_->append_upper_bound_candidate_in_alr) {
    // Gives the search a lower value to fall back to; at or above the current estimate it would
    // add nothing.
    const DataRate upper = cached_instant_upper_bound_.value_or(max_bitrate_);
    if (upper < best) bandwidths.push_back(upper);
  }
  const DataRate upper_bound = GetCandidateBandwidthUpperBound();
  std::vector<ChannelParameters> candidates;
  candidates.reserve(bandwidths.size());
  for (DataRate bandwidth : bandwidths) {
    ChannelParameters candidate;
    // The cap is never lower than the current estimate, so a tight limit blocks growth without
    // forcing a decrease. With a current estimate of 1000 kbps and a limit of 900, a candidate of
    // 1020 becomes 1000 and one of 950 is untouched.
    candidate.loss_limited_bandwidth = std::min(bandwidth, std::max(upper_bound, best));
    // The ceiling depends on the bandwidth, so this must follow the capping above. The last fitted
    // loss is the starting point for the Newton steps.
    candidate.inherent_loss =
        GetFeasibleInherentLoss(current_best_estimate_.inherent_loss, candidate.loss_limited_bandwidth);
    candidates.push_back(candidate);
  }
  return candidates;
}

// Sums the first and second derivatives, by loss probability, of lost x log(p) + received x log(1
// - p) over the weighted observations. With 2 lost, 98 received and p = 0.01, the first is 200 -
// 99 = 101: more was lost than predicted, so the inherent loss should rise.
LossBasedBweV2::Derivatives LossBasedBweV2::GetDerivatives(const ChannelParameters& candidate) const {
  Derivatives derivatives;
  for (const Observation& observation : observations_) {
    if (!observation.IsInitialized()) continue;
    const double p =
        LossProbability(candidate.inherent_loss, candidate.loss_limited_bandwidth, observation.sending_rate);
    const double weight = LikelihoodWeight(observation);
    const SlotAmounts amounts = AmountsOf(observation, config_->use_byte_loss_rate);
    derivatives.first += weight * (amounts.lost / p - amounts.received / (1.0 - p));
    derivatives.second -= weight * (amounts.lost / (p * p) + amounts.received / ((1.0 - p) * (1.0 - p)));
  }
  // Each term subtracts a non-negative amount, so the sum can reach zero when there is nothing to
  // add up. A small negative value keeps the division in FindBestCandidate defined and its
  // direction uphill.
  if (derivatives.second >= 0.0) {
    GOOGCC_LOG(LS_ERROR) << "The second derivative is mathematically guaranteed to be negative but is "
                         << derivatives.second << ".";
    derivatives.second = -1.0e-6;
  }
  return derivatives;
}

// Scores how well a candidate explains the observed losses, plus a bias that prefers higher
// bandwidth while loss is low. Only the comparison between candidates matters, not the value
// itself.
double LossBasedBweV2::GetObjective(const ChannelParameters& candidate) const {
  double bias = 0.0;
  if (candidate.loss_limited_bandwidth.IsFinite()) {
    // Whole kilobits, halves rounded up.
    const int64_t whole_kbps = (candidate.loss_limited_bandwidth.bps() + 500) / 1000;
    const auto kbps = static_cast<double>(whole_kbps);
    // Positive while average loss is below the threshold, which rewards bandwidth, and negative
    // above it, which penalises it. Dividing by s keeps d / s between -1 and 1: a threshold of
    // 0.2, a loss of 0.1 and a smoothing factor of 0.1 give 0.1 / 0.2 = 0.5.
    const double d = config_->loss_threshold_of_high_bandwidth_preference - average_reported_loss_ratio_;
    const double s = config_->bandwidth_preference_smoothing_factor + std::abs(d);
    // The linear term separates large bandwidths, while the logarithmic one matters mostly at
    // small ones. Adding 1 inside the logarithm makes it zero at 0 kbps.
    bias = config_->higher_bandwidth_bias_factor * d / s * kbps +
           config_->higher_log_bandwidth_bias_factor * d / s * std::log(1.0 + kbps);
  }
  double objective = 0.0;
  for (const Observation& observation : observations_) {
    if (!observation.IsInitialized()) continue;
    const double p =
        LossProbability(candidate.inherent_loss, candidate.loss_limited_bandwidth, observation.sending_rate);
    const double weight = LikelihoodWeight(observation);
    const SlotAmounts amounts = AmountsOf(observation, config_->use_byte_loss_rate);
    // The bias is multiplied by the same weight and amount as the likelihood, so their balance
    // does not shift as the window fills or traffic grows.
    objective +=
        weight * (amounts.lost * std::log(p) + amounts.received * std::log(1.0 - p)) + bias * weight * amounts.total;
  }
  return objective;
}

// Fits the inherent loss of each candidate and returns the pair with the highest objective. It
// changes no state; the caller decides how much of the winner to accept.
LossBasedBweV2::ChannelParameters LossBasedBweV2::FindBestCandidate(bool in_alr) const {
  ChannelParameters best_candidate = current_best_estimate_;
  // Starts at the lowest finite value, so the first candidate with a finite score above it takes
  // over. Until then the current estimate stands.
  double objective_max = std::numeric_limits<double>::lowest();
  for (ChannelParameters candidate : GetCandidates(in_alr)) {
    // Without observations there is nothing to fit, and the derivatives would be only the forced
    // fallback value.
    if (num_observations_ > 0) {
      for (int i = 0; i < config_->newton_iterations; ++i) {
        const Derivatives derivatives = GetDerivatives(candidate);
        // One Newton step on the inherent loss, with the bandwidth held fixed. In the example at
        // GetDerivatives the second derivative is about -20,100, so a full step moves 0.01 to 0.01
        // + 101 / 20,100, about 0.015.
        candidate.inherent_loss -= config_->newton_step_size * derivatives.first / derivatives.second;
        // Clamped after every step, so the next derivatives are taken at an allowed loss rather
        // than at an overshoot.
        candidate.inherent_loss = GetFeasibleInherentLoss(candidate.inherent_loss, candidate.loss_limited_bandwidth);
      }
    }
    const double objective = GetObjective(candidate);
    // On an exact tie the higher bandwidth wins, which makes the outcome independent of candidate
    // order.
    if (objective > objective_max ||
        (objective == objective_max && candidate.loss_limited_bandwidth > best_candidate.loss_limited_bandwidth)) {
      objective_max = objective;
      best_candidate = candidate;
    }
  }
  return best_candidate;
}

// Publishes the bounded estimate and moves between the states. The branches are tried in order: a
// running hold, then growth, then no loss limit, and whatever remains is a decrease. The caller
// must have updated current_best_estimate_ first, because the increase limit at the end is
// computed from it.
void LossBasedBweV2::UpdateResult(DataRate bounded) {
  const Timestamp now = last_send_time_most_recent_observation_;
  // While a hold runs the state stays kDecreasing and the estimate may not exceed the rate at
  // which the hold began. Reaching the delay based estimate ends the hold early.
  if (loss_based_result_.state == LossBasedState::kDecreasing && now < last_hold_timestamp_ &&
      bounded < delay_based_estimate_) {
    // Lifts the hold rate to the instant lower bound, so that the hold does not publish less than
    // that bound.
    if (config_->lower_bound_by_acked_rate_factor > 0.0 && cached_instant_lower_bound_) {
      hold_rate_ = std::max(hold_rate_, *cached_instant_lower_bound_);
    }
    loss_based_result_.bandwidth_estimate = std::min(bounded, hold_rate_);
    return;
  }

  // False only for a padded increase that has stalled: the padding time has run out and the
  // estimate has not passed the rate last padded for. With a duration of 2 s, 1000 kbps recorded
  // at 10 s and still 1000 kbps at 13 s, it is false and the state falls through to kDecreasing.
  const bool may_stay_increasing =
      loss_based_result_.state != LossBasedState::kIncreaseUsingPadding || config_->padding_duration.IsZero() ||
      last_padding_time_ + config_->padding_duration >= now || last_padding_rate_ < bounded;
  // A strict rise counts only when loss was already the limit, and an unchanged value counts only
  // if the state was increasing, so a flat estimate does not by itself start an increase.
  const bool grows = (bounded > loss_based_result_.bandwidth_estimate && IsInLossLimitedState()) ||
                     (bounded == loss_based_result_.bandwidth_estimate && IsIncreasing());
  if (grows && may_stay_increasing && bounded < delay_based_estimate_ && bounded < max_bitrate_) {
    if (config_->padding_duration > TimeDelta::Zero()) {
      // The time is refreshed only when the rate passes its previous peak. Refreshing it on every
      // update would keep the stall test above from ever expiring.
      if (last_padding_rate_ < bounded) {
        last_padding_rate_ = bounded;
        last_padding_time_ = now;
      }
      loss_based_result_.state = LossBasedState::kIncreaseUsingPadding;
    } else {
      loss_based_result_.state = LossBasedState::kIncreasing;
    }
  } else if (bounded >= delay_based_estimate_ || bounded >= max_bitrate_) {
    // Loss is no longer what limits the rate, so the hold and padding history is dropped and the
    // next decrease starts again with the shortest hold.
    last_hold_timestamp_ = Timestamp::MinusInfinity();
    hold_duration_ = kInitHoldDuration;
    hold_rate_ = DataRate::PlusInfinity();
    last_padding_time_ = Timestamp::MinusInfinity();
    last_padding_rate_ = DataRate::MinusInfinity();
    loss_based_result_ = {bounded, LossBasedState::kDelayBasedEstimate};
    return;
  } else {
    // A hold starts only on entering kDecreasing, not on each further drop, and a factor of zero
    // turns holds off.
    if (loss_based_result_.state != LossBasedState::kDecreasing && config_->hold_duration_factor > 0.0) {
      GOOGCC_LOG(LS_INFO) << static_cast<const void*>(this) << " Switch to HOLD. Bounded BWE: " << bounded.kbps()
                          << ", duration: " << hold_duration_.ms()
                          << ", avg loss rate: " << average_reported_loss_ratio_;
      // The current duration is used before it is enlarged for next time. With a factor of 2,
      // successive holds last 300, 600 and 1200 ms, up to the 60 s limit, until the reset above.
      last_hold_timestamp_ = now + hold_duration_;
      hold_duration_ = std::min(hold_duration_ * config_->hold_duration_factor, kMaxHoldDuration);
      hold_rate_ = bounded;
    }
    // Forgets the padding peak, so the next increase opens a fresh padding period from whatever
    // rate it starts at.
    last_padding_time_ = Timestamp::MinusInfinity();
    last_padding_rate_ = DataRate::MinusInfinity();
    loss_based_result_.state = LossBasedState::kDecreasing;
  }

  loss_based_result_.bandwidth_estimate = bounded;
  // Opens a new increase window when none exists or the last one has run out. Until it expires,
  // UpdateBandwidthEstimate caps growth at this limit: 1000 kbps with a factor of 1.3 allows 1300
  // kbps. The 5 kbps floor lets a nearly zero estimate recover.
  if (recovering_after_loss_timestamp_.IsInfinite() ||
      (config_->delayed_increase_window.IsFinite() &&
       recovering_after_loss_timestamp_ + config_->delayed_increase_window < now)) {
    bandwidth_limit_in_current_window_ = std::max(
        DataRate::KilobitsPerSec(5), current_best_estimate_.loss_limited_bandwidth * config_->max_increase_factor);
    recovering_after_loss_timestamp_ = now;
  }
}

// Runs one full update from a batch of packet results. The published result changes only if the
// batch completes an observation and a starting bandwidth is known.
void LossBasedBweV2::UpdateBandwidthEstimate(const std::vector<PacketResult>& packet_results,
                                             DataRate delay_based_estimate, bool in_alr) {
  // Stored before the early returns, because GetLossBasedResult falls back on it even while the
  // estimator is disabled or not ready.
  delay_based_estimate_ = delay_based_estimate;
  if (!IsEnabled()) {
    GOOGCC_LOG(LS_WARNING) << "The estimator must be enabled before it can be used.";
    return;
  }
  if (packet_results.empty()) {
    GOOGCC_LOG(LS_VERBOSE) << "The estimate cannot be updated without any loss statistics.";
    return;
  }
  if (!PushBackObservation(packet_results)) return;

  // The first finite delay based estimate seeds the search. Until one arrives, observations still
  // accumulate but no candidates can be formed.
  if (!current_best_estimate_.loss_limited_bandwidth.IsFinite()) {
    if (!delay_based_estimate.IsFinite()) {
      GOOGCC_LOG(LS_WARNING) << "The delay based estimate must be finite: " << ToString(delay_based_estimate);
      return;
    }
    current_best_estimate_.loss_limited_bandwidth = delay_based_estimate;
    loss_based_result_ = {delay_based_estimate, LossBasedState::kDelayBasedEstimate};
  }

  ChannelParameters best_candidate = FindBestCandidate(in_alr);

  // The winner is recorded before any guard changes it, and the previous bandwidth is saved
  // because current_best_estimate_ is overwritten further down.
  winning_candidate_inherent_loss_ = best_candidate.inherent_loss;
  winning_candidate_bandwidth_ = best_candidate.loss_limited_bandwidth;
  previous_best_bandwidth_ = current_best_estimate_.loss_limited_bandwidth;
  loss_guard_applied_ = false;
  // Judged on the winner itself, before the guards and caps. It restarts the time-based bonus in
  // GetCandidateBandwidthUpperBound.
  if (best_candidate.loss_limited_bandwidth < previous_best_bandwidth_) {
    last_time_estimate_reduced_ = last_send_time_most_recent_observation_;
  }
  // When the fitted inherent loss is below the average loss, the link itself does not account for
  // all of it and the rest points to overload. Raising the bandwidth would then add loss, so the
  // previous value is kept; decreases pass through.
  if (config_->not_increase_if_inherent_loss_less_than_average_loss &&
      best_candidate.inherent_loss < average_reported_loss_ratio_ &&
      best_candidate.loss_limited_bandwidth > previous_best_bandwidth_) {
    best_candidate.loss_limited_bandwidth = previous_best_bandwidth_;
    loss_guard_applied_ = true;
  }
  bandwidth_after_loss_guard_ = best_candidate.loss_limited_bandwidth;

  if (IsInLossLimitedState()) {
    // Applies the increase limit that UpdateResult set, for as long as its window is still open.
    if (recovering_after_loss_timestamp_.IsFinite() &&
        last_send_time_most_recent_observation_ < recovering_after_loss_timestamp_ + config_->delayed_increase_window &&
        bandwidth_limit_in_current_window_ < best_candidate.loss_limited_bandwidth) {
      best_candidate.loss_limited_bandwidth = bandwidth_limit_in_current_window_;
    }
    // An unchanged estimate counts as rising while the state is increasing, matching the growth
    // test in UpdateResult.
    const bool rising = best_candidate.loss_limited_bandwidth > previous_best_bandwidth_ ||
                        (best_candidate.loss_limited_bandwidth == previous_best_bandwidth_ && IsIncreasing());
    if (rising && acknowledged_bitrate_ && acknowledged_bitrate_->IsFinite()) {
      double factor = config_->bandwidth_rampup_upper_bound_factor;
      // The hold rate is finite only after a hold has begun and until the state is reset. While
      // the acknowledged rate is still near it, the separate in-hold factor applies: with a hold
      // rate of 1000 kbps and a threshold of 1.3, that means below 1300 kbps.
      if (hold_rate_.IsFinite() && *acknowledged_bitrate_ < hold_rate_ * config_->bandwidth_rampup_hold_threshold) {
        factor = config_->bandwidth_rampup_upper_bound_factor_in_hold;
      }
      // Caps growth by what the link has been seen to deliver, but never turns it into a decrease.
      // With 800 kbps acknowledged, a factor of 1.2 and a previous 1000 kbps, a winner of 1100 is
      // cut to 960 and then raised back to 1000.
      best_candidate.loss_limited_bandwidth = std::max(
          std::min(best_candidate.loss_limited_bandwidth, *acknowledged_bitrate_ * factor), previous_best_bandwidth_);
      // A hold would otherwise pin the estimate for good once the cap bites.
      if (loss_based_result_.state == LossBasedState::kDecreasing &&
          best_candidate.loss_limited_bandwidth == previous_best_bandwidth_ &&
          best_candidate.loss_limited_bandwidth.IsFinite()) {
        // One bit per second turns an unchanged value into a rise, which the strict comparison in
        // UpdateResult needs to leave kDecreasing once the hold time has passed.
        best_candidate.loss_limited_bandwidth += DataRate::BitsPerSec(1);
      }
    }
  }

  DataRate bounded =
      std::min(best_candidate.loss_limited_bandwidth, cached_instant_upper_bound_.value_or(max_bitrate_));
  if (delay_based_estimate_.IsFinite()) bounded = std::min(bounded, delay_based_estimate_);
  // Applied last, so the lower bound wins when it conflicts with the upper bound or the delay
  // based estimate.
  bounded = std::max(cached_instant_lower_bound_.value_or(DataRate::Zero()), bounded);

  // With this option the model continues from the bounded value, and its inherent loss is fitted
  // again from zero. Otherwise it keeps its own candidate, and only the published result is
  // bounded.
  if (config_->bound_best_candidate && bounded < best_candidate.loss_limited_bandwidth) {
    current_best_estimate_ = {0.0, bounded};
  } else {
    current_best_estimate_ = best_candidate;
    // Keeps the stored estimate from falling below the lower bound, so the next round of
    // candidates is scaled from a value at least that high.
    if (config_->lower_bound_by_acked_rate_factor > 0.0 && cached_instant_lower_bound_) {
      current_best_estimate_.loss_limited_bandwidth =
          std::max(current_best_estimate_.loss_limited_bandwidth, *cached_instant_lower_bound_);
    }
  }

  UpdateResult(bounded);
}

// Tells whether a probed rate agrees with the loss picture: the estimator is ready, average loss
// is within the offset at which the instant bound starts to bite, and the rate fits under that
// bound. It only answers the question; adopting the rate is left to the caller.
bool LossBasedBweV2::CanAdoptProbe(DataRate rate) const {
  return IsReady() && rate.IsFinite() && rate > DataRate::Zero() &&
         average_reported_loss_ratio_ <= config_->instant_upper_bound_loss_offset &&
         cached_instant_upper_bound_.value_or(max_bitrate_) >= rate;
}

}  // namespace webrtc
