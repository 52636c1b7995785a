// Application-limited-region detector: a budget filled at a fraction of the
// estimated rate and drained by what is really sent. When the budget stays
// mostly unspent the sender is limited by the application, not the network,
// and the estimators must not read its low send rate as the link's.
#pragma once

#include <cstdint>
#include <optional>

#include "googcc/native/src/api/environment/environment.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/extra/modules/pacing/interval_budget.h"

namespace webrtc {

class FieldTrialsView;

struct AlrDetectorConfig {
  static constexpr char kKey[] = "WebRTC-AlrDetectorParameters";

  // Share of the estimated rate the budget is filled at.
  double bandwidth_usage_ratio = 0.65;
  // ALR starts when the budget is fuller than this, ends below the stop ratio.
  double start_budget_level_ratio = 0.80;
  double stop_budget_level_ratio = 0.50;

  static AlrDetectorConfig FromFieldTrials(const FieldTrialsView& field_trials);
};

class AlrDetector {
 public:
  explicit AlrDetector(const Environment& env);
  AlrDetector(const Environment& env, AlrDetectorConfig config);

  void OnBytesSent(int64_t bytes_sent, Timestamp send_time);
  void SetEstimatedBitrate(DataRate bitrate);
  // Present while an application-limited region is in progress.
  std::optional<Timestamp> GetApplicationLimitedRegionStartTime() const { return alr_started_time_; }

  const AlrDetectorConfig& config() const { return config_; }
  const IntervalBudget& budget() const { return alr_budget_; }

 private:
  Environment env_;
  AlrDetectorConfig config_;
  std::optional<Timestamp> last_send_time_;
  IntervalBudget alr_budget_;
  std::optional<Timestamp> alr_started_time_;
};

}  // namespace webrtc
