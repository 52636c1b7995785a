// Field-trial strings and parameter values through every reader: nothing may
// crash, and a refused value must leave the parameter at its default.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/robust_throughput_estimator_settings.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/trendline_estimator.h"
#include "googcc/native/src/modules/remote_bitrate_estimator/aimd_rate_control.h"
#include "googcc/native/src/rtc_base/experiments/alr_experiment.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_list.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_units.h"
#include "googcc/native/src/rtc_base/experiments/rate_control_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a parameter list.
  webrtc::FieldTrialFlag flag("Enabled");
  webrtc::FieldTrialParameter<double> factor("factor", 0.5);
  webrtc::FieldTrialConstrained<int> bounded("bounded", 5, 1, 10);
  webrtc::FieldTrialOptional<webrtc::DataSize> packet_size("size");
  webrtc::FieldTrialParameter<webrtc::DataRate> rate("rate", webrtc::DataRate::KilobitsPerSec(300));
  webrtc::FieldTrialParameter<webrtc::TimeDelta> time("time", webrtc::TimeDelta::Millis(15));
  webrtc::FieldTrialList<double> list("list");
  webrtc::FieldTrialParameter<std::string> keyless("", "");
  webrtc::ParseFieldTrial({&flag, &factor, &bounded, &packet_size, &rate, &time, &list, &keyless}, text);
  if (bounded.Get() < 1 || bounded.Get() > 10) std::abort();

  // As a whole trial string, and its trials read by the settings readers.
  auto trials = webrtc::FieldTrials::Create(text);
  if (trials) {
    const webrtc::FieldTrialsView& view = **trials;
    webrtc::RateControlSettings rate_control(view);
    webrtc::AlrExperimentSettings::CreateFromFieldTrial(view, "WebRTC-ProbingScreenshareBwe");
    webrtc::AlrExperimentSettings::CreateFromFieldTrial(view, "WebRTC-StrictPacingAndProbing");
    const webrtc::RobustThroughputEstimatorSettings robust(view);
    if (robust.window_packets < 10 || robust.window_packets > 1000 || robust.required_packets > robust.window_packets)
      std::abort();
    const webrtc::TrendlineEstimatorSettings trendline(view);
    if (trendline.window_size < 10 || trendline.window_size > 200) std::abort();
    webrtc::AimdRateControl aimd(view, true);
    if (!(aimd.beta() > 0 && aimd.beta() < 1)) std::abort();
  }
  return 0;
}
