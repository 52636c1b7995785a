// Settings of an application-limited-region (ALR) experiment: pacing factor,
// pacer queue length and the ALR detector's budget thresholds. The
// screen-share experiment has a built-in default, so it always yields
// settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace webrtc {

class FieldTrialsView;

struct AlrExperimentSettings {
  static constexpr std::string_view kScreenshareProbingBweExperimentName = "WebRTC-ProbingScreenshareBwe";
  static constexpr std::string_view kStrictPacingAndProbingExperimentName = "WebRTC-StrictPacingAndProbing";
  static constexpr std::string_view kDefaultProbingScreenshareBweSettings = "1.0,2875,80,40,-60,3";

  // The experiment's settings: "pacing factor,queue ms,usage %,start %,end %,group".
  static std::optional<AlrExperimentSettings> CreateFromFieldTrial(const FieldTrialsView& field_trials,
                                                                   std::string_view experiment_name);
  // True unless both ALR experiments are set.
  static bool MaxOneFieldTrialEnabled(const FieldTrialsView& field_trials);

  float pacing_factor = 0;
  int64_t max_pacer_queue_length = 0;  // milliseconds
  int alr_bandwidth_usage_percent = 0;
  int alr_start_budget_level_percent = 0;
  int alr_end_budget_level_percent = 0;
  // Experiment group, for reporting only.
  int group_id = 0;
};

}  // namespace webrtc
