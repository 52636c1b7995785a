// Decides when to send probe clusters and at which rates: exponential probes
// at start-up, further probes while each one succeeds, probes after a large
// drop, periodic probes in application-limited periods or towards a network
// estimate, probes when the allocation rises, and one recovery probe after a
// sharp loss-driven drop. Single-threaded, owned by the network controller.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/transport/bandwidth_usage.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"

namespace webrtc {

// Default values apply when the field trials leave a setting alone. The scales are plain
// multipliers and the TimeDelta fields carry their own units, so an override has to name a unit
// where the defaults do.
struct ProbeControllerConfig {
  // Settings that the trial string does not name keep the initializers below: the tests override
  // initial_probe_duration and still read 6.0 for second_exponential_probe_scale.
  explicit ProbeControllerConfig(const FieldTrialsView* key_value_config);

  double first_exponential_probe_scale = 3.0;
  // Optional, so that the second start-up probe can be left out instead of being given a scale of
  // zero. As multiples of a 300 kbps start rate, 3.0 and 6.0 come to 900 and 1800 kbps.
  std::optional<double> second_exponential_probe_scale = 6.0;
  double further_exponential_probe_scale = 2.0;
  // A fraction below one lets an estimate fall somewhat short of the probed rate and still count
  // as success: 0.7 of an 1800 kbps probe is 1260 kbps.
  double further_probe_threshold = 0.7;
  bool abort_further_probe_if_max_lower_than_current = false;
  TimeDelta repeated_initial_probing_time_period = TimeDelta::Seconds(5);
  // Longer and more widely spaced than the 15 ms and 2 ms of min_probe_duration and
  // min_probe_delta. At 900 kbps, 100 ms holds 11250 bytes, while 15 ms holds under 1700.
  TimeDelta initial_probe_duration = TimeDelta::Millis(100);
  TimeDelta initial_min_probe_delta = TimeDelta::Millis(20);
  TimeDelta alr_probing_interval = TimeDelta::Seconds(5);
  double alr_probe_scale = 2.0;
  // Empty by default, which is distinct from a fraction of zero. With 0.8 and a 5000 kbps maximum,
  // the boundary would lie at 4000 kbps.
  std::optional<double> probe_outside_alr_below_fraction_of_max;
  // Infinity keeps this interval from ever elapsing, so a trial has to supply a finite value
  // before it can come due.
  TimeDelta network_state_estimate_probing_interval = TimeDelta::PlusInfinity();
  double probe_if_estimate_lower_than_network_state_estimate_ratio = 0.0;
  TimeDelta estimate_lower_than_network_state_estimate_probing_interval = TimeDelta::Seconds(3);
  double network_state_probe_scale = 1.0;
  TimeDelta network_state_probe_duration = TimeDelta::Millis(15);
  TimeDelta network_state_min_probe_delta = TimeDelta::Millis(20);
  bool probe_on_max_allocated_bitrate_change = true;
  bool probe_max_allocation_without_alr = true;
  std::optional<double> first_allocation_probe_scale = 1.0;
  std::optional<double> second_allocation_probe_scale = 2.0;
  double allocation_probe_limit_by_current_scale = 2.0;
  // The scripted test expects a target_probe_count of 5 on each cluster, so a new default here has
  // to be matched there.
  int min_probe_packets_sent = 5;
  TimeDelta min_probe_duration = TimeDelta::Millis(15);
  TimeDelta min_probe_delta = TimeDelta::Millis(2);
  double loss_limited_probe_scale = 1.5;
  double skip_if_estimate_larger_than_fraction_of_max = 0.0;
  double skip_probe_max_allocated_scale = 1.0;
};

class ProbeController {
 public:
  // The numeric values are written out because the scripted test compares states as integers;
  // renumbering them would break its data file.
  enum class State { kInit = 0, kWaitingForProbingResult = 1, kProbingComplete = 2 };

  // Both pointers may be null, as in the tests; the configuration then stays at its defaults.
  ProbeController(const FieldTrialsView* key_value_config, RtcEventLog* event_log);

  // Clusters are handed back to the caller, and an empty vector means no probe. A discarded result
  // therefore means that those probes are not sent.
  std::vector<ProbeClusterConfig> SetBitrates(DataRate min_bitrate, DataRate start_bitrate, DataRate max_bitrate,
                                              Timestamp at_time);
  std::vector<ProbeClusterConfig> OnMaxTotalAllocatedBitrate(DataRate max_total_allocated_bitrate, Timestamp at_time);
  std::vector<ProbeClusterConfig> OnNetworkAvailability(NetworkAvailability msg);
  std::vector<ProbeClusterConfig> SetEstimatedBitrate(DataRate bitrate, BandwidthLimitedCause cause, Timestamp at_time);
  void EnablePeriodicAlrProbing(bool enable) { enable_periodic_alr_probing_ = enable; }
  void EnableRepeatedInitialProbing(bool enable) { repeated_initial_probing_enabled_ = enable; }
  // Passing nullopt clears the start time. Like the neighbouring setters, this only stores its
  // value and returns no clusters, so any effect waits for a later call.
  void SetAlrStartTime(std::optional<Timestamp> alr_start_time) { alr_start_time_ = alr_start_time; }
  void SetAlrEndedTime(Timestamp alr_end_time) { alr_end_time_ = alr_end_time; }
  void SetNetworkStateEstimate(NetworkStateEstimate estimate) { network_estimate_ = estimate; }
  std::vector<ProbeClusterConfig> RequestProbe(Timestamp at_time);
  void Reset(Timestamp at_time);
  std::vector<ProbeClusterConfig> Process(Timestamp at_time);
  // The tests call this straight after SetEstimatedBitrate with the same rate, cause and time. A
  // fall from 2000 to 1000 kbps under a loss-limited cause arms it, and the next delay-limited
  // call returns the probe and disarms it.
  std::vector<ProbeClusterConfig> OnLossRecoveryFeedback(DataRate target_rate, BandwidthLimitedCause cause,
                                                         Timestamp at_time, bool in_alr);

  // Read by the controller's state report and by tests.
  const ProbeControllerConfig& config() const { return config_; }
  State state() const { return state_; }
  DataRate min_bitrate_to_probe_further() const { return min_bitrate_to_probe_further_; }
  DataRate estimated_bitrate() const { return estimated_bitrate_; }
  bool loss_recovery_armed() const { return loss_recovery_armed_; }
  Timestamp last_allowed_repeated_initial_probe() const { return last_allowed_repeated_initial_probe_; }

 private:
  std::vector<ProbeClusterConfig> InitiateExponentialProbing(Timestamp at_time);
  std::vector<ProbeClusterConfig> InitiateProbing(Timestamp now, const std::vector<DataRate>& bitrates_to_probe,
                                                  bool probe_further);
  ProbeClusterConfig CreateProbeClusterConfig(Timestamp at_time, DataRate bitrate);
  bool TimeForAlrProbe(Timestamp at_time) const;
  bool TimeForNetworkStateProbe(Timestamp at_time) const;
  bool InRepeatedInitialProbingWindow(Timestamp at_time) const {
    // The end of the window is excluded: with a limit of 5 s, 4.999 s is inside and 5 s is not.
    // The initial MinusInfinity limit makes this false for every finite time.
    return at_time < last_allowed_repeated_initial_probe_;
  }
  void DisarmLossRecovery();
  void ExpireLossRecovery(Timestamp at_time);

  // Const, so the settings stay fixed for the controller's lifetime and the reference returned by
  // config() stays valid just as long.
  const ProbeControllerConfig config_;
  // Not owned and possibly null, so it needs a check before use and must outlive the controller.
  RtcEventLog* event_log_;
  bool network_available_ = false;
  bool repeated_initial_probing_enabled_ = false;
  Timestamp last_allowed_repeated_initial_probe_ = Timestamp::MinusInfinity();
  BandwidthLimitedCause bandwidth_limited_cause_ = BandwidthLimitedCause::kDelayBasedLimited;
  State state_ = State::kInit;
  // Infinity means that no finite estimate can call for a further probe.
  DataRate min_bitrate_to_probe_further_ = DataRate::PlusInfinity();
  Timestamp time_last_probing_initiated_ = Timestamp::Zero();
  DataRate estimated_bitrate_ = DataRate::Zero();
  std::optional<NetworkStateEstimate> network_estimate_;
  DataRate start_bitrate_ = DataRate::Zero();
  DataRate max_bitrate_ = DataRate::BitsPerSec(5'000'000);
  Timestamp last_bwe_drop_probing_time_ = Timestamp::Zero();
  std::optional<Timestamp> alr_start_time_;
  std::optional<Timestamp> alr_end_time_;
  bool enable_periodic_alr_probing_ = false;
  Timestamp time_of_last_large_drop_ = Timestamp::Zero();
  DataRate bitrate_before_last_large_drop_ = DataRate::Zero();
  DataRate max_total_allocated_bitrate_ = DataRate::Zero();
  bool loss_recovery_enabled_ = false;
  bool loss_recovery_armed_ = false;
  // Starts at zero so that the first target cannot look like a drop from an earlier one.
  DataRate loss_recovery_last_target_ = DataRate::Zero();
  Timestamp loss_recovery_last_feedback_ = Timestamp::MinusInfinity();
  Timestamp loss_recovery_armed_at_ = Timestamp::MinusInfinity();
  Timestamp loss_recovery_delay_limited_since_ = Timestamp::MinusInfinity();
  bool in_rapid_recovery_experiment_ = false;
  // Ids start at 1 in each controller and appear in the scripted expectations, so the order in
  // which clusters are created matters.
  int32_t next_probe_cluster_id_ = 1;
};

}  // namespace webrtc
