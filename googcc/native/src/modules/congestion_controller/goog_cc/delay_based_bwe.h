// The delay-based estimate: every acknowledged packet goes through
// send-time grouping and the trendline overuse detector; once per feedback
// report AIMD rate control turns the detector's verdict (with the measured
// throughput, or a probe's result) into the estimate. Audio may get its own
// detector so that a lone audio stream does not trip video's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "googcc/native/src/api/network_state_predictor.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/transport/bandwidth_usage.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/inter_arrival_delta.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/trendline_estimator.h"
#include "googcc/native/src/modules/remote_bitrate_estimator/aimd_rate_control.h"

namespace webrtc {

class FieldTrialsView;
class StructParametersParser;

struct BweSeparateAudioPacketsSettings {
  static constexpr std::string_view kKey = "WebRTC-Bwe-SeparateAudioPackets";

  BweSeparateAudioPacketsSettings() = default;
  explicit BweSeparateAudioPacketsSettings(const FieldTrialsView& key_value_config);

  bool enabled = false;
  // Audio packets since the last video packet before audio gets its own detector...
  int packet_threshold = 10;
  // ...and the time since the last video packet.
  TimeDelta time_threshold = TimeDelta::Seconds(1);

  std::unique_ptr<StructParametersParser> Parser();
};

class DelayBasedBwe {
 public:
  // A feedback gap this long means the stream stopped: the detectors start afresh.
  static constexpr TimeDelta kStreamTimeOut = TimeDelta::Seconds(2);
  static constexpr TimeDelta kSendTimeGroupLength = TimeDelta::Millis(5);

  struct Result {
    bool updated = false;
    bool probe = false;
    DataRate target_bitrate = DataRate::Zero();
    bool recovered_from_overuse = false;
    BandwidthUsage delay_detector_state = BandwidthUsage::kBwNormal;
  };

  DelayBasedBwe(const FieldTrialsView* key_value_config, RtcEventLog* event_log,
                NetworkStatePredictor* network_state_predictor);
  ~DelayBasedBwe();
  DelayBasedBwe(const DelayBasedBwe&) = delete;
  DelayBasedBwe& operator=(const DelayBasedBwe&) = delete;

  Result IncomingPacketFeedbackVector(const TransportPacketsFeedback& msg, std::optional<DataRate> acked_bitrate,
                                      std::optional<DataRate> probe_bitrate,
                                      std::optional<NetworkStateEstimate> network_estimate, bool in_alr);
  void OnRttUpdate(TimeDelta avg_rtt) { rate_control_.SetRtt(avg_rtt); }
  void SetStartBitrate(DataRate start_bitrate);
  void SetMinBitrate(DataRate min_bitrate) { rate_control_.SetMinBitrate(min_bitrate); }
  DataRate last_estimate() const { return prev_bitrate_; }
  BandwidthUsage last_state() const { return prev_state_; }

  // Read by tests.
  const AimdRateControl& rate_control() const { return rate_control_; }
  BandwidthUsage active_detector_state() const { return active_delay_detector_->State(); }
  bool audio_detector_active() const { return active_delay_detector_ == audio_delay_detector_.get(); }
  // Changes each time the detectors are rebuilt.
  uint64_t detector_generation() const { return detector_generation_; }

 private:
  void IncomingPacketFeedback(const PacketResult& packet_feedback, Timestamp at_time);
  Result MaybeUpdateEstimate(std::optional<DataRate> acked_bitrate, std::optional<DataRate> probe_bitrate,
                             bool recovered_from_overuse, Timestamp at_time);
  // True when the estimate is valid.
  bool UpdateEstimate(Timestamp at_time, std::optional<DataRate> acked_bitrate, DataRate* target_rate);

  const FieldTrialsView* key_value_config_;
  RtcEventLog* event_log_;
  BweSeparateAudioPacketsSettings separate_audio_;
  int64_t audio_packets_since_last_video_ = 0;
  Timestamp last_video_packet_recv_time_ = Timestamp::MinusInfinity();
  NetworkStatePredictor* network_state_predictor_;
  std::unique_ptr<InterArrivalDelta> video_inter_arrival_delta_;
  std::unique_ptr<TrendlineEstimator> video_delay_detector_;
  std::unique_ptr<InterArrivalDelta> audio_inter_arrival_delta_;
  std::unique_ptr<TrendlineEstimator> audio_delay_detector_;
  TrendlineEstimator* active_delay_detector_;
  Timestamp last_seen_packet_ = Timestamp::MinusInfinity();
  bool uma_recorded_ = false;
  AimdRateControl rate_control_;
  DataRate prev_bitrate_ = DataRate::Zero();
  BandwidthUsage prev_state_ = BandwidthUsage::kBwNormal;
  uint64_t detector_generation_ = 0;
};

}  // namespace webrtc
