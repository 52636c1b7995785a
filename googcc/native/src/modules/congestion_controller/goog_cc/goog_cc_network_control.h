// The send-side congestion controller: combines the delay-based estimate,
// the loss-based and RTT limits of the send-side estimate, the acknowledged
// throughput, the application-limited-region detector, probing and the
// congestion window into the target rate, the pacer's rates, the window and
// the probe clusters the pacer is to send. Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "googcc/native/src/api/environment/environment.h"
#include "googcc/native/src/api/transport/network_control.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/alr_detector.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/congestion_window_pushback_controller.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/delay_based_bwe.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_bitrate_estimator.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_controller.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/screen_probe_adoption.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/send_side_bandwidth_estimation.h"
#include "googcc/native/src/rtc_base/experiments/rate_control_settings.h"

namespace webrtc {

// Each handler takes one event and answers with an update in which a target rate or pacer config
// may be absent. Absence means nothing new: repeating the same constraints brings no second target
// rate, so a caller must keep applying the last one it got.
class GoogCcNetworkController final : public NetworkControllerInterface {
 public:
  GoogCcNetworkController(NetworkControllerConfig config, GoogCcConfig goog_cc_config);
  ~GoogCcNetworkController() override;
  GoogCcNetworkController(const GoogCcNetworkController&) = delete;
  GoogCcNetworkController& operator=(const GoogCcNetworkController&) = delete;

  NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) override;
  NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) override;
  NetworkControlUpdate OnProcessInterval(ProcessInterval msg) override;
  NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) override;
  NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) override;
  NetworkControlUpdate OnSentPacket(SentPacket msg) override;
  NetworkControlUpdate OnReceivedPacket(ReceivedPacket msg) override;
  NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) override;
  NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) override;
  NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) override;
  NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg) override;
  NetworkControlUpdate OnNetworkStateEstimate(NetworkStateEstimate msg) override;

  // The pacer closed a probe cluster; `completed` when it was sent whole.
  void OnProbeClusterClosed(int cluster_id, bool completed);
  NetworkControlUpdate GetNetworkState(Timestamp at_time) const;
  void SetNetworkStateEstimate(std::optional<NetworkStateEstimate> estimate);

  // Read by the session's state report and by tests.
  const SendSideBandwidthEstimation& bandwidth_estimation() const { return bandwidth_estimation_; }
  // Dereferences without a check, and the pointer behind it is not const, so the object may be
  // swapped. Ask again after an event instead of keeping the reference.
  const DelayBasedBwe& delay_based_bwe() const { return *delay_based_bwe_; }
  const ProbeController& probe_controller() const { return *probe_controller_; }
  const AlrDetector& alr_detector() const { return alr_detector_; }
  const AcknowledgedBitrateEstimatorInterface& acknowledged_bitrate_estimator() const {
    return *acknowledged_bitrate_estimator_;
  }
  // Hands out a borrowed pointer where its neighbours hand out references: it is null when no
  // pushback controller is held, and the caller must test it.
  const CongestionWindowPushbackController* congestion_window_pushback() const {
    return congestion_window_pushback_controller_.get();
  }
  const ScreenProbeAdoption& screen_probe_adoption() const { return screen_probe_adoption_; }
  bool previously_in_alr() const { return previously_in_alr_; }
  // The loss-based state last published with a target rate.
  int last_loss_based_state() const { return last_loss_based_state_; }
  DataRate min_data_rate() const { return min_data_rate_; }
  DataRate max_data_rate() const { return max_data_rate_; }
  std::optional<DataRate> starting_rate() const { return starting_rate_; }
  std::optional<DataSize> current_data_window() const { return current_data_window_; }
  // A report made up of lost packets alone also sets this, and from then on the default pacing
  // factor is the lower one.
  bool feedback_seen() const { return feedback_seen_; }

 private:
  std::vector<ProbeClusterConfig> ResetConstraints(TargetRateConstraints new_constraints);
  // Raises limits that are too low to a floor of 5 kbps. Asked for a minimum of 1, a maximum of 4
  // and a start of 2 kbps, all three end at 5.
  void ClampConstraints();
  void MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time);
  // The window is the target rate times the sum of the smallest entry of feedback_max_rtts_ and a
  // queue allowance, averaged with the previous window and kept at 3,000 bytes or more. At 1 Mbps,
  // 50 ms and an allowance of 350 ms that makes 50,000 bytes.
  void UpdateCongestionWindowSize();
  // The pacing rate is the larger of the target and min_total_allocated_bitrate_, times the pacing
  // factor. A 1 Mbps target with a 1.5 Mbps allocation and a factor of 1.0 paces at 1.5 Mbps.
  PacerConfig GetPacingRates(Timestamp at_time) const;
  BandwidthLimitedCause CurrentCause(LossBasedState loss_based_state) const;

  // Members are built in this order and destroyed in reverse, so the environment must stay ahead
  // of whatever is built from it.
  const Environment env_;
  const bool screen_probe_resets_loss_estimate_;
  bool network_available_ = true;
  ScreenProbeAdoption screen_probe_adoption_;
  const bool safe_reset_on_route_change_;
  const bool safe_reset_acknowledged_rate_;
  const bool use_min_allocatable_as_lower_bound_;
  const bool ignore_probes_lower_than_network_estimate_;
  const bool limit_probes_lower_than_throughput_estimate_;
  const RateControlSettings rate_control_settings_;
  const bool limit_pacing_factor_by_upper_link_capacity_estimate_;

  const std::unique_ptr<ProbeController> probe_controller_;
  const std::unique_ptr<CongestionWindowPushbackController> congestion_window_pushback_controller_;
  SendSideBandwidthEstimation bandwidth_estimation_;
  AlrDetector alr_detector_;
  std::unique_ptr<ProbeBitrateEstimator> probe_bitrate_estimator_;
  std::unique_ptr<NetworkStateEstimator> network_estimator_;
  std::unique_ptr<NetworkStatePredictor> network_state_predictor_;
  std::unique_ptr<DelayBasedBwe> delay_based_bwe_;
  std::unique_ptr<AcknowledgedBitrateEstimatorInterface> acknowledged_bitrate_estimator_;

  std::optional<NetworkControllerConfig> initial_config_;

  DataRate min_target_rate_ = DataRate::Zero();
  DataRate min_data_rate_ = DataRate::Zero();
  DataRate max_data_rate_ = DataRate::PlusInfinity();
  std::optional<DataRate> starting_rate_;

  bool first_packet_sent_ = false;
  bool feedback_seen_ = false;

  std::optional<NetworkStateEstimate> estimate_;

  // Gets an entry only from reports with a received packet. Taking the smallest of the recent
  // maxima keeps one slow report from widening the window: 50 ms followed by 90 ms still counts as
  // 50.
  std::deque<int64_t> feedback_max_rtts_;

  DataRate last_loss_based_target_rate_;
  DataRate last_pushback_target_rate_;
  int last_loss_based_state_ = static_cast<int>(LossBasedState::kDelayBasedEstimate);
  std::optional<uint8_t> last_estimated_fraction_loss_ = 0;
  TimeDelta last_estimated_round_trip_time_ = TimeDelta::PlusInfinity();

  // Empty selects the defaults, 2.5 before feedback and 1.1 after it; a value from the stream
  // settings replaces both.
  std::optional<double> pacing_factor_;
  const TimeDelta pacer_time_window_;
  DataRate min_total_allocated_bitrate_;
  DataRate max_padding_rate_;

  bool previously_in_alr_ = false;
  bool last_bandwidth_limited_ = true;

  // Empty until a first window is worked out; after that it is also the previous value for the
  // average.
  std::optional<DataSize> current_data_window_;
};

}  // namespace webrtc
