/*
 * Turns delay differences between packet groups into an overusing, normal or underusing verdict.
 * For each update with computed deltas, UpdateTrendline extends the smoothed delay history and
 * fits a slope, Detect scales that slope and judges it, and UpdateThreshold then adapts the
 * threshold. Because the threshold moves last, a sample is judged against the value left by
 * earlier samples. The settings are validated once, in their constructor, and the fitting code
 * relies on that when it indexes the window. An optional predictor can replace the reported
 * verdict but does not feed back into the detector's own state.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/trendline_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/network_state_predictor.h"
#include "googcc/native/src/rtc_base/experiments/struct_parameters_parser.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr std::string_view kBweWindowSizeInPacketsExperiment = "WebRTC-BweWindowSizeInPackets";
// Saturating keeps the counter from overflowing in a long session. It changes no result, since
// Detect does not distinguish counts above kMinNumDeltas.
constexpr int kDeltaCounterMax = 1000;
constexpr int kMinNumDeltas = 60;
constexpr double kMaxAdaptOffsetMs = 15.0;
constexpr int64_t kMaxTimeDeltaMs = 100;

unsigned ReadTrendlineWindowSize(const FieldTrialsView& key_value_config) {
  const std::string experiment = key_value_config.Lookup(kBweWindowSizeInPacketsExperiment);
  size_t window_size = 0;
  // sscanf stops after the number, so trailing text is ignored: "Enabled-50abc" still yields 50.
  if (std::sscanf(experiment.c_str(), "Enabled-%zu", &window_size) == 1) {
    // A value too large for unsigned becomes 0 instead of being cast, because a wrapped value
    // could land inside the accepted range of 10 to 200.
    if (window_size > 1) {
      // Larger values than any sane window fail the range check later.
      return window_size > std::numeric_limits<unsigned>::max() ? 0 : static_cast<unsigned>(window_size);
    }
    GOOGCC_LOG(LS_WARNING) << "Window size must be greater than 1.";
  }
  // A parsed value of 0 or 1 also falls through to here, so it logs both warnings.
  GOOGCC_LOG(LS_WARNING) << "Failed to parse parameters for BweWindowSizeInPackets experiment from field trial "
                            "string. Using default.";
  return TrendlineEstimatorSettings::kDefaultTrendlineWindowSize;
}

// Least-squares slope of smoothed delay over arrival time; absent when all
// arrival times are equal.
std::optional<double> LinearFitSlope(const std::deque<TrendlineEstimator::PacketTiming>& packets) {
  double sum_x = 0;
  double sum_y = 0;
  for (const auto& packet : packets) {
    sum_x += packet.arrival_time_ms;
    sum_y += packet.smoothed_delay_ms;
  }
  // The caller passes a full window of at least 10 points, so the size is not zero. For points (0,
  // 0), (10, 1) and (20, 2) the averages are 10 and 1, the numerator is 20 and the denominator
  // 200, giving a slope of 0.1 ms of delay per ms.
  const double x_avg = sum_x / static_cast<double>(packets.size());
  const double y_avg = sum_y / static_cast<double>(packets.size());
  double numerator = 0;
  double denominator = 0;
  for (const auto& packet : packets) {
    const double x = packet.arrival_time_ms;
    const double y = packet.smoothed_delay_ms;
    numerator += (x - x_avg) * (y - y_avg);
    denominator += (x - x_avg) * (x - x_avg);
  }
  if (denominator == 0) return std::nullopt;
  return numerator / denominator;
}

// Slope between the lowest raw delay among the first and among the last
// packets of the window: an upper bound for a trend that is plausible.
std::optional<double> ComputeSlopeCap(const std::deque<TrendlineEstimator::PacketTiming>& packets,
                                      const TrendlineEstimatorSettings& settings) {
  // Indexing is in range because the settings constructor turns the cap off unless both counts are
  // at least 1 and fit in the window together.
  TrendlineEstimator::PacketTiming early = packets[0];
  for (size_t i = 1; i < settings.beginning_packets; ++i) {
    if (packets[i].raw_delay_ms < early.raw_delay_ms) early = packets[i];
  }
  const size_t late_start = packets.size() - settings.end_packets;
  TrendlineEstimator::PacketTiming late = packets[late_start];
  for (size_t i = late_start + 1; i < packets.size(); ++i) {
    if (packets[i].raw_delay_ms < late.raw_delay_ms) late = packets[i];
  }
  // Also covers an unsorted window where the late minimum arrived before the early one. With
  // minima of 2 ms at time 10 and 5 ms at time 110, the cap is 3 / 100 = 0.03 plus the
  // uncertainty.
  if (late.arrival_time_ms - early.arrival_time_ms < 1) return std::nullopt;
  return (late.raw_delay_ms - early.raw_delay_ms) / (late.arrival_time_ms - early.arrival_time_ms) +
         settings.cap_uncertainty;
}

}  // namespace

// The keys are bound to the addresses of this object's fields, so the parser must not be used
// after the object is gone.
std::unique_ptr<StructParametersParser> TrendlineEstimatorSettings::Parser() {
  return StructParametersParser::Create("sort", &enable_sort,                     //
                                        "cap", &enable_cap,                       //
                                        "beginning_packets", &beginning_packets,  //
                                        "end_packets", &end_packets,              //
                                        "cap_uncertainty", &cap_uncertainty,      //
                                        "window_size", &window_size);
}

TrendlineEstimatorSettings::TrendlineEstimatorSettings(const FieldTrialsView& key_value_config) {
  if (key_value_config.IsEnabled(kBweWindowSizeInPacketsExperiment)) {
    window_size = ReadTrendlineWindowSize(key_value_config);
  }
  // Runs after the window size trial, so a window_size given under this key wins. The range check
  // below then applies to whichever value is left.
  Parser()->Parse(key_value_config.Lookup(kKey));
  if (window_size < 10 || 200 < window_size) {
    GOOGCC_LOG(LS_WARNING) << "Window size must be between 10 and 200 packets";
    window_size = kDefaultTrendlineWindowSize;
  }
  // Must follow the window size check, since both counts are compared with the final window size.
  if (enable_cap) {
    bool invalid = false;
    // The sum is unsigned and can wrap: 4294967295 + 2 gives 1 and passes this test. The separate
    // comparisons with window_size in the next branch catch that case.
    if (beginning_packets + end_packets > window_size) {
      GOOGCC_LOG(LS_WARNING) << "Size of beginning plus end can't exceed the window size";
      invalid = true;
    } else if (beginning_packets < 1 || end_packets < 1 || beginning_packets > window_size ||
               end_packets > window_size) {
      GOOGCC_LOG(LS_WARNING) << "Size of beginning and end must be between 1 and " << window_size;
      invalid = true;
    }
    if (invalid) {
      enable_cap = false;
      beginning_packets = end_packets = 0;
      cap_uncertainty = 0.0;
    }
  }
  // An uncertainty out of range is reset to 0 but leaves the cap enabled, unlike invalid packet
  // counts.
  if (cap_uncertainty < 0.0 || 0.025 < cap_uncertainty) {
    GOOGCC_LOG(LS_WARNING) << "Cap uncertainty must be between 0 and 0.025";
    cap_uncertainty = 0.0;
  }
}

// prev_modified_trend_ stays NaN until Detect has seen two deltas. The predictor is held as a raw
// pointer, may be null and must outlive the estimator.
TrendlineEstimator::TrendlineEstimator(const FieldTrialsView& key_value_config,
                                       NetworkStatePredictor* network_state_predictor)
    : settings_(key_value_config),
      prev_modified_trend_(std::numeric_limits<double>::quiet_NaN()),
      network_state_predictor_(network_state_predictor) {
  if (LogMessage::IsEnabled(LS_INFO)) {
    // Parser() is not const while settings_ is, so encoding needs a copy.
    TrendlineEstimatorSettings copy = settings_;
    GOOGCC_LOG(LS_INFO) << "Using Trendline filter for delay change estimation with settings "
                        << copy.Parser()->Encode() << " and " << (network_state_predictor_ ? "injected" : "no")
                        << " network state predictor";
  }
}

TrendlineEstimator::~TrendlineEstimator() = default;

void TrendlineEstimator::UpdateTrendline(double recv_delta_ms, double send_delta_ms, int64_t /*send_time_ms*/,
                                         int64_t arrival_time_ms, size_t /*packet_size*/) {
  // Positive when a group arrives later than its send spacing implies: sent 20 ms apart and
  // received 24 ms apart gives +4.
  const double delta_ms = recv_delta_ms - send_delta_ms;
  ++num_of_deltas_;
  num_of_deltas_ = std::min(num_of_deltas_, kDeltaCounterMax);
  if (first_arrival_time_ms_ == -1) first_arrival_time_ms_ = arrival_time_ms;

  accumulated_delay_ += delta_ms;
  // With a coefficient of 0.9, an accumulated delay that jumps from 0 to 10 and stays there gives
  // smoothed values of 1, then 1.9.
  smoothed_delay_ = smoothing_coef_ * smoothed_delay_ + (1 - smoothing_coef_) * accumulated_delay_;

  delay_hist_.push_back(
      PacketTiming{static_cast<double>(arrival_time_ms - first_arrival_time_ms_), smoothed_delay_, accumulated_delay_});
  if (settings_.enable_sort) {
    // The older points are already in order, so moving the new one back until it fits is enough.
    // The strict comparison keeps points with equal arrival times in the order they came.
    for (size_t i = delay_hist_.size() - 1;
         i > 0 && delay_hist_[i].arrival_time_ms < delay_hist_[i - 1].arrival_time_ms; --i) {
      std::swap(delay_hist_[i], delay_hist_[i - 1]);
    }
  }
  // Done after sorting, so the point with the earliest arrival leaves, which can be the one just
  // added.
  if (delay_hist_.size() > settings_.window_size) delay_hist_.pop_front();

  // Used as is until the window is full, and again when all arrival times are equal and no slope
  // exists.
  double trend = prev_trend_;
  if (delay_hist_.size() == settings_.window_size) {
    // A positive slope means the queue is growing: delay rises with time.
    trend = LinearFitSlope(delay_hist_).value_or(trend);
    if (settings_.enable_cap) {
      const std::optional<double> cap = ComputeSlopeCap(delay_hist_, settings_);
      // Negative trends are left alone, but a negative cap can turn a rising trend into a falling
      // one.
      if (trend >= 0 && cap.has_value() && trend > *cap) trend = *cap;
    }
  }
  Detect(trend, send_delta_ms, arrival_time_ms);
}

void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms,
                                int64_t arrival_time_ms, size_t packet_size, bool calculated_deltas) {
  if (calculated_deltas) {
    UpdateTrendline(recv_delta_ms, send_delta_ms, send_time_ms, arrival_time_ms, packet_size);
  }
  // The predictor runs even without computed deltas; it then gets the verdict of the last update
  // that had them.
  if (network_state_predictor_ != nullptr) {
    hypothesis_predicted_ = network_state_predictor_->Update(send_time_ms, arrival_time_ms, hypothesis_);
  }
}

BandwidthUsage TrendlineEstimator::State() const {
  return network_state_predictor_ != nullptr ? hypothesis_predicted_ : hypothesis_;
}

void TrendlineEstimator::Detect(double trend, double ts_delta, int64_t now_ms) {
  // Returns before the threshold is touched, so adaptation time starts with the second delta.
  if (num_of_deltas_ < 2) {
    hypothesis_ = BandwidthUsage::kBwNormal;
    return;
  }
  // The same slope weighs more as deltas accumulate: the factor is 20 * 4 = 80 at 20 deltas and
  // stays at 240 from 60 on.
  const double modified_trend = std::min(num_of_deltas_, kMinNumDeltas) * trend * threshold_gain_;
  prev_modified_trend_ = modified_trend;
  if (modified_trend > threshold_) {
    if (time_over_using_ == -1) {
      // Assume the overuse started halfway between the last two groups.
      time_over_using_ = ts_delta / 2;
    } else {
      time_over_using_ += ts_delta;
    }
    ++overuse_counter_;
    // While one of these conditions fails, hypothesis_ is left alone, so the previous verdict
    // stands as overuse time builds up.
    if (time_over_using_ > overusing_time_threshold_ && overuse_counter_ > 1 && trend >= prev_trend_) {
      // Set to 0 and not -1: if the trend stays high, the next group adds its full send delta
      // instead of half.
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = BandwidthUsage::kBwOverusing;
    }
  } else if (modified_trend < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kBwUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kBwNormal;
  }
  // Has to come after the comparison with prev_trend_ above, which needs the previous sample's
  // trend.
  prev_trend_ = trend;
  UpdateThreshold(modified_trend, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
  if (last_update_ms_ == -1) last_update_ms_ = now_ms;
  // Moving last_update_ms_ forward keeps the skipped time from counting in the next adaptation.
  if (std::fabs(modified_trend) > threshold_ + kMaxAdaptOffsetMs) {
    // A spike (e.g. a route change) should not drag the threshold along.
    last_update_ms_ = now_ms;
    return;
  }
  const double k = std::fabs(modified_trend) < threshold_ ? k_down_ : k_up_;
  const int64_t time_delta_ms = std::min(now_ms - last_update_ms_, kMaxTimeDeltaMs);
  // From a threshold of 12.5, a flat trend and 20 ms give 12.5 - 0.039 * 12.5 * 20 = 2.75, which
  // the clamp below raises to 6.
  threshold_ += k * (std::fabs(modified_trend) - threshold_) * static_cast<double>(time_delta_ms);
  threshold_ = std::clamp(threshold_, 6.0, 600.0);
  last_update_ms_ = now_ms;
}

}  // namespace webrtc
