/*
 * Three setters store the newest target, the network state and the pacer's expected drain time,
 * and GetUpdate combines them into the next target to pass on. The setters report nothing
 * themselves, so a change takes effect only when GetUpdate is next called. Until a first target
 * has arrived, it returns nullopt.
 */
#include "googcc/native/extra/modules/congestion_controller/rtp/control_handler.h"

#include "googcc/native/src/rtc_base/checks.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {

void CongestionControlHandler::SetTargetRate(TargetTransferRate new_target_rate) {
  GOOGCC_CHECK(new_target_rate.at_time.IsFinite());
  last_incoming_ = new_target_rate;
}

void CongestionControlHandler::SetNetworkAvailability(bool network_available) {
  network_available_ = network_available;
}

void CongestionControlHandler::SetPacerQueue(TimeDelta expected_queue_time) {
  pacer_expected_queue_ms_ = expected_queue_time.ms();
}

std::optional<TargetTransferRate> CongestionControlHandler::GetUpdate() {
  if (!last_incoming_) return std::nullopt;
  TargetTransferRate new_outgoing = *last_incoming_;
  const DataRate log_target_rate = new_outgoing.target_rate;
  // The bound is strict: an expected queue of 2000 ms still sends, 2001 ms pauses.
  const bool pause_encoding = !network_available_ || pacer_expected_queue_ms_ > kMaxPacerQueueMs;
  if (pause_encoding) new_outgoing.target_rate = DataRate::Zero();
  // Compared after a pause has zeroed the rate, so new loss or round trip values stay unreported
  // while paused.
  if (last_reported_ && last_reported_->target_rate == new_outgoing.target_rate &&
      last_reported_->cwnd_reduce_ratio == new_outgoing.cwnd_reduce_ratio &&
      (new_outgoing.target_rate.IsZero() ||
       (last_reported_->network_estimate.loss_rate_ratio == new_outgoing.network_estimate.loss_rate_ratio &&
        last_reported_->network_estimate.round_trip_time == new_outgoing.network_estimate.round_trip_time))) {
    return std::nullopt;
  }
  if (pause_encoding != encoder_paused_in_last_report_) {
    GOOGCC_LOG(LS_INFO) << "Bitrate estimate state changed, BWE: " << ToString(log_target_rate) << ".";
    encoder_paused_in_last_report_ = pause_encoding;
  }
  last_reported_ = new_outgoing;
  return new_outgoing;
}

}  // namespace webrtc
