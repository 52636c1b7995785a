/*
 * Turns a series of sent-byte counts into an on/off state with a start time. SetEstimatedBitrate
 * sets how fast the budget refills, and OnBytesSent charges and refills it, then compares its fill
 * ratio with two thresholds. The budget is built with a rate of 0, so an estimate has to arrive
 * before its ratio can mean much. Each change of state is logged as an event.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/alr_detector.h"

#include <cmath>
#include <memory>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/src/rtc_base/clock.h"
#include "googcc/native/src/rtc_base/experiments/alr_experiment.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"

namespace webrtc {

AlrDetectorConfig AlrDetectorConfig::FromFieldTrials(const FieldTrialsView& field_trials) {
  const FieldTrialsView& key_value_config = field_trials;
  // The two experiments are alternatives, so having both enabled fails here instead of letting the
  // lookup order below pick one.
  GOOGCC_CHECK(AlrExperimentSettings::MaxOneFieldTrialEnabled(key_value_config));
  AlrDetectorConfig config;
  std::optional<AlrExperimentSettings> experiment = AlrExperimentSettings::CreateFromFieldTrial(
      field_trials, AlrExperimentSettings::kScreenshareProbingBweExperimentName);
  if (!experiment) {
    experiment = AlrExperimentSettings::CreateFromFieldTrial(
        field_trials, AlrExperimentSettings::kStrictPacingAndProbingExperimentName);
  }
  // Experiment levels are whole percentages: 80 becomes 0.80, and a stop level of -60 becomes
  // -0.60.
  if (experiment) {
    config.bandwidth_usage_ratio = experiment->alr_bandwidth_usage_percent / 100.0;
    config.start_budget_level_ratio = experiment->alr_start_budget_level_percent / 100.0;
    config.stop_budget_level_ratio = experiment->alr_end_budget_level_percent / 100.0;
  }
  // The values gathered so far serve as parser defaults, so a key absent from the trial string
  // keeps them. With "bw_usage:0.5,start:0.3" the stop ratio is unchanged.
  FieldTrialParameter<double> bw_usage("bw_usage", config.bandwidth_usage_ratio);
  FieldTrialParameter<double> start("start", config.start_budget_level_ratio);
  FieldTrialParameter<double> stop("stop", config.stop_budget_level_ratio);
  ParseFieldTrial({&bw_usage, &start, &stop}, field_trials.Lookup(kKey));
  config.bandwidth_usage_ratio = bw_usage;
  config.start_budget_level_ratio = start;
  config.stop_budget_level_ratio = stop;
  return config;
}

AlrDetector::AlrDetector(const Environment& env)
    : AlrDetector(env, AlrDetectorConfig::FromFieldTrials(env.field_trials())) {}

AlrDetector::AlrDetector(const Environment& env, AlrDetectorConfig config)
    : env_(env), config_(config), alr_budget_(0, /*can_build_up_underuse=*/true) {}

void AlrDetector::OnBytesSent(int64_t bytes_sent, Timestamp send_time) {
  if (!last_send_time_) {
    last_send_time_ = send_time;
    // The first packet only starts the clock.
    return;
  }
  const int64_t delta_time_ms = (send_time - *last_send_time_).ms();
  last_send_time_ = send_time;

  // Charging comes before refilling, so a full budget that spends as much as it earns ends full;
  // the other way round the refill would be lost at the cap.
  alr_budget_.UseBudget(bytes_sent);
  alr_budget_.IncreaseBudget(delta_time_ms);
  bool state_changed = false;
  // The gap between the thresholds gives hysteresis: with start 0.40 and stop -0.60, a ratio of
  // 0.1 leaves the state as it is.
  if (alr_budget_.budget_ratio() > config_.start_budget_level_ratio && !alr_started_time_) {
    // The start is read from the environment's clock, not from send_time, so it need not share the
    // time base of the packets.
    alr_started_time_ = env_.clock().CurrentTime();
    state_changed = true;
  } else if (alr_budget_.budget_ratio() < config_.stop_budget_level_ratio && alr_started_time_) {
    state_changed = true;
    alr_started_time_.reset();
  }
  if (state_changed) env_.event_log().Log(std::make_unique<RtcEventAlrState>(alr_started_time_.has_value()));
}

void AlrDetector::SetEstimatedBitrate(DataRate bitrate) {
  // An estimate of 1000 kbps at a ratio of 0.80 fills the budget at 800 kbps, rounded to a whole
  // number because the budget takes an int.
  const double target_rate_kbps = bitrate.bps<double>() * config_.bandwidth_usage_ratio / 1000.0;
  alr_budget_.set_target_rate_kbps(static_cast<int>(std::lround(target_rate_kbps)));
}

}  // namespace webrtc
