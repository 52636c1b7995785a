/*
 * Turns transport events (packets sent, feedback, RTT and loss reports, route changes, timer
 * ticks) into updates carrying a target rate, pacing, probe clusters and a congestion window.
 * Feedback takes the longest path: it yields an acknowledged rate, then a probe result, then a
 * delay-based estimate, and these feed the bandwidth estimation that holds the final target.
 * MaybeTriggerOnNetworkChanged publishes that target, and it compares with the last published
 * values so that unchanged results stay silent. Those cached values also drive pacing and window
 * sizing, so they must be refreshed before either is computed. Constraints given at construction
 * take effect on the first process interval.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_network_control.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/rtc_event_log/bwe_events.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/rtc_base/experiments/field_trial_parser.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
// Pacing headroom before any feedback, and the single-precision 1.1 after.
constexpr double kDefaultPaceMultiplier = 2.5;
// Widening this float to double gives about 1.100000024, so declaring it as double would slightly
// shift each pacing rate derived from it.
constexpr float kFeedbackPaceMultiplier = 1.1F;
constexpr DataRate kMinBitrate = DataRate::BitsPerSec(5'000);
// Length of the RTT history, counted in feedback reports that contained received packets.
// UpdateCongestionWindowSize takes the minimum over it, so a longer history holds on to an old low
// RTT for longer.
constexpr size_t kMaxFeedbackRtts = 32;
// Floor applied after smoothing, so a very low target rate or a short RTT cannot shrink the window
// to nothing.
constexpr DataSize kMinCongestionWindow = DataSize::Bytes(3'000);
// Probes are trusted only up to this share of the measured throughput.
constexpr double kProbeDropThroughputFraction = 0.85;

bool IsEnabled(const FieldTrialsView& trials, const char* key) { return trials.IsEnabled(key); }
bool IsNotDisabled(const FieldTrialsView& trials, const char* key) { return !trials.IsDisabled(key); }

// Route change behaviour read from one trial string. The acknowledged_rate flag has an effect only
// together with enabled, because OnNetworkRouteChange tests enabled first.
struct SafeReset {
  bool enabled = false;
  bool acknowledged_rate = false;
};

// Both flags start as false, so a key absent from the trial string leaves its behaviour off.
SafeReset ParseSafeReset(const FieldTrialsView& trials) {
  FieldTrialFlag enabled("Enabled");
  FieldTrialFlag ack("ack");
  ParseFieldTrial({&enabled, &ack}, trials.Lookup("WebRTC-Bwe-SafeResetOnRouteChange"));
  return {.enabled = enabled.Get(), .acknowledged_rate = ack.Get()};
}

// Adds to the clusters already collected instead of replacing them, since several steps of one
// event may each request probes for the same update.
void Append(std::vector<ProbeClusterConfig>& to, std::vector<ProbeClusterConfig> from) {
  to.insert(to.end(), from.begin(), from.end());
}
}  // namespace

// The delay-based estimator receives a raw pointer to the predictor owned here, so the predictor
// has to be initialised first and outlive it. Member initialisation follows declaration order in
// the class, not the order of this list. The cached target rates begin at the configured starting
// rate, or zero without one, which gives GetPacingRates a value before any estimate exists.
GoogCcNetworkController::GoogCcNetworkController(NetworkControllerConfig config, GoogCcConfig goog_cc_config)
    : env_(config.env),
      screen_probe_resets_loss_estimate_(IsEnabled(env_.field_trials(), "WebRTC-Bwe-ScreenProbeResetsLossEstimate")),
      safe_reset_on_route_change_(ParseSafeReset(env_.field_trials()).enabled),
      safe_reset_acknowledged_rate_(ParseSafeReset(env_.field_trials()).acknowledged_rate),
      use_min_allocatable_as_lower_bound_(IsNotDisabled(env_.field_trials(), "WebRTC-Bwe-MinAllocAsLowerBound")),
      ignore_probes_lower_than_network_estimate_(
          IsNotDisabled(env_.field_trials(), "WebRTC-Bwe-IgnoreProbesLowerThanNetworkStateEstimate")),
      limit_probes_lower_than_throughput_estimate_(
          IsNotDisabled(env_.field_trials(), "WebRTC-Bwe-LimitProbesLowerThanThroughputEstimate")),
      rate_control_settings_(env_.field_trials()),
      limit_pacing_factor_by_upper_link_capacity_estimate_(
          IsEnabled(env_.field_trials(), "WebRTC-Bwe-LimitPacingFactorByUpperLinkCapacityEstimate")),
      probe_controller_(std::make_unique<ProbeController>(&env_.field_trials(), &env_.event_log())),
      congestion_window_pushback_controller_(
          rate_control_settings_.UseCongestionWindowPushback()
              ? std::make_unique<CongestionWindowPushbackController>(env_.field_trials())
              : nullptr),
      bandwidth_estimation_(&env_.field_trials(), &env_.event_log()),
      alr_detector_(env_),
      probe_bitrate_estimator_(std::make_unique<ProbeBitrateEstimator>(&env_.event_log())),
      network_estimator_(std::move(goog_cc_config.network_state_estimator)),
      network_state_predictor_(std::move(goog_cc_config.network_state_predictor)),
      delay_based_bwe_(
          std::make_unique<DelayBasedBwe>(&env_.field_trials(), &env_.event_log(), network_state_predictor_.get())),
      acknowledged_bitrate_estimator_(AcknowledgedBitrateEstimatorInterface::Create(env_.field_trials())),
      initial_config_(config),
      last_loss_based_target_rate_(config.constraints.starting_rate.value_or(DataRate::Zero())),
      last_pushback_target_rate_(last_loss_based_target_rate_),
      pacing_factor_(config.stream_based_config.pacing_factor),
      pacer_time_window_(config.pacer_time_window),
      min_total_allocated_bitrate_(config.stream_based_config.min_total_allocated_bitrate.value_or(DataRate::Zero())),
      max_padding_rate_(config.stream_based_config.max_padding_rate.value_or(DataRate::Zero())) {
  // Provisional floor; ResetConstraints replaces it with the clamped minimum once constraints are
  // applied.
  delay_based_bwe_->SetMinBitrate(kMinBitrate);
}

GoogCcNetworkController::~GoogCcNetworkController() = default;

NetworkControlUpdate GoogCcNetworkController::OnNetworkAvailability(NetworkAvailability msg) {
  // Resets on a real transition only, so a repeated notice with the same state does not discard
  // adoption progress.
  if (network_available_ != msg.network_available) screen_probe_adoption_.Reset(msg.at_time);
  network_available_ = msg.network_available;
  NetworkControlUpdate update;
  update.probe_cluster_configs = probe_controller_->OnNetworkAvailability(msg);
  return update;
}

// Moves to a new path by discarding the estimators' history and applying the new constraints. The
// old rate has to be read before the estimators are recreated, and ResetConstraints has to run
// after, because it installs the start and minimum rates in the new delay-based estimator.
NetworkControlUpdate GoogCcNetworkController::OnNetworkRouteChange(NetworkRouteChange msg) {
  screen_probe_adoption_.Reset(msg.at_time);
  if (safe_reset_on_route_change_) {
    std::optional<DataRate> estimated_bitrate;
    if (safe_reset_acknowledged_rate_) {
      estimated_bitrate = acknowledged_bitrate_estimator_->bitrate();
      // The regular acknowledged estimate can still be empty, in which case the peeked rate is
      // tried. If that is empty too, the starting rate in the message stays as it was.
      if (!estimated_bitrate) estimated_bitrate = acknowledged_bitrate_estimator_->PeekRate();
    } else {
      estimated_bitrate = bandwidth_estimation_.target_rate();
    }
    if (estimated_bitrate) {
      // The old estimate can lower a requested starting rate but not raise it: a request of 1000
      // kbps with an estimate of 600 kbps starts at 600, while a request of 400 stays at 400.
      // Without a request the estimate itself is used.
      msg.constraints.starting_rate = msg.constraints.starting_rate
                                          ? std::min(*msg.constraints.starting_rate, *estimated_bitrate)
                                          : *estimated_bitrate;
    }
  }
  acknowledged_bitrate_estimator_ = AcknowledgedBitrateEstimatorInterface::Create(env_.field_trials());
  probe_bitrate_estimator_ = std::make_unique<ProbeBitrateEstimator>(&env_.event_log());
  if (network_estimator_) network_estimator_->OnRouteChange(msg);
  // The predictor is kept across the route change and handed to the new estimator, so it must not
  // be destroyed here.
  delay_based_bwe_ =
      std::make_unique<DelayBasedBwe>(&env_.field_trials(), &env_.event_log(), network_state_predictor_.get());
  bandwidth_estimation_.OnRouteChange();
  probe_controller_->Reset(msg.at_time);
  NetworkControlUpdate update;
  update.probe_cluster_configs = ResetConstraints(msg.constraints);
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// Periodic tick. It lets time-driven changes in the bandwidth estimate and the probe controller
// take effect even when no feedback arrives, then publishes if something changed.
NetworkControlUpdate GoogCcNetworkController::OnProcessInterval(ProcessInterval msg) {
  NetworkControlUpdate update;
  // Runs once, on the first tick, since the stored config is cleared at the end of the block. The
  // pacer config is set here explicitly so the update has one even if the publishing step below
  // finds nothing to report.
  if (initial_config_) {
    update.probe_cluster_configs = ResetConstraints(initial_config_->constraints);
    update.pacer_config = GetPacingRates(msg.at_time);
    if (initial_config_->stream_based_config.requests_alr_probing) {
      probe_controller_->EnablePeriodicAlrProbing(*initial_config_->stream_based_config.requests_alr_probing);
    }
    probe_controller_->EnableRepeatedInitialProbing(
        initial_config_->stream_based_config.enable_repeated_initial_probing);
    if (const auto total_bitrate = initial_config_->stream_based_config.max_total_allocated_bitrate) {
      Append(update.probe_cluster_configs, probe_controller_->OnMaxTotalAllocatedBitrate(*total_bitrate, msg.at_time));
    }
    initial_config_.reset();
  }
  if (congestion_window_pushback_controller_ && msg.pacer_queue) {
    congestion_window_pushback_controller_->UpdatePacingQueue(msg.pacer_queue->bytes());
  }
  bandwidth_estimation_.UpdateEstimate(msg.at_time);
  // Until feedback has been seen the probe controller is told there is no application limited
  // region, whatever the detector reports.
  const std::optional<Timestamp> start_time_ms =
      feedback_seen_ ? alr_detector_.GetApplicationLimitedRegionStartTime() : std::nullopt;
  probe_controller_->SetAlrStartTime(start_time_ms);
  Append(update.probe_cluster_configs, probe_controller_->Process(msg.at_time));
  // The history must be non-empty because UpdateCongestionWindowSize dereferences the result of
  // min_element.
  if (rate_control_settings_.UseCongestionWindow() && !feedback_max_rtts_.empty()) UpdateCongestionWindowSize();
  // The window is enforced in one of two ways: the pushback controller turns it into a lower
  // target rate, or the update passes it on to the caller. With pushback active the update carries
  // no window here.
  if (congestion_window_pushback_controller_ && current_data_window_) {
    congestion_window_pushback_controller_->SetDataWindow(*current_data_window_);
  } else {
    update.congestion_window = current_data_window_;
  }
  MaybeTriggerOnNetworkChanged(&update, msg.at_time);
  return update;
}

// Stores the remote limit without publishing. A resulting change of target goes out with the next
// event that calls MaybeTriggerOnNetworkChanged, at the latest the next process interval.
NetworkControlUpdate GoogCcNetworkController::OnRemoteBitrateReport(RemoteBitrateReport msg) {
  bandwidth_estimation_.UpdateReceiverEstimate(msg.receive_time, msg.bandwidth);
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) {
  // Smoothed values are dropped so the estimators receive just the unsmoothed samples.
  if (msg.smoothed) return NetworkControlUpdate();
  delay_based_bwe_->OnRttUpdate(msg.round_trip_time);
  bandwidth_estimation_.UpdateRtt(msg.round_trip_time, msg.receive_time);
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnSentPacket(SentPacket sent_packet) {
  if (screen_probe_resets_loss_estimate_ && network_available_) screen_probe_adoption_.Sent(sent_packet);
  // The detector must count this packet before its state is read on the next line, otherwise the
  // acknowledged rate estimator would get a flag that is one packet old.
  alr_detector_.OnBytesSent(sent_packet.size.bytes(), sent_packet.send_time);
  acknowledged_bitrate_estimator_->SetAlr(alr_detector_.GetApplicationLimitedRegionStartTime().has_value());
  if (!first_packet_sent_) {
    first_packet_sent_ = true;
    // Initialize feedback time to send time so the RTT back-off does not
    // count the time before the first packet.
    bandwidth_estimation_.UpdatePropagationRtt(sent_packet.send_time, TimeDelta::Zero());
  }
  bandwidth_estimation_.OnSentPacket(sent_packet);
  // Each sent packet changes the data in flight, which can change the pushback rate, so a new
  // target may be due at once. Without pushback a send publishes nothing.
  if (congestion_window_pushback_controller_) {
    congestion_window_pushback_controller_->UpdateOutstandingData(sent_packet.data_in_flight.bytes());
    NetworkControlUpdate update;
    MaybeTriggerOnNetworkChanged(&update, sent_packet.send_time);
    return update;
  }
  return NetworkControlUpdate();
}

NetworkControlUpdate GoogCcNetworkController::OnReceivedPacket(ReceivedPacket /*msg*/) {
  return NetworkControlUpdate();
}

// Fields left empty in the message keep their current setting. Pacing is recomputed only if one of
// its inputs really changed, so resending the same config causes no pacer update.
NetworkControlUpdate GoogCcNetworkController::OnStreamsConfig(StreamsConfig msg) {
  NetworkControlUpdate update;
  if (msg.requests_alr_probing) probe_controller_->EnablePeriodicAlrProbing(*msg.requests_alr_probing);
  if (msg.max_total_allocated_bitrate) {
    update.probe_cluster_configs =
        probe_controller_->OnMaxTotalAllocatedBitrate(*msg.max_total_allocated_bitrate, msg.at_time);
  }
  bool pacing_changed = false;
  // An unset pacing_factor_ compares unequal to any value, so the first factor received counts as
  // a change.
  if (msg.pacing_factor && *msg.pacing_factor != pacing_factor_) {
    pacing_factor_ = msg.pacing_factor;
    pacing_changed = true;
  }
  if (msg.min_total_allocated_bitrate && *msg.min_total_allocated_bitrate != min_total_allocated_bitrate_) {
    min_total_allocated_bitrate_ = *msg.min_total_allocated_bitrate;
    pacing_changed = true;
    // The allocated minimum is part of the rate floor in this mode, so the limits are clamped
    // again and passed to both estimators.
    if (use_min_allocatable_as_lower_bound_) {
      ClampConstraints();
      delay_based_bwe_->SetMinBitrate(min_data_rate_);
      bandwidth_estimation_.SetMinMaxBitrate(min_data_rate_, max_data_rate_);
    }
  }
  if (msg.max_padding_rate && *msg.max_padding_rate != max_padding_rate_) {
    max_padding_rate_ = *msg.max_padding_rate;
    pacing_changed = true;
  }
  if (pacing_changed) update.pacer_config = GetPacingRates(msg.at_time);
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnTargetRateConstraints(TargetRateConstraints constraints) {
  NetworkControlUpdate update;
  update.probe_cluster_configs = ResetConstraints(constraints);
  MaybeTriggerOnNetworkChanged(&update, constraints.at_time);
  return update;
}

// Derives the effective limits, with the minimum winning every conflict. With a requested minimum
// of 0 and an allocated minimum of 30 kbps, the floor goes to 5 and then 30 kbps; a maximum of 20
// and a start of 10 would both be raised to 30. The floor is computed from min_target_rate_ each
// time, so a smaller allocation can lower it again.
void GoogCcNetworkController::ClampConstraints() {
  // The send-side estimate cannot work below 5 kbps.
  min_data_rate_ = std::max(min_target_rate_, kMinBitrate);
  if (use_min_allocatable_as_lower_bound_) min_data_rate_ = std::max(min_data_rate_, min_total_allocated_bitrate_);
  if (max_data_rate_ < min_data_rate_) {
    GOOGCC_LOG(LS_WARNING) << "max bitrate " << ToString(max_data_rate_) << " smaller than min bitrate "
                           << ToString(min_data_rate_);
    max_data_rate_ = min_data_rate_;
  }
  if (starting_rate_ && *starting_rate_ < min_data_rate_) {
    GOOGCC_LOG(LS_WARNING) << "start bitrate " << ToString(*starting_rate_) << " smaller than min bitrate "
                           << ToString(min_data_rate_);
    starting_rate_ = min_data_rate_;
  }
}

// Replaces all three limits: a missing minimum becomes zero and a missing maximum becomes
// infinity, rather than keeping the earlier value. The returned probe clusters must reach the
// caller's update or the requested probes are lost.
std::vector<ProbeClusterConfig> GoogCcNetworkController::ResetConstraints(TargetRateConstraints new_constraints) {
  min_target_rate_ = new_constraints.min_data_rate.value_or(DataRate::Zero());
  max_data_rate_ = new_constraints.max_data_rate.value_or(DataRate::PlusInfinity());
  starting_rate_ = new_constraints.starting_rate;
  // Has to come before the calls below so that the estimators and the probe controller all receive
  // the same consistent limits.
  ClampConstraints();
  bandwidth_estimation_.SetBitrates(starting_rate_, min_data_rate_, max_data_rate_, new_constraints.at_time);
  if (starting_rate_) delay_based_bwe_->SetStartBitrate(*starting_rate_);
  delay_based_bwe_->SetMinBitrate(min_data_rate_);
  return probe_controller_->SetBitrates(min_data_rate_, starting_rate_.value_or(DataRate::Zero()), max_data_rate_,
                                        new_constraints.at_time);
}

NetworkControlUpdate GoogCcNetworkController::OnTransportLossReport(TransportLossReport msg) {
  // The estimator wants the number of packets expected, not received: 95 received and 5 lost gives
  // 5 lost out of 100.
  const int64_t total_packets_delta = msg.packets_received_delta + msg.packets_lost_delta;
  bandwidth_estimation_.UpdatePacketsLost(msg.packets_lost_delta, total_packets_delta, msg.receive_time);
  return NetworkControlUpdate();
}

// Sizes the window as target rate times RTT plus a configured extra time, averaged with the
// previous window to damp jumps. At 1 Mbps with a 100 ms RTT and 100 ms extra, the raw window is
// 25,000 bytes; a previous window of 15,000 gives 20,000. The first call has nothing to average
// with. The caller must ensure that the RTT history is not empty.
void GoogCcNetworkController::UpdateCongestionWindowSize() {
  const int64_t min_feedback_max_rtt_ms = *std::min_element(feedback_max_rtts_.begin(), feedback_max_rtts_.end());
  const TimeDelta time_window =
      TimeDelta::Millis(min_feedback_max_rtt_ms + rate_control_settings_.GetCongestionWindowAdditionalTimeMs());
  DataSize data_window = last_loss_based_target_rate_ * time_window;
  if (current_data_window_) data_window = (data_window + *current_data_window_) / 2;
  current_data_window_ = std::max(kMinCongestionWindow, data_window);
}

// Picks one cause by precedence: delay trouble hides a high RTT, and a high RTT hides the loss
// state. Underuse counts as delay trouble just like overuse. Loss states not named in the switch,
// kIncreaseUsingPadding among them, report the plain loss limited cause.
BandwidthLimitedCause GoogCcNetworkController::CurrentCause(LossBasedState loss_based_state) const {
  const BandwidthUsage delay_state = delay_based_bwe_->last_state();
  if (delay_state == BandwidthUsage::kBwOverusing || delay_state == BandwidthUsage::kBwUnderusing) {
    return BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased;
  }
  if (bandwidth_estimation_.IsRttAboveLimit()) return BandwidthLimitedCause::kRttBasedBackOffHighRtt;
  switch (loss_based_state) {
    case LossBasedState::kDelayBasedEstimate: return BandwidthLimitedCause::kDelayBasedLimited;
    case LossBasedState::kIncreasing: return BandwidthLimitedCause::kLossLimitedBweIncreasing;
    default: return BandwidthLimitedCause::kLossLimitedBwe;
  }
}

// Runs the whole estimation chain for one feedback report. The order matters: the acknowledged
// rate bounds the probe result, both feed the delay-based estimate, and that goes into the
// bandwidth estimation before anything is published. An empty report returns before touching any
// state, so it does not count as feedback seen.
NetworkControlUpdate GoogCcNetworkController::OnTransportPacketsFeedback(TransportPacketsFeedback report) {
  if (report.packet_feedbacks.empty()) return NetworkControlUpdate();
  const bool adoption_on = screen_probe_resets_loss_estimate_ && network_available_;
  // Must precede the probe loop below, which asks the same object which packets are newly
  // acknowledged.
  if (adoption_on) screen_probe_adoption_.Feedback(report);
  feedback_seen_ = true;
  if (congestion_window_pushback_controller_) {
    congestion_window_pushback_controller_->UpdateOutstandingData(report.data_in_flight.bytes());
  }

  TimeDelta max_feedback_rtt = TimeDelta::MinusInfinity();
  TimeDelta min_propagation_rtt = TimeDelta::PlusInfinity();
  Timestamp max_recv_time = Timestamp::MinusInfinity();
  const std::vector<PacketResult> feedbacks = report.ReceivedWithSendInfo();
  // The latest receive time has to be known before the second loop, which measures how long each
  // packet waited for it.
  for (const auto& feedback : feedbacks) max_recv_time = std::max(max_recv_time, feedback.receive_time);
  // Subtracts the time a packet waited at the receiver for the last one in the report. Sent at 0
  // and 20 ms, received at 40 and 60, with feedback at 100: the RTTs are 100 and 80, the waits 20
  // and 0, so both propagation RTTs are 80 and the maximum feedback RTT is 100. Receive times are
  // used only as differences, so an offset between the two clocks cancels out.
  for (const auto& feedback : feedbacks) {
    const TimeDelta feedback_rtt = report.feedback_time - feedback.sent_packet.send_time;
    const TimeDelta min_pending_time = max_recv_time - feedback.receive_time;
    const TimeDelta propagation_rtt = feedback_rtt - min_pending_time;
    max_feedback_rtt = std::max(max_feedback_rtt, feedback_rtt);
    min_propagation_rtt = std::min(min_propagation_rtt, propagation_rtt);
  }
  bool rtts_updated = false;
  // Still infinite if the report held no received packet with send info, for example when all were
  // lost. Then neither the history nor the propagation RTT is updated.
  if (max_feedback_rtt.IsFinite()) {
    feedback_max_rtts_.push_back(max_feedback_rtt.ms());
    if (feedback_max_rtts_.size() > kMaxFeedbackRtts) feedback_max_rtts_.pop_front();
    bandwidth_estimation_.UpdatePropagationRtt(report.feedback_time, min_propagation_rtt);
    rtts_updated = true;
  }

  const std::optional<Timestamp> alr_start_time = alr_detector_.GetApplicationLimitedRegionStartTime();
  const bool in_alr = alr_start_time.has_value();
  // Detects the moment the application limited region ends by comparing with the state at the
  // previous report, so both listeners are told once per exit.
  if (previously_in_alr_ && !in_alr) {
    acknowledged_bitrate_estimator_->SetAlrEndedTime(report.feedback_time);
    probe_controller_->SetAlrEndedTime(report.feedback_time);
  }
  previously_in_alr_ = in_alr;

  acknowledged_bitrate_estimator_->IncomingPacketFeedbackVector(report.SortedByReceiveTime());
  const std::optional<DataRate> acknowledged_bitrate = acknowledged_bitrate_estimator_->bitrate();
  bandwidth_estimation_.SetAcknowledgedRate(acknowledged_bitrate, report.feedback_time);

  for (const auto& feedback : report.SortedByReceiveTime()) {
    if (feedback.sent_packet.pacing_info.probe_cluster_id == PacedPacketInfo::kNotAProbe) continue;
    if (screen_probe_resets_loss_estimate_) {
      // Only packets acknowledged for the first time count: a probe packet
      // repeated in a later report must not be measured twice.
      if (!network_available_) continue;
      if (!screen_probe_adoption_.TakeNewlyAcknowledged(feedback.sent_packet.sequence_number)) continue;
    }
    probe_bitrate_estimator_->HandleProbeAndEstimateBitrate(feedback);
  }

  if (network_estimator_) {
    network_estimator_->OnTransportPacketsFeedback(report);
    SetNetworkStateEstimate(network_estimator_->GetCurrentEstimate());
  }
  std::optional<DataRate> probe_bitrate = probe_bitrate_estimator_->FetchAndResetLastEstimatedBitrate();
  // A fresh probe result displaces the pending candidate before the filter below runs, so the old
  // candidate goes even if the new result is then dropped.
  if (probe_bitrate && adoption_on) screen_probe_adoption_.ClearCandidate();
  // A probe is dropped only when it is below both estimates. With a delay-based estimate of 500
  // kbps and a lower link capacity of 400, a probe of 300 is ignored while one of 450 is kept.
  if (ignore_probes_lower_than_network_estimate_ && probe_bitrate && estimate_ &&
      *probe_bitrate < delay_based_bwe_->last_estimate() && *probe_bitrate < estimate_->link_capacity_lower) {
    probe_bitrate.reset();
  }
  // The candidate stores the measured rate, so this must stay ahead of the next block, which may
  // raise probe_bitrate above what was measured.
  if (probe_bitrate && adoption_on) {
    screen_probe_adoption_.MakeCandidate(probe_bitrate_estimator_->last_estimate_cluster(), *probe_bitrate,
                                         report.feedback_time);
  }
  if (limit_probes_lower_than_throughput_estimate_ && probe_bitrate && acknowledged_bitrate) {
    // Limit the backoff to something slightly below the acknowledged
    // throughput: a probe that arrived slower says the link is busy, not tiny.
    const DataRate limit =
        std::min(delay_based_bwe_->last_estimate(), *acknowledged_bitrate * kProbeDropThroughputFraction);
    probe_bitrate = std::max(*probe_bitrate, limit);
  }

  NetworkControlUpdate update;
  bool recovered_from_overuse = false;
  const DelayBasedBwe::Result result =
      delay_based_bwe_->IncomingPacketFeedbackVector(report, acknowledged_bitrate, probe_bitrate, estimate_, in_alr);
  if (result.updated) {
    // A probe result sets the send rate directly, and the delay-based limit is then updated with
    // the same value.
    if (result.probe) bandwidth_estimation_.SetSendBitrate(result.target_bitrate, report.feedback_time);
    bandwidth_estimation_.UpdateDelayBasedEstimate(report.feedback_time, result.target_bitrate);
  }
  bool probe_adopted = false;
  // Adoption requires a normal delay state and an RTT below the limit, and the candidate must
  // exceed the last published target, so it can only push upwards. Consumed is called only after
  // the estimator accepts the rate; a refusal does not use the candidate up.
  if (adoption_on && result.delay_detector_state == BandwidthUsage::kBwNormal &&
      !bandwidth_estimation_.IsRttAboveLimit()) {
    if (const std::optional<DataRate> ready = screen_probe_adoption_.Ready(report.feedback_time);
        ready && *ready > last_loss_based_target_rate_) {
      if (bandwidth_estimation_.AdoptScreenProbe(*ready, delay_based_bwe_->last_estimate(),
                                                 last_loss_based_target_rate_, report.feedback_time)) {
        screen_probe_adoption_.Consumed();
        probe_adopted = true;
      }
    }
  }
  // Runs before publishing so the new target already includes this report's loss information. The
  // probe rate passed here is the filtered and raised one.
  bandwidth_estimation_.UpdateLossBasedEstimator(report, result.delay_detector_state, probe_bitrate, in_alr);
  // A change caused by loss alone is not published here; the next process interval or another
  // publishing event picks it up.
  if (result.updated || probe_adopted) MaybeTriggerOnNetworkChanged(&update, report.feedback_time);
  recovered_from_overuse = result.recovered_from_overuse;
  if (recovered_from_overuse) {
    // The probe controller needs the current region start before it is asked for a probe. Coming
    // after the publishing step, the request also follows any new estimate that step handed over.
    probe_controller_->SetAlrStartTime(alr_start_time);
    Append(update.probe_cluster_configs, probe_controller_->RequestProbe(report.feedback_time));
  }
  if (rtts_updated) {
    // Placed after publishing because the window is computed from last_loss_based_target_rate_,
    // which the publishing step refreshes.
    if (rate_control_settings_.UseCongestionWindow()) UpdateCongestionWindowSize();
    if (congestion_window_pushback_controller_ && current_data_window_) {
      congestion_window_pushback_controller_->SetDataWindow(*current_data_window_);
    } else {
      update.congestion_window = current_data_window_;
    }
  }
  // Skipped when nothing in the report was received, as such a report is no sign of recovery.
  if (!feedbacks.empty()) {
    Append(update.probe_cluster_configs,
           probe_controller_->OnLossRecoveryFeedback(bandwidth_estimation_.target_rate(),
                                                     CurrentCause(bandwidth_estimation_.loss_based_state()),
                                                     report.feedback_time, in_alr));
  }
  return update;
}

NetworkControlUpdate GoogCcNetworkController::OnNetworkStateEstimate(NetworkStateEstimate msg) {
  // An estimate from outside is used only if no local estimator was supplied; otherwise the local
  // one is the sole source.
  if (!network_estimator_) SetNetworkStateEstimate(msg);
  return NetworkControlUpdate();
}

void GoogCcNetworkController::SetNetworkStateEstimate(std::optional<NetworkStateEstimate> estimate) {
  const std::optional<NetworkStateEstimate> previous = estimate_;
  estimate_ = estimate;
  // A repeated estimate with the same update time is stored but neither logged nor forwarded.
  // After an empty estimate the next one counts as new, whatever its time.
  if (estimate_ && (!previous || estimate_->update_time != previous->update_time)) {
    env_.event_log().Log(
        std::make_unique<RtcEventRemoteEstimate>(estimate_->link_capacity_lower, estimate_->link_capacity_upper));
    probe_controller_->SetNetworkStateEstimate(*estimate_);
  }
}

void GoogCcNetworkController::OnProbeClusterClosed(int cluster_id, bool completed) {
  if (screen_probe_resets_loss_estimate_ && network_available_) {
    screen_probe_adoption_.CloseCluster(cluster_id, completed);
  }
}

// Snapshot built from the last published values without running the estimators, so it can be
// called at any time without changing state. Before the first publication loss reads as zero and
// the target is the configured starting rate, or zero.
NetworkControlUpdate GoogCcNetworkController::GetNetworkState(Timestamp at_time) const {
  NetworkControlUpdate update;
  update.target_rate = TargetTransferRate();
  update.target_rate->network_estimate.at_time = at_time;
  update.target_rate->network_estimate.loss_rate_ratio =
      static_cast<float>(last_estimated_fraction_loss_.value_or(0)) / 255.0F;
  update.target_rate->network_estimate.round_trip_time = last_estimated_round_trip_time_;
  update.target_rate->network_estimate.bandwidth = DataRate::PlusInfinity();
  update.target_rate->at_time = at_time;
  update.target_rate->target_rate = last_pushback_target_rate_;
  update.target_rate->cwnd_reduce_ratio = 0;
  update.target_rate->bandwidth_limited = !alr_detector_.GetApplicationLimitedRegionStartTime().has_value();
  update.pacer_config = GetPacingRates(at_time);
  update.congestion_window = current_data_window_;
  return update;
}

// Publishes target, pacing and possibly probes when a tracked value differs from the last
// publication; otherwise it leaves the update untouched, including fields the caller has already
// set.
void GoogCcNetworkController::MaybeTriggerOnNetworkChanged(NetworkControlUpdate* update, Timestamp at_time) {
  const uint8_t fraction_loss = bandwidth_estimation_.fraction_loss();
  const TimeDelta round_trip_time = bandwidth_estimation_.round_trip_time();
  const DataRate loss_based_target_rate = bandwidth_estimation_.target_rate();
  const LossBasedState loss_based_state = bandwidth_estimation_.loss_based_state();
  DataRate pushback_target_rate = loss_based_target_rate;
  double cwnd_reduce_ratio = 0.0;
  if (congestion_window_pushback_controller_) {
    const int64_t pushback_rate = congestion_window_pushback_controller_->UpdateTargetBitrate(
        static_cast<uint32_t>(loss_based_target_rate.bps()));
    // Pushback may not go below the estimator's minimum: if it asks for 20 kbps and the minimum is
    // 30, the target is 30.
    pushback_target_rate =
        DataRate::BitsPerSec(std::max<int64_t>(bandwidth_estimation_.GetMinBitrate(), pushback_rate));
    // In this mode the reduction is reported as a share for dropping frames: 500 kbps pushed back
    // to 400 gives 0.2.
    if (rate_control_settings_.UseCongestionWindowDropFrameOnly()) {
      cwnd_reduce_ratio = (loss_based_target_rate - pushback_target_rate) / loss_based_target_rate;
    }
  }
  const bool bandwidth_limited = !alr_detector_.GetApplicationLimitedRegionStartTime().has_value();
  // The cached loss is empty until the first publication, so the first call gets past this check
  // even if the rates equal the starting values.
  if (loss_based_target_rate == last_loss_based_target_rate_ &&
      static_cast<int>(loss_based_state) == last_loss_based_state_ && last_estimated_fraction_loss_ &&
      fraction_loss == *last_estimated_fraction_loss_ && round_trip_time == last_estimated_round_trip_time_ &&
      pushback_target_rate == last_pushback_target_rate_ && bandwidth_limited == last_bandwidth_limited_) {
    return;
  }
  // These caches must be written before GetPacingRates below, which reads the target, pushback and
  // loss state from them.
  last_loss_based_target_rate_ = loss_based_target_rate;
  last_pushback_target_rate_ = pushback_target_rate;
  last_estimated_fraction_loss_ = fraction_loss;
  last_estimated_round_trip_time_ = round_trip_time;
  last_loss_based_state_ = static_cast<int>(loss_based_state);
  last_bandwidth_limited_ = bandwidth_limited;

  // Gets the rate before pushback, so a full congestion window does not lower the rate against
  // which application limiting is judged.
  alr_detector_.SetEstimatedBitrate(loss_based_target_rate);

  TargetTransferRate target_rate_msg;
  // In drop-frame-only mode the full rate goes out and the ratio carries the reduction; sending
  // the lowered rate as well would apply it twice.
  target_rate_msg.at_time = at_time;
  target_rate_msg.target_rate =
      rate_control_settings_.UseCongestionWindowDropFrameOnly() ? loss_based_target_rate : pushback_target_rate;
  target_rate_msg.cwnd_reduce_ratio = cwnd_reduce_ratio;
  target_rate_msg.bandwidth_limited = bandwidth_limited;
  target_rate_msg.network_estimate.at_time = at_time;
  target_rate_msg.network_estimate.round_trip_time = round_trip_time;
  target_rate_msg.network_estimate.loss_rate_ratio = static_cast<float>(fraction_loss) / 255.0F;
  target_rate_msg.network_estimate.bandwidth = DataRate::PlusInfinity();
  update->target_rate = target_rate_msg;

  Append(update->probe_cluster_configs,
         probe_controller_->SetEstimatedBitrate(loss_based_target_rate, CurrentCause(loss_based_state), at_time));
  update->pacer_config = GetPacingRates(at_time);
  GOOGCC_LOG(LS_VERBOSE) << "bwe " << at_time.ms() << " pushback_target_bps=" << last_pushback_target_rate_.bps()
                         << " estimate_bps=" << loss_based_target_rate.bps();
}

// Computes pacing and padding from the cached target. With a target of 300 kbps, a smaller
// allocated minimum and no factor set, pacing is 750 kbps before feedback and about 330 after.
PacerConfig GoogCcNetworkController::GetPacingRates(Timestamp at_time) const {
  // Pacing headroom lets the pacer catch up on bursts; it is generous until
  // feedback shows what the link takes.
  const double pacing_factor =
      pacing_factor_.value_or(feedback_seen_ ? static_cast<double>(kFeedbackPaceMultiplier) : kDefaultPaceMultiplier);
  DataRate pacing_rate = std::max(min_total_allocated_bitrate_, last_loss_based_target_rate_) * pacing_factor;
  // The cap removes headroom but not the target itself: pacing of 750 with an upper capacity of
  // 500 becomes 500, while a capacity of 250 with a target of 300 gives 300.
  if (limit_pacing_factor_by_upper_link_capacity_estimate_ && estimate_ && estimate_->link_capacity_upper.IsFinite() &&
      pacing_rate > estimate_->link_capacity_upper) {
    pacing_rate =
        std::max({estimate_->link_capacity_upper, min_total_allocated_bitrate_, last_loss_based_target_rate_});
  }
  // While the loss-based state asks for padding to grow, padding may fill up to the target even if
  // the configured maximum is lower.
  DataRate padding_rate = last_loss_based_state_ == static_cast<int>(LossBasedState::kIncreaseUsingPadding)
                              ? std::max(max_padding_rate_, last_loss_based_target_rate_)
                              : max_padding_rate_;
  // Padding must respect pushback: a target of 300 kbps pushed back to 250 limits padding to 250.
  padding_rate = std::min(padding_rate, last_pushback_target_rate_);
  return PacerConfig::Create(at_time, pacing_rate, padding_rate, pacer_time_window_);
}

}  // namespace webrtc
