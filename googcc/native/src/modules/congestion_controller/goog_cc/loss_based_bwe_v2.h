// Loss-based bandwidth estimation: fits an inherent loss ratio and a
// loss-limited bandwidth to the recent feedback windows by maximising a
// temporally weighted log-likelihood over a few candidate bandwidths, then
// bounds the winner by the acknowledged rate, the delay-based estimate, an
// instant upper bound derived from the loss, and hold and recovery windows.
// Single-threaded; configured once from "WebRTC-Bwe-LossBasedBweV2".
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

// A default-constructed result counts as not loss limited, because its state is
// kDelayBasedEstimate; the zero rate beside it is a placeholder and not a measured bandwidth.
struct LossBasedResult {
  DataRate bandwidth_estimate = DataRate::Zero();
  LossBasedState state = LossBasedState::kDelayBasedEstimate;
};

// The search methods (GetCandidates, GetDerivatives, GetObjective, FindBestCandidate) are const:
// they read the observations, cached bounds and weights but cannot refresh them. Whatever they
// depend on must therefore be brought up to date by the non-const methods before a search starts,
// and the winner has to be stored by the caller.
class LossBasedBweV2 {
 public:
  struct Config {
    double bandwidth_rampup_upper_bound_factor = 1.5;
    double bandwidth_rampup_upper_bound_factor_in_hold = 1.2;
    double bandwidth_rampup_hold_threshold = 1.3;
    double rampup_acceleration_max_factor = 0.0;
    TimeDelta rampup_acceleration_maxout_time = TimeDelta::Seconds(60);
    // One factor above 1, one equal to 1 and one below 1 let the set offer a raise, a hold and a
    // cut. Scaling 1000 kbps by them gives 1020, 1000 and 950 kbps.
    std::vector<double> candidate_factors = {1.02, 1.0, 0.95};
    double higher_bandwidth_bias_factor = 0.0002;
    double higher_log_bandwidth_bias_factor = 0.02;
    // Kept above zero because a log-likelihood takes logarithms of loss probabilities, and the
    // logarithm of zero is minus infinity.
    double inherent_loss_lower_bound = 0.001;
    double loss_threshold_of_high_bandwidth_preference = 0.2;
    double bandwidth_preference_smoothing_factor = 0.002;
    DataRate inherent_loss_upper_bound_bandwidth_balance = DataRate::KilobitsPerSec(100);
    double inherent_loss_upper_bound_offset = 0.05;
    double initial_inherent_loss_estimate = 0.01;
    int newton_iterations = 1;
    // Damps the Newton update: at 0.75 an iteration moves three quarters of the full
    // first-over-second-derivative step, which lowers the risk of overshooting when
    // newton_iterations is small.
    double newton_step_size = 0.75;
    bool append_acknowledged_rate_candidate = true;
    bool append_delay_based_estimate_candidate = true;
    bool append_upper_bound_candidate_in_alr = false;
    TimeDelta observation_duration_lower_bound = TimeDelta::Millis(250);
    // Together with the duration bound this sets how far back the fit looks: 15 observations of at
    // least 250 ms each span at least 3.75 s.
    int observation_window_size = 15;
    double sending_rate_smoothing_factor = 0.0;
    double instant_upper_bound_temporal_weight_factor = 0.9;
    DataRate instant_upper_bound_bandwidth_balance = DataRate::KilobitsPerSec(100);
    double instant_upper_bound_loss_offset = 0.05;
    double temporal_weight_factor = 0.9;
    double bandwidth_backoff_lower_bound_factor = 1.0;
    double max_increase_factor = 1.3;
    TimeDelta delayed_increase_window = TimeDelta::Millis(300);
    bool not_increase_if_inherent_loss_less_than_average_loss = true;
    bool not_use_acked_rate_in_alr = true;
    bool use_in_start_phase = true;
    int min_num_observations = 3;
    double lower_bound_by_acked_rate_factor = 1.0;
    double hold_duration_factor = 2.0;
    bool use_byte_loss_rate = true;
    TimeDelta padding_duration = TimeDelta::Seconds(2);
    bool bound_best_candidate = true;
    double median_sending_rate_factor = 2.0;
  };

  // One point in the search space: the loss the channel shows by itself, paired with the rate
  // above which extra loss is expected. Minus infinity marks a bandwidth that has not been set, so
  // check for a finite value before doing arithmetic with it.
  struct ChannelParameters {
    double inherent_loss = 0.0;
    DataRate loss_limited_bandwidth = DataRate::MinusInfinity();
  };

  // Packet counts and byte sizes are kept side by side because the average loss ratio has both a
  // packet form and a byte form. The two can differ widely: losing one 1200-byte packet among nine
  // received 100-byte ones is 10% by packets but about 57% by bytes.
  struct Observation {
    // An id of -1 marks an empty slot, so real observations must never be given that id.
    bool IsInitialized() const { return id != -1; }
    int num_packets = 0;
    int num_lost_packets = 0;
    int num_received_packets = 0;
    DataRate sending_rate = DataRate::MinusInfinity();
    DataSize size = DataSize::Zero();
    DataSize lost_size = DataSize::Zero();
    int id = -1;
  };

  // Collects feedback that does not yet make up a full Observation, which is why it has neither an
  // id nor a sending rate.
  struct PartialObservation {
    int num_packets = 0;
    // The map holds one size per key, so a loss reported again under the same key does not add a
    // second entry.
    std::unordered_map<int64_t, DataSize> lost_packets;
    DataSize size = DataSize::Zero();
  };

  struct Derivatives {
    double first = 0.0;
    double second = 0.0;
  };

  // Absent view: every default.
  explicit LossBasedBweV2(const FieldTrialsView* key_value_config);

  // Parses and validates; nothing when disabled or invalid (each reason logged).
  static std::optional<Config> CreateConfig(const FieldTrialsView* key_value_config);
  static bool IsConfigValid(const Config& config);

  // An empty config_ is the only mark of a disabled estimator; there is no separate flag.
  bool IsEnabled() const { return config_.has_value(); }
  bool IsReady() const;
  // The order of the operands matters: config_ is dereferenced only once IsReady() has returned
  // true.
  bool ReadyToUseInStartPhase() const { return IsReady() && config_->use_in_start_phase; }
  // Requires IsEnabled(), since it dereferences config_ without looking at readiness.
  bool UseInStartPhase() const { return config_->use_in_start_phase; }

  LossBasedResult GetLossBasedResult() const;
  // The rate is held in a member, so set it before UpdateBandwidthEstimate if that update is to
  // take it into account.
  void SetAcknowledgedBitrate(DataRate acknowledged_bitrate);
  void SetBandwidthEstimate(DataRate bandwidth_estimate);
  void SetMinMaxBitrate(DataRate min_bitrate, DataRate max_bitrate);
  // No member holds in_alr, so it must be right on every call; it is handed on as an argument to
  // FindBestCandidate and GetCandidates.
  void UpdateBandwidthEstimate(const std::vector<PacketResult>& packet_results, DataRate delay_based_estimate,
                               bool in_alr);
  bool CanAdoptProbe(DataRate rate) const;

  // Read by the controller's state report and by tests.
  const std::optional<Config>& config() const { return config_; }
  std::optional<DataRate> acknowledged_bitrate() const { return acknowledged_bitrate_; }
  // Returns a reference to live state, unlike the accessors that return by value; copy it if the
  // numbers must survive a later update.
  const ChannelParameters& current_best_estimate() const { return current_best_estimate_; }
  int num_observations() const { return num_observations_; }
  Timestamp last_send_time_most_recent_observation() const { return last_send_time_most_recent_observation_; }
  Timestamp last_time_estimate_reduced() const { return last_time_estimate_reduced_; }
  std::optional<DataRate> cached_instant_upper_bound() const { return cached_instant_upper_bound_; }
  std::optional<DataRate> cached_instant_lower_bound() const { return cached_instant_lower_bound_; }
  Timestamp recovering_after_loss_timestamp() const { return recovering_after_loss_timestamp_; }
  DataRate bandwidth_limit_in_current_window() const { return bandwidth_limit_in_current_window_; }
  DataRate delay_based_estimate() const { return delay_based_estimate_; }
  Timestamp last_hold_timestamp() const { return last_hold_timestamp_; }
  TimeDelta hold_duration() const { return hold_duration_; }
  DataRate hold_rate() const { return hold_rate_; }
  Timestamp last_padding_info_time() const { return last_padding_time_; }
  DataRate last_padding_rate() const { return last_padding_rate_; }
  double average_reported_loss_ratio() const { return average_reported_loss_ratio_; }
  double winning_candidate_inherent_loss() const { return winning_candidate_inherent_loss_; }
  DataRate winning_candidate_bandwidth() const { return winning_candidate_bandwidth_; }
  DataRate previous_best_bandwidth() const { return previous_best_bandwidth_; }
  DataRate bandwidth_after_loss_guard() const { return bandwidth_after_loss_guard_; }
  bool loss_guard_applied() const { return loss_guard_applied_; }
  // The last result as it stands, without the readiness checks of GetLossBasedResult.
  const LossBasedResult& loss_based_result() const { return loss_based_result_; }

 private:
  bool PushBackObservation(const std::vector<PacketResult>& packet_results);
  double CalculateAverageReportedLossRatio() const;
  double CalculateAverageReportedPacketLossRatio() const;
  double CalculateAverageReportedByteLossRatio() const;
  DataRate GetMedianSendingRate() const;
  // Returns nothing because the outcome goes into cached_instant_upper_bound_, where const methods
  // can read it without computing it again.
  void CalculateInstantUpperBound();
  void CalculateInstantLowerBound();
  DataRate GetCandidateBandwidthUpperBound() const;
  std::vector<ChannelParameters> GetCandidates(bool in_alr) const;
  // Supplies the slope and curvature that a Newton step on the inherent loss needs, evaluated at
  // the candidate passed in.
  Derivatives GetDerivatives(const ChannelParameters& candidate) const;
  double GetObjective(const ChannelParameters& candidate) const;
  ChannelParameters FindBestCandidate(bool in_alr) const;
  // Hold, increase, reset or decrease from the bounded estimate.
  void UpdateResult(DataRate bounded);
  // Takes the bandwidth as well as the loss because the permitted loss range depends on the rate;
  // the same loss may be feasible at one bandwidth and not at another.
  double GetFeasibleInherentLoss(double inherent_loss, DataRate bandwidth) const;
  double InstantWeight(const Observation& observation) const;
  double LikelihoodWeight(const Observation& observation) const;
  // Defined by exclusion: a state added to the enum later counts as loss limited unless this test
  // changes, whereas IsIncreasing would ignore it until it is listed there.
  bool IsInLossLimitedState() const { return loss_based_result_.state != LossBasedState::kDelayBasedEstimate; }
  bool IsIncreasing() const {
    return loss_based_result_.state == LossBasedState::kIncreasing ||
           loss_based_result_.state == LossBasedState::kIncreaseUsingPadding;
  }

  std::optional<Config> config_;
  // Empty means no acknowledged rate is known, which is distinct from a known rate of zero.
  std::optional<DataRate> acknowledged_bitrate_;
  ChannelParameters current_best_estimate_;
  double winning_candidate_inherent_loss_ = 0.0;
  DataRate winning_candidate_bandwidth_ = DataRate::MinusInfinity();
  DataRate previous_best_bandwidth_ = DataRate::MinusInfinity();
  DataRate bandwidth_after_loss_guard_ = DataRate::MinusInfinity();
  bool loss_guard_applied_ = false;
  // Tracked apart from observations_.size(), because slots in that vector may still be
  // uninitialised.
  int num_observations_ = 0;
  std::vector<Observation> observations_;
  PartialObservation partial_observation_;
  // Starts at plus infinity, unlike the other timestamps here, so before the first observation no
  // finite send time compares as later than it.
  Timestamp last_send_time_most_recent_observation_ = Timestamp::PlusInfinity();
  Timestamp last_time_estimate_reduced_ = Timestamp::MinusInfinity();
  std::optional<DataRate> cached_instant_upper_bound_;
  std::optional<DataRate> cached_instant_lower_bound_;
  std::vector<double> instant_upper_bound_temporal_weights_;
  std::vector<double> temporal_weights_;
  Timestamp recovering_after_loss_timestamp_ = Timestamp::MinusInfinity();
  // Plus infinity is neutral when taking a minimum, so this imposes no limit until a finite rate
  // is stored. The same holds for max_bitrate_, delay_based_estimate_ and hold_rate_.
  DataRate bandwidth_limit_in_current_window_ = DataRate::PlusInfinity();
  DataRate min_bitrate_ = DataRate::KilobitsPerSec(1);
  DataRate max_bitrate_ = DataRate::PlusInfinity();
  DataRate delay_based_estimate_ = DataRate::PlusInfinity();
  LossBasedResult loss_based_result_;
  // Minus infinity puts the last hold infinitely far in the past, so adding a finite hold duration
  // still gives a time before now and no hold is active at the start.
  Timestamp last_hold_timestamp_ = Timestamp::MinusInfinity();
  // This initialiser does not read the config: it matches the default of delayed_increase_window
  // by value only. Doubling from here, as a hold_duration_factor of 2.0 would, gives 600 ms and
  // then 1200 ms.
  TimeDelta hold_duration_ = TimeDelta::Millis(300);
  DataRate hold_rate_ = DataRate::PlusInfinity();
  Timestamp last_padding_time_ = Timestamp::MinusInfinity();
  DataRate last_padding_rate_ = DataRate::MinusInfinity();
  double average_reported_loss_ratio_ = 0.0;
};

}  // namespace webrtc
