/*
 * Takes feedback reports to a delay-based bitrate estimate. IncomingPacketFeedbackVector feeds the
 * packets one by one, in order of arrival, to a delta calculator and a trend detector, then asks
 * rate control once for a new estimate. Video and audio each have such a pair, and
 * active_delay_detector_ points at the detector whose state counts. A long gap between reports
 * rebuilds both pairs. The last bitrate and state are kept so that only changes are logged.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/delay_based_bwe.h"

#include <algorithm>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/rtc_base/experiments/struct_parameters_parser.h"
#include "googcc/native/src/rtc_base/logging.h"
#include "googcc/native/src/rtc_base/metrics.h"

namespace webrtc {
namespace {
// The histogram's value for send-side estimation with transport feedback.
constexpr int kBweTypeTransportSequenceNumber = 3;
// One more than the highest value, so that 3 still falls inside the histogram.
constexpr int kBweTypeBuckets = 4;
}  // namespace

// The parser is bound to the addresses of this object's fields, so parsing writes straight into
// them and the parser must not outlive the settings.
std::unique_ptr<StructParametersParser> BweSeparateAudioPacketsSettings::Parser() {
  return StructParametersParser::Create("enabled", &enabled,                    //
                                        "packet_threshold", &packet_threshold,  //
                                        "time_threshold", &time_threshold);
}

// The field defaults are set before this body runs, so keys absent from the trial string keep
// them.
BweSeparateAudioPacketsSettings::BweSeparateAudioPacketsSettings(const FieldTrialsView& key_value_config) {
  Parser()->Parse(key_value_config.Lookup(kKey));
}

// Initialisation follows declaration order, which lets active_delay_detector_ point at the video
// detector already built. The delta calculators stay null until the first packet arrives. The
// trials are kept as a raw pointer and used again at each reset, so they must outlive this object.
DelayBasedBwe::DelayBasedBwe(const FieldTrialsView* key_value_config, RtcEventLog* event_log,
                             NetworkStatePredictor* network_state_predictor)
    : key_value_config_(key_value_config),
      event_log_(event_log),
      separate_audio_(*key_value_config),
      network_state_predictor_(network_state_predictor),
      video_delay_detector_(std::make_unique<TrendlineEstimator>(*key_value_config_, network_state_predictor_)),
      audio_delay_detector_(std::make_unique<TrendlineEstimator>(*key_value_config_, network_state_predictor_)),
      active_delay_detector_(video_delay_detector_.get()),
      rate_control_(*key_value_config, /*send_side=*/true) {
  GOOGCC_LOG(LS_INFO) << "Initialized DelayBasedBwe with separate audio overuse detection"
                      << separate_audio_.Parser()->Encode();
}

DelayBasedBwe::~DelayBasedBwe() = default;

DelayBasedBwe::Result DelayBasedBwe::IncomingPacketFeedbackVector(const TransportPacketsFeedback& msg,
                                                                  std::optional<DataRate> acked_bitrate,
                                                                  std::optional<DataRate> probe_bitrate,
                                                                  std::optional<NetworkStateEstimate> network_estimate,
                                                                  bool in_alr) {
  // Sorting matters because the deltas are taken between successive arrivals.
  const std::vector<PacketResult> packet_feedback_vector = msg.SortedByReceiveTime();
  if (packet_feedback_vector.empty()) {
    // Every packet of the report was lost or unknown: nothing to learn.
    GOOGCC_LOG(LS_WARNING) << "Very late feedback received.";
    // The default result has updated false and a zero bitrate, so callers must check the flag
    // before using the rate. last_seen_packet_ is untouched too, so such a report doesn't count as
    // stream activity.
    return Result();
  }
  // Limits the histogram to one entry per object.
  if (!uma_recorded_) {
    metrics::HistogramAdd(metrics::HistogramFactoryGetEnumeration("WebRTC.BWE.Types", kBweTypeBuckets),
                          kBweTypeTransportSequenceNumber);
    uma_recorded_ = true;
  }
  bool recovered_from_overuse = false;
  // Starting from the state before the report lets a recovery on its very first packet be noticed.
  BandwidthUsage prev_detector_state = active_delay_detector_->State();
  for (const auto& packet_feedback : packet_feedback_vector) {
    IncomingPacketFeedback(packet_feedback, msg.feedback_time);
    // Checked after each packet because the state can change several times within one report; a
    // recovery in the middle counts even if the state has moved on by the end.
    if (prev_detector_state == BandwidthUsage::kBwUnderusing &&
        active_delay_detector_->State() == BandwidthUsage::kBwNormal) {
      recovered_from_overuse = true;
    }
    prev_detector_state = active_delay_detector_->State();
  }
  // Both values have to be in rate control before MaybeUpdateEstimate runs its update.
  rate_control_.SetInApplicationLimitedRegion(in_alr);
  rate_control_.SetNetworkStateEstimate(network_estimate);
  return MaybeUpdateEstimate(acked_bitrate, probe_bitrate, recovered_from_overuse, msg.feedback_time);
}

void DelayBasedBwe::IncomingPacketFeedback(const PacketResult& packet_feedback, Timestamp at_time) {
  // Reset when the stream comes back after a timeout: old groups and trends
  // say nothing about the link now.
  if (last_seen_packet_.IsInfinite() || at_time.IsInfinite() || at_time - last_seen_packet_ > kStreamTimeOut) {
    // An infinite last_seen_packet_ marks the first packet, so this branch also builds the delta
    // calculators the constructor left null. The packets of a report share one at_time, so when it
    // is finite only the first of them can trigger a reset.
    video_inter_arrival_delta_ = std::make_unique<InterArrivalDelta>(kSendTimeGroupLength);
    audio_inter_arrival_delta_ = std::make_unique<InterArrivalDelta>(kSendTimeGroupLength);
    video_delay_detector_ = std::make_unique<TrendlineEstimator>(*key_value_config_, network_state_predictor_);
    audio_delay_detector_ = std::make_unique<TrendlineEstimator>(*key_value_config_, network_state_predictor_);
    // The detector this pointer referred to has just been destroyed, so it must be set again
    // before anything reads it.
    active_delay_detector_ = video_delay_detector_.get();
    ++detector_generation_;
  }
  last_seen_packet_ = at_time;

  // With separation off, audio goes through the video pair as well, and the active detector stays
  // the video one.
  InterArrivalDelta* inter_arrival_for_packet = video_inter_arrival_delta_.get();
  TrendlineEstimator* delay_detector_for_packet = video_delay_detector_.get();
  if (separate_audio_.enabled) {
    if (packet_feedback.sent_packet.audio) {
      inter_arrival_for_packet = audio_inter_arrival_delta_.get();
      delay_detector_for_packet = audio_delay_detector_.get();
      ++audio_packets_since_last_video_;
      // Both limits must be exceeded, so a burst of audio between video packets doesn't switch
      // detectors. Before any video the time difference is infinite and the count alone decides:
      // with a threshold of 10, the 11th audio packet switches.
      if (audio_packets_since_last_video_ > separate_audio_.packet_threshold &&
          packet_feedback.receive_time - last_video_packet_recv_time_ > separate_audio_.time_threshold) {
        active_delay_detector_ = audio_delay_detector_.get();
      }
    } else {
      audio_packets_since_last_video_ = 0;
      // Taking the maximum keeps an older arrival in a later report from moving the time back.
      last_video_packet_recv_time_ = std::max(last_video_packet_recv_time_, packet_feedback.receive_time);
      // One video packet is enough to make the video detector active again.
      active_delay_detector_ = video_delay_detector_.get();
    }
  }
  const DataSize packet_size = packet_feedback.sent_packet.size;
  TimeDelta send_delta = TimeDelta::Zero();
  TimeDelta recv_delta = TimeDelta::Zero();
  int size_delta = 0;
  // The deltas stay zero unless two groups could be compared. The returned flag goes to the
  // detector with them, so it can tell a measured zero from no measurement.
  const bool calculated_deltas = inter_arrival_for_packet->ComputeDeltas(
      packet_feedback.sent_packet.send_time, packet_feedback.receive_time, at_time,
      static_cast<size_t>(packet_size.bytes()), &send_delta, &recv_delta, &size_delta);
  delay_detector_for_packet->Update(recv_delta.ms<double>(), send_delta.ms<double>(),
                                    packet_feedback.sent_packet.send_time.ms(), packet_feedback.receive_time.ms(),
                                    static_cast<size_t>(packet_size.bytes()), calculated_deltas);
}

DelayBasedBwe::Result DelayBasedBwe::MaybeUpdateEstimate(std::optional<DataRate> acked_bitrate,
                                                         std::optional<DataRate> probe_bitrate,
                                                         bool recovered_from_overuse, Timestamp at_time) {
  Result result;
  // During overuse a probe result is ignored, and only the two paths that lower the rate can run,
  // each at a pace rate control allows.
  if (active_delay_detector_->State() == BandwidthUsage::kBwOverusing) {
    if (acked_bitrate && rate_control_.TimeToReduceFurther(at_time, *acked_bitrate)) {
      result.updated = UpdateEstimate(at_time, acked_bitrate, &result.target_bitrate);
    } else if (!acked_bitrate && rate_control_.ValidEstimate() && rate_control_.InitialTimeToReduceFurther(at_time)) {
      // Overusing before any throughput is known: halve, as there is nothing
      // better to go on.
      rate_control_.SetEstimate(rate_control_.LatestEstimate() / 2, at_time);
      result.updated = true;
      result.probe = false;
      result.target_bitrate = rate_control_.LatestEstimate();
    }
  } else {
    if (probe_bitrate) {
      result.probe = true;
      result.updated = true;
      rate_control_.SetEstimate(*probe_bitrate, at_time);
      // Read back from rate control instead of copied from the probe, since rate control may hold
      // the value to its own limits.
      result.target_bitrate = rate_control_.LatestEstimate();
    } else {
      result.updated = UpdateEstimate(at_time, acked_bitrate, &result.target_bitrate);
      result.recovered_from_overuse = recovered_from_overuse;
    }
  }
  const BandwidthUsage detector_state = active_delay_detector_->State();
  // A change of detector state is recorded even without a new estimate; the earlier bitrate is
  // then logged again and kept.
  if ((result.updated && prev_bitrate_ != result.target_bitrate) || detector_state != prev_state_) {
    const DataRate bitrate = result.updated ? result.target_bitrate : prev_bitrate_;
    if (event_log_ != nullptr) {
      event_log_->Log(
          std::make_unique<RtcEventBweUpdateDelayBased>(static_cast<int32_t>(bitrate.bps()), detector_state));
    }
    prev_bitrate_ = bitrate;
    prev_state_ = detector_state;
  }
  result.delay_detector_state = detector_state;
  return result;
}

// The target is written whether or not the estimate is valid, so the return value decides if it
// may be used.
bool DelayBasedBwe::UpdateEstimate(Timestamp at_time, std::optional<DataRate> acked_bitrate, DataRate* target_rate) {
  const RateControlInput input(active_delay_detector_->State(), acked_bitrate);
  *target_rate = rate_control_.Update(input, at_time);
  return rate_control_.ValidEstimate();
}

// Seeds rate control only; last_estimate() keeps its old value until a report produces an update.
void DelayBasedBwe::SetStartBitrate(DataRate start_bitrate) {
  GOOGCC_LOG(LS_INFO) << "BWE Setting start bitrate to: " << ToString(start_bitrate);
  rate_control_.SetStartBitrate(start_bitrate);
}

}  // namespace webrtc
