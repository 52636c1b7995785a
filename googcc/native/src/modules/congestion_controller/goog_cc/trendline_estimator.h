// Delay-trend overuse detector. It accumulates the one-way delay change of
// each group (arrival delta minus send delta), smooths it, fits the slope
// over a window of groups and compares the scaled slope with an adaptive
// threshold:
//   above the threshold for long enough (10 ms of send time and two deltas)
//   while still rising -> overusing; below minus the threshold -> underusing;
//   otherwise normal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "googcc/native/src/api/transport/bandwidth_usage.h"

namespace webrtc {

class FieldTrialsView;
class NetworkStatePredictor;
class StructParametersParser;

struct TrendlineEstimatorSettings {
  static constexpr std::string_view kKey = "WebRTC-Bwe-TrendlineEstimatorSettings";
  static constexpr unsigned kDefaultTrendlineWindowSize = 20;

  TrendlineEstimatorSettings() = default;
  explicit TrendlineEstimatorSettings(const FieldTrialsView& key_value_config);

  // Sort the window by arrival time (for reordered feedback).
  bool enable_sort = false;
  // Cap the trend by the slope between the early and late minimum delays.
  bool enable_cap = false;
  unsigned beginning_packets = 7;
  unsigned end_packets = 7;
  double cap_uncertainty = 0.0;
  // Number of deltas the slope is fitted over.
  unsigned window_size = kDefaultTrendlineWindowSize;

  std::unique_ptr<StructParametersParser> Parser();
};

class TrendlineEstimator {
 public:
  TrendlineEstimator(const FieldTrialsView& key_value_config, NetworkStatePredictor* network_state_predictor);
  ~TrendlineEstimator();
  TrendlineEstimator(const TrendlineEstimator&) = delete;
  TrendlineEstimator& operator=(const TrendlineEstimator&) = delete;

  // One packet (or group) of feedback; only a packet with computed deltas
  // changes the trend.
  void Update(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms, int64_t arrival_time_ms,
              size_t packet_size, bool calculated_deltas);

  BandwidthUsage State() const;

  double threshold_for_test() const { return threshold_; }
  double modified_trend_for_test() const { return prev_modified_trend_; }
  double trend_for_test() const { return prev_trend_; }

  struct PacketTiming {
    double arrival_time_ms;
    double smoothed_delay_ms;
    double raw_delay_ms;
  };

 private:
  void UpdateTrendline(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms, int64_t arrival_time_ms,
                       size_t packet_size);
  void Detect(double trend, double ts_delta, int64_t now_ms);
  void UpdateThreshold(double modified_trend, int64_t now_ms);

  const TrendlineEstimatorSettings settings_;
  const double smoothing_coef_ = 0.9;
  const double threshold_gain_ = 4.0;
  int num_of_deltas_ = 0;
  int64_t first_arrival_time_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<PacketTiming> delay_hist_;

  const double k_up_ = 0.0087;
  const double k_down_ = 0.039;
  const double overusing_time_threshold_ = 10;
  double threshold_ = 12.5;
  double prev_modified_trend_;
  int64_t last_update_ms_ = -1;
  double prev_trend_ = 0.0;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = BandwidthUsage::kBwNormal;
  BandwidthUsage hypothesis_predicted_ = BandwidthUsage::kBwNormal;
  NetworkStatePredictor* network_state_predictor_;
};

}  // namespace webrtc
