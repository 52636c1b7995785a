/*
 * Turns the text of an ALR field trial into six typed settings, or into nothing when the trial is
 * unset or malformed. The text is looked up by experiment name, stripped of a trailing suffix,
 * replaced by the built-in default if the screen-share experiment has nothing left, and then
 * scanned as one record.
 */
#include "googcc/native/src/rtc_base/experiments/alr_experiment.h"

#include <cstdio>
#include <string>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
constexpr std::string_view kDogfoodSuffix = "_Dogfood";
}  // namespace

// Presence alone counts: a value such as "x", which CreateFromFieldTrial would refuse, still makes
// its experiment enabled here.
bool AlrExperimentSettings::MaxOneFieldTrialEnabled(const FieldTrialsView& field_trials) {
  return field_trials.Lookup(kStrictPacingAndProbingExperimentName).empty() ||
         field_trials.Lookup(kScreenshareProbingBweExperimentName).empty();
}

std::optional<AlrExperimentSettings> AlrExperimentSettings::CreateFromFieldTrial(const FieldTrialsView& field_trials,
                                                                                 std::string_view experiment_name) {
  std::string group = field_trials.Lookup(experiment_name);
  // This precedes the empty check, so a group made of the suffix alone is handled as unset.
  if (group.ends_with(kDogfoodSuffix)) group.resize(group.size() - kDogfoodSuffix.size());
  if (group.empty()) {
    if (experiment_name != kScreenshareProbingBweExperimentName) return std::nullopt;
    group = std::string(kDefaultProbingScreenshareBweSettings);
  }

  AlrExperimentSettings settings;
  // "%lld" needs a long long, which int64_t is not on every platform, hence the separate local.
  long long queue_length = 0;
  // Five numbers make sscanf return 5, and the partly filled settings are dropped. A malformed
  // screen-share value does not fall back to the default.
  if (std::sscanf(group.c_str(), "%f,%lld,%d,%d,%d,%d", &settings.pacing_factor, &queue_length,
                  &settings.alr_bandwidth_usage_percent, &settings.alr_start_budget_level_percent,
                  &settings.alr_end_budget_level_percent, &settings.group_id) != 6) {
    GOOGCC_LOG(LS_INFO) << "Failed to parse ALR experiment: " << experiment_name;
    return std::nullopt;
  }
  settings.max_pacer_queue_length = queue_length;
  GOOGCC_LOG(LS_INFO) << "Using ALR experiment settings: pacing factor: " << settings.pacing_factor
                      << ", max pacer queue length: " << settings.max_pacer_queue_length
                      << ", ALR bandwidth usage percent: " << settings.alr_bandwidth_usage_percent
                      << ", ALR start budget level percent: " << settings.alr_start_budget_level_percent
                      << ", ALR end budget level percent: " << settings.alr_end_budget_level_percent
                      << ", ALR experiment group ID: " << settings.group_id;
  return settings;
}

}  // namespace webrtc
